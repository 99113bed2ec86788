/*
 * Splits a trace file's text into lines and works out which driver processes wrote a given tail of
 * them. TraceWritersFrom goes over the lines once, takes each line's writer from TraceLineWriter
 * and hands it to ParseOpened, which accepts an opened line only when its own fields agree with
 * that writer. Text that does not fit the pattern gives an empty string or false, not an error,
 * and nothing is kept between calls.
 */
#include "tools/asiohost/TraceFileLines.h"

#include <map>
#include <set>

namespace {

const char kOpened[] = "*** trace file opened: ";

bool IsDigits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The value after "name " up to the next ", " (or the end of fields).
std::string Field(const std::string& fields, const std::string& name, size_t* at) {
    // On a mismatch *at stays where it was. On a match it moves past the ", ", so fields must be
    // asked for in the order they stand: "version 1037, process 1234" gives "1037" and leaves *at
    // on "process".
    if (fields.compare(*at, name.size() + 1, name + " ") != 0) {
        return std::string();
    }
    const size_t begin = *at + name.size() + 1;
    const size_t end = fields.find(", ", begin);
    *at = end == std::string::npos ? fields.size() : end + 2;
    return fields.substr(begin, (end == std::string::npos ? fields.size() : end) - begin);
}

// The host and version of an opened line of that writer, false for any other line.
bool ParseOpened(const std::string& line, const std::string& writer, TraceWriter* parsed) {
    const size_t start = line.find(kOpened);
    const std::string end = " ***";
    // sizeof counts the terminating zero, hence the - 1. The length check makes sure the closing "
    // ***" lies after the opening text, so the length of fields below cannot wrap.
    if (start == std::string::npos || line.size() < start + sizeof(kOpened) - 1 + end.size() ||
        line.compare(line.size() - end.size(), end.size(), end) != 0) {
        return false;
    }
    const size_t begin = start + sizeof(kOpened) - 1;
    // The host comes last: its file name may hold ", ".
    const std::string fields = line.substr(begin, line.size() - end.size() - begin);
    // TraceLineWriter has checked the form, so there is one space: "x64 1234" splits into "x64"
    // and "1234".
    const size_t space = writer.find(' ');
    const std::string architecture = writer.substr(0, space);
    const std::string process = writer.substr(space + 1);
    const std::string driver = architecture + " driver, ";
    if (fields.compare(0, driver.size(), driver) != 0) {
        return false;
    }
    size_t at = driver.size();
    const std::string version = Field(fields, "version", &at);
    // The tests run left to right, and the process field moves at on to "host ", which the last
    // one compares. parsed is filled only once they have all passed.
    if (!IsDigits(version) || Field(fields, "process", &at) != process ||
        fields.compare(at, 5, "host ") != 0) {
        return false;
    }
    parsed->opened = true;
    parsed->version = version;
    parsed->host = fields.substr(at + 5);
    return true;
}

} // namespace

std::vector<std::string> SplitTraceLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t begin = 0;
    // A line end at the very end of the text adds no empty line: "a\r\nb\n" gives "a" and "b".
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        const size_t next = end == std::string::npos ? text.size() : end + 1;
        if (end == std::string::npos) {
            end = text.size();
        }
        // Without end > begin, an empty first line would look before the start of the text.
        if (end > begin && text[end - 1] == '\r') {
            --end;
        }
        lines.push_back(text.substr(begin, end - begin));
        begin = next;
    }
    return lines;
}

std::string TraceLineWriter(const std::string& line) {
    // After the prefix ("name: "), before the thread: "[x86 N] " or "[x64 N] ".
    const size_t open = line.find(": [x");
    if (open == std::string::npos) {
        return std::string();
    }
    const size_t begin = open + 3;
    const size_t close = line.find("] (", begin);
    if (close == std::string::npos) {
        return std::string();
    }
    const std::string writer = line.substr(begin, close - begin);
    // A writer shorter than four characters fails both comparisons, so substr(4) is not reached
    // with a position past its end.
    if ((writer.compare(0, 4, "x86 ") != 0 && writer.compare(0, 4, "x64 ") != 0) ||
        !IsDigits(writer.substr(4))) {
        return std::string();
    }
    return writer;
}

std::vector<TraceWriter> TraceWritersFrom(const std::vector<std::string>& lines, size_t first) {
    std::map<std::string, TraceWriter> latestOpened;
    std::set<std::string> listed;
    std::vector<TraceWriter> writers;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string writer = TraceLineWriter(lines[i]);
        if (writer.empty()) {
            continue;
        }
        TraceWriter opened;
        opened.writer = writer;
        // Opened lines are noted before the skip below, so those ahead of first count too, and a
        // later one replaces an earlier one of the same writer.
        if (ParseOpened(lines[i], writer, &opened)) {
            latestOpened[writer] = opened;
        }
        if (i < first || listed.count(writer) != 0) {
            continue;
        }
        listed.insert(writer);
        // A writer's entry is settled at its first line from first on; an opened line further down
        // does not change it.
        const auto found = latestOpened.find(writer);
        if (found != latestOpened.end()) {
            writers.push_back(found->second);
        } else {
            TraceWriter unknown;
            unknown.writer = writer;
            writers.push_back(unknown);
        }
    }
    return writers;
}
