/*
 * Turns a user's text into a bit mask of trace levels. ParseLevelList takes one item per turn: it
 * tries each candidate word at the current position, keeps the longest that fits, adds its bits
 * and steps over the comma. The helpers compare without regard to case and decide where an item
 * ends, and they clean up text for the error message. They pass plain indexes into the same string
 * and keep no state.
 */
#include "tools/asiohost/TraceLevels.h"

namespace {

// An empty word fits nowhere, and the length test keeps the range built below inside the text.
bool SameText(const std::string& text, size_t at, const std::string& word) {
    if (word.empty() || at + word.size() > text.size()) {
        return false;
    }
    return CompareStringOrdinal(
               std::wstring(text.begin() + at, text.begin() + at + word.size()).c_str(), -1,
               std::wstring(word.begin(), word.end()).c_str(), -1, TRUE) == CSTR_EQUAL;
}

size_t SkipSpaces(const std::string& text, size_t at) {
    while (at < text.size() && text[at] == ' ') {
        ++at;
    }
    return at;
}

// Whether an item ends at at: only spaces before the next comma or the end.
bool EndsItem(const std::string& text, size_t at) {
    at = SkipSpaces(text, at);
    return at == text.size() || text[at] == ',';
}

std::string Printable(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Works per byte, so one character of several bytes outside ASCII becomes several question
        // marks.
        out += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return out;
}

} // namespace

bool ParseLevelList(const std::string& text, const std::vector<TraceLevel>& levels, DWORD* mask,
                    std::string* error) {
    *mask = 0;
    size_t at = 0;
    // "3, 5" gives 0x08 in the first turn and 0x28 after the second. Empty text or a trailing
    // comma leads to a turn with an empty item, which is an error. After an error *mask may still
    // hold the bits of earlier items.
    for (;;) {
        at = SkipSpaces(text, at);
        // The longest word that fits wins, so that a full name with commas is taken whole.
        size_t taken = 0;
        DWORD bits = 0;
        const auto consider = [&](const std::string& word, DWORD wordBits) {
            // With levels "A" and "A, B", the text "A, B, 7" fits both; the second is longer and
            // wins. Between words of equal length the first one tried stays, so level names go
            // before "all" and bit numbers.
            if (word.size() > taken && SameText(text, at, word) &&
                EndsItem(text, at + word.size())) {
                taken = word.size();
                bits = wordBits;
            }
        };
        DWORD named = 0;
        for (const TraceLevel& level : levels) {
            if (!level.name.empty()) {
                named |= 1UL << level.bit;
                consider(level.name, 1UL << level.bit);
                consider(ShortLevelName(level.name), 1UL << level.bit);
            }
        }
        consider("all", named);
        // Every bit may be given by number, also one without a name, which "all" leaves out.
        for (int bit = 0; bit < 32; ++bit) {
            consider(std::to_string(bit), 1UL << bit);
        }
        if (taken == 0) {
            const size_t comma = text.find(',', at);
            std::string item = text.substr(at, comma == std::string::npos ? comma : comma - at);
            while (!item.empty() && item.back() == ' ') {
                item.pop_back();
            }
            std::string names;
            for (const TraceLevel& level : levels) {
                if (!level.name.empty()) {
                    names += (names.empty() ? "" : ", ") + ShortLevelName(level.name);
                }
            }
            *error = "bad value \"" + Printable(item) +
                     "\" for --level: want the driver's level names (" + names +
                     "), bit numbers from 0 to 31 or all, separated by commas";
            return false;
        }
        *mask |= bits;
        at = SkipSpaces(text, at + taken);
        if (at == text.size()) {
            return true;
        }
        // EndsItem has made sure that only a comma can stand here.
        ++at; // the comma
    }
}
