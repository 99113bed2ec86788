// Settings file cases: a valid custom.ini or virtual_device.ini, mutated, loaded the
// way the DLLs load them.
#include "tests/fuzz/FuzzCase.h"

#include "asio/AsioDriver.h"
#include "asio/AsioServer.h"
#include "movra_api_lib/MovraConfigSettings.h"
#include "tests/fuzz/FuzzRandom.h"
#include "tests/support/DriverObject.h"
#include "tests/support/GuardedBuffer.h"
#include "vdev/DeviceProfileFile.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>

namespace {

// Copies set by SetSettingsSamples, which has to be called before the first settings case.
std::string gCustomSample;
std::string gDeviceSample;

// Each line keeps its line feed, and a last line without one stays so: "a\nb" gives "a\n" and "b".
// Join therefore restores the text byte for byte.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(begin, end - begin));
        begin = end;
    }
    return lines;
}

std::string Join(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line;
    }
    return text;
}

// The lines of the section that holds line i: from its header to the next one.
void SectionAround(const std::vector<std::string>& lines, size_t i, size_t* first, size_t* end) {
    *first = i;
    while (*first > 0 && (lines[*first].empty() || lines[*first][0] != '[')) {
        --*first;
    }
    *end = *first + 1;
    while (*end < lines.size() && (lines[*end].empty() || lines[*end][0] != '[')) {
        ++*end;
    }
}

// Puts a zero after each byte, behind the little-endian byte order mark: "A" becomes FF FE 41 00.
// That is a true conversion for ASCII only; a UTF-8 sequence turns into one character per byte.
std::string Utf16(const std::string& text) {
    std::string wide = "\xFF\xFE";
    for (char c : text) {
        wide += c;
        wide += '\0';
    }
    return wide;
}

// One change of the many a file can suffer; what it was goes into the notes.
std::string Mutate(FuzzRandom& random, const std::string& text, std::vector<std::string>* notes) {
    std::vector<std::string> lines = Lines(text);
    if (lines.empty()) {
        // An earlier change may have emptied the text, and Below must not be given 0.
        lines.push_back("\n");
    }
    const size_t at = random.Below(static_cast<uint32_t>(lines.size()));
    std::string& line = lines[at];
    char note[80];
    // Draws 0 to 13, with 13 falling to the default branch. A new kind needs a higher limit here,
    // which also changes the files that known seeds build.
    const uint32_t kind = random.Below(14);
    // Lines count from 1. Changes to the whole file, such as a truncation, note a line as well,
    // though it plays no part in them.
    snprintf(note, sizeof(note), "change %u at line %u", kind, static_cast<unsigned>(at + 1));
    notes->push_back(note);
    switch (kind) {
    case 0: { // byte flips
        std::string flipped = Join(lines);
        // One to eight flips of a single bit each; two that hit the same bit cancel out.
        for (uint32_t n = 1 + random.Below(8); n > 0 && !flipped.empty(); --n) {
            flipped[random.Below(static_cast<uint32_t>(flipped.size()))] ^=
                static_cast<char>(1u << random.Below(8));
        }
        return flipped;
    }
    case 1: { // truncated anywhere
        const std::string whole = Join(lines);
        // The length runs from 0 up to the full size, so the result can be empty or unchanged.
        return whole.substr(0, random.Below(static_cast<uint32_t>(whole.size()) + 1));
    }
    case 2:
        // The reference "line" points into this vector. Inserting may move the elements, so it
        // must not be used after this.
        lines.insert(lines.begin() + at, line);
        break;
    case 3:
        lines.erase(lines.begin() + at);
        break;
    case 4:
    case 5: { // a section twice, or none of it
        size_t first = 0, end = 0;
        SectionAround(lines, at, &first, &end);
        // Copied first, because a vector cannot insert a range of its own elements into itself.
        std::vector<std::string> section(lines.begin() + first, lines.begin() + end);
        if (kind == 4) {
            lines.insert(lines.begin() + end, section.begin(), section.end());
        } else {
            lines.erase(lines.begin() + first, lines.begin() + end);
        }
        break;
    }
    case 6: { // an over-long value
        static const size_t kLengths[] = {41, 42, 99, 100, 101, 259, 260, 261, 600, 5000, 70000};
        const size_t equals = line.find('=');
        // A line without an equals sign, such as a header, is replaced by an AsioDisplayName
        // entry.
        const std::string key =
            equals == std::string::npos ? "AsioDisplayName" : line.substr(0, equals);
        // One value in three is nothing but commas; the others repeat a letter.
        const char fill = random.OneIn(3) ? ',' : static_cast<char>('a' + random.Below(26));
        std::string value(random.Pick(kLengths), fill);
        if (fill != ',' && random.OneIn(2)) {
            // Half of the letter values become lists with seven letters to an item. Length 41 gets
            // commas at 7, 15, 23, 31 and 39, which makes five items of seven letters and a last
            // one of a single letter.
            for (size_t i = 7; i < value.size(); i += 8) {
                value[i] = ',';
            }
        }
        line = key + "=" + value + "\r\n";
        break;
    }
    case 7: { // a number out of range
        static const char* const kNumbers[] = {
            "4294967296", "4294967295",  "-1",         "-2147483648", "99999999999999999999999",
            "0x",         "0xFFFFFFFFF", "0x7FFFFFFF", "1e9",         "+5",
            "007",        "0",           " 12 ",       "1.5",         "48000.0",
            "4.",         ".13",         "4.13.1",     "65536.65536"};
        // Takes the first run of digits, wherever it stands: "[Device1]" can become "[Device-1]",
        // and in a list of rates only the first one changes.
        size_t digit = line.find_first_of("0123456789");
        if (digit == std::string::npos) {
            // Without a digit the number goes right behind the equals sign, or to the start of the
            // line if there is none.
            line.insert(line.find('=') == std::string::npos ? 0 : line.find('=') + 1,
                        random.Pick(kNumbers));
        } else {
            size_t end = line.find_first_not_of("0123456789", digit);
            end = end == std::string::npos ? line.size() : end;
            line.replace(digit, end - digit, random.Pick(kNumbers));
        }
        break;
    }
    case 8:
        // Later changes to the same file work on these bytes. Each line after the first then
        // begins with the zero half of the line feed, so SectionAround finds no header and takes
        // the whole file as one section.
        return Utf16(Join(lines));
    case 9:
        return "\xEF\xBB\xBF" + Join(lines);
    case 10: { // bytes of no particular encoding, a NUL among them
        static const char* const kOdd[] = {"\x80", "\xC3\x28", "\xFF\xFE", "\xE2\x82",
                                           "\0",   "\xA0",     "\x1A"};
        const char* odd = random.Pick(kOdd);
        // strlen gives 0 for the entry that is a single NUL, so its length is set by hand. The
        // position may also be behind the line feed, which puts the bytes at the start of the next
        // line.
        line.insert(random.Below(static_cast<uint32_t>(line.size()) + 1),
                    std::string(odd, odd[0] == 0 ? 1 : strlen(odd)));
        break;
    }
    case 11: { // other line ends
        std::string whole = Join(lines);
        std::string changed;
        // Either lone carriage returns or a doubled one before the line feed. Old carriage returns
        // are dropped below, so CRLF and LF files come out alike. With lone ones, a later change
        // sees the whole file as one line.
        const char* end = random.OneIn(2) ? "\r" : "\r\r\n";
        for (char c : whole) {
            if (c == '\n') {
                changed += end;
            } else if (c != '\r') {
                changed += c;
            }
        }
        return changed;
    }
    case 12: { // broken structure
        static const char* const kLines[] = {"[ASIO\r\n",
                                             "]\r\n",
                                             "[]\r\n",
                                             "=\r\n",
                                             "key without value\r\n",
                                             "[Device9]\r\n",
                                             "[ASIO2]\r\n",
                                             "[device1]\r\n",
                                             "==x==\r\n",
                                             "AsioDriverGUID={}\r\n",
                                             "Inputs=,,,\r\n",
                                             "PcmRates=0\r\n",
                                             "InterfaceGUID=\"{\"\r\n"};
        lines.insert(lines.begin() + at, random.Pick(kLines));
        break;
    }
    default: { // a key's value replaced by spaces, quotes or nothing
        static const char* const kValues[] = {"", " ", "\"", "\"\"", "\t\t", ";", "#x"};
        const size_t equals = line.find('=');
        // A line without an equals sign stays as it is, although the change has been noted.
        if (equals != std::string::npos) {
            line = line.substr(0, equals + 1) + random.Pick(kValues) + "\r\n";
        }
        break;
    }
    }
    return Join(lines);
}

// Applies one to four changes, each to the result of the one before, so they can pile up on the
// same line. The seed and the sample alone determine the text, which is what makes a replay exact.
std::string MutatedFile(uint64_t seed, const std::string& sample, std::vector<std::string>* notes) {
    FuzzRandom random(seed);
    std::string text = sample;
    for (uint32_t n = 1 + random.Below(4); n > 0; --n) {
        text = Mutate(random, text, notes);
    }
    return text;
}

bool WriteBytes(const std::wstring& path, const std::string& bytes) {
    // CREATE_ALWAYS empties the file of the case before, so a shorter text leaves no old bytes
    // behind it.
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD written = 0;
    const BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, NULL);
    CloseHandle(file);
    // A short write counts as a failure too; otherwise the case would test a different file from
    // the one its seed describes.
    return ok && written == bytes.size();
}

// Looks through the N characters of the array and no further, where wcslen would run on past a
// text that has no terminator.
template <size_t N> bool Terminated(const wchar_t (&text)[N]) {
    return wmemchr(text, 0, N) != NULL;
}

// What a host sees of a driver set up from the file: its name, an init, its error.
void CheckDriverOf(FuzzFindings& f, const GUID& clsid) {
    IASIO* driver = CreateDriverObject(clsid);
    if (driver == NULL) {
        f.Fail("no driver object for the configured CLSID");
        return;
    }
    // Filled with a nonzero byte first, so a terminator found later was written by the driver. If
    // none was, TerminatorAt gives 32, and a write past the end faults at the guard.
    GuardedBuffer name(32);
    name.Fill('n');
    driver->getDriverName(reinterpret_cast<char*>(name.data()));
    if (name.TerminatorAt() >= 32) {
        f.Fail("getDriverName: no terminator inside its 32 bytes");
    }
    // A refused init is no finding, since the mutated settings may well rule it out. After a
    // successful one the channel counts are asked for just to exercise the call; their values are
    // not checked.
    if (driver->init(NULL) == ASIOTrue) {
        long counts[2] = {0, 0};
        driver->getChannels(&counts[0], &counts[1]);
    }
    // Asked for whether init succeeded or not: the text must be terminated in both cases.
    GuardedBuffer message(124);
    message.Fill('m');
    driver->getErrorMessage(reinterpret_cast<char*>(message.data()));
    if (message.TerminatorAt() >= 124) {
        f.Fail("getErrorMessage: no terminator inside its 124 bytes");
    }
    // Gives back the reference from CreateDriverObject, before the caller resets the bus or loads
    // other settings.
    driver->Release();
}

} // namespace

FuzzTrace::FuzzTrace() : WnTraceLogContext(L"fuzz"), mPrevious(gTraceContext), mLines(0) {
    SetTraceBitInfo(gDriverTraceBits);
    SetTraceMask(0xFFFFFFFF);
    // Takes over as the global context once the bits and the mask are set. The destructor puts the
    // earlier one back, so nested objects must end in reverse order.
    gTraceContext = this;
}

FuzzTrace::~FuzzTrace() {
    gTraceContext = mPrevious;
}

void FuzzTrace::WriteLine(const char* line) {
    ++mLines;
    // Error lines are recognised by this text in the formatted line, so a change to the trace
    // format has to be followed here. At most 16 are kept, which is enough for the checks and
    // bounds the memory a noisy file can take.
    if (strstr(line, ") ERROR ") != NULL && mErrors.size() < 16) {
        mErrors.push_back(line);
    }
}

void SetSettingsSamples(const std::string& customIni, const std::string& deviceIni) {
    gCustomSample = customIni;
    gDeviceSample = deviceIni;
}

// Writes the mutated file, clears the settings, loads it under a FuzzTrace and judges the result.
// A refusal is a valid outcome as long as it leaves an Error line and no instances; an accepted
// file must give complete instances and a driver that can be created.
FuzzFindings RunCustomIniCase(uint64_t caseSeed, const std::wstring& folder) {
    FuzzFindings f;
    const std::string text = MutatedFile(caseSeed, gCustomSample, &f.notes);
    const std::wstring path = folder + L"\\custom.ini";
    if (!WriteBytes(path, text)) {
        f.Fail("custom.ini could not be written");
        return f;
    }
    // The state a DLL starts with: nothing loaded.
    gConfigSettings.LoadSettingsFromFile((folder + L"\\absent.ini").c_str());
    ZSTATUS status;
    std::vector<std::string> errors;
    {
        FuzzTrace trace;
        status = gConfigSettings.LoadSettingsFromFile(path.c_str());
        // Copied out because the trace ends with this block; what the driver logs later goes to
        // the previous context and is not counted here.
        errors = trace.ErrorLines();
    }
    if (status != ZSTATUS_SUCCESS) {
        if (errors.empty()) {
            f.Fail("custom.ini refused (0x%08lX) without an Error line",
                   static_cast<unsigned long>(status));
        }
        if (gConfigSettings.IsLoaded() || gConfigSettings.GetInstanceCount() != 0) {
            f.Fail("custom.ini refused (0x%08lX) but %u instances kept",
                   static_cast<unsigned long>(status),
                   static_cast<unsigned>(gConfigSettings.GetInstanceCount()));
        }
        return f;
    }
    if (!gConfigSettings.IsLoaded()) {
        f.Fail("custom.ini read without its InterfaceGUID");
    }
    // An accepted file may hold no instance at all; then neither this loop nor the driver check
    // below has anything to do.
    for (size_t i = 0; i < gConfigSettings.GetInstanceCount(); ++i) {
        const MovraAsioConfig& c = gConfigSettings.GetInstance(i);
        if (!Terminated(c.AsioDisplayName) || !Terminated(c.AsioControlPanel) ||
            !Terminated(c.AsioControlPanelArgs) || !Terminated(c.ReportCompatibleBufferSizesFor)) {
            f.Fail("instance %u: a text without terminator", static_cast<unsigned>(i));
        }
        if (c.AsioDisplayName[0] == 0) {
            f.Fail("instance %u: kept without a display name", static_cast<unsigned>(i));
        }
    }
    if (gConfigSettings.GetInstanceCount() > 0) {
        MovraAsioConfig first = gConfigSettings.GetInstance(0);
        // Never start another program from a fuzzed path.
        if (first.AsioControlPanel[0] == 0) {
            CheckDriverOf(f, first.AsioDriverGUID);
        }
    }
    return f;
}

// Has the file read twice: by PrepareDeviceAccess, which puts devices on the bus, and directly by
// ReadDeviceProfileFile, which gives the verdict and the list to compare with. The two must agree
// on refusal, Error lines and the number of devices.
FuzzFindings RunDeviceIniCase(uint64_t caseSeed, const std::wstring& folder) {
    FuzzFindings f;
    const std::string text = MutatedFile(caseSeed, gDeviceSample, &f.notes);
    const std::wstring path = folder + L"\\virtual_device.ini";
    if (!WriteBytes(path, text)) {
        f.Fail("virtual_device.ini could not be written");
        return f;
    }
    vdev::VirtualBus& bus = vdev::VirtualBus::Instance();
    // Devices left by an earlier case would otherwise be counted as coming from this file.
    bus.Reset();
    std::vector<std::string> errors;
    {
        FuzzTrace trace;
        PrepareDeviceAccess(GetModuleHandleW(NULL));
        errors = trace.ErrorLines();
    }
    std::vector<vdev::DeviceSetup> devices;
    std::wstring error;
    const bool read = vdev::ReadDeviceProfileFile(path.c_str(), &devices, &error);
    if (!read) {
        bool traced = false;
        for (const std::string& line : errors) {
            // Another Error line is not enough: the refusal has to be traced under this prefix.
            traced = traced || line.find("PrepareDeviceAccess: ") != std::string::npos;
        }
        if (!traced) {
            f.Fail("virtual_device.ini refused without an Error line");
        }
        if (!bus.DevicePath(0).empty()) {
            f.Fail("virtual_device.ini refused but a device was added");
        }
        // A refusal must carry its reason and leave the list empty, with no devices from the part
        // read before the error.
        if (error.empty() || !devices.empty()) {
            f.Fail("virtual_device.ini refused without its reason, or with devices");
        }
        bus.Reset();
        return f;
    }
    if (!errors.empty()) {
        f.Fail("virtual_device.ini read, yet an Error line: %s", errors[0].c_str());
    }
    // Checks both ends of the count: with two devices, index 1 must have a path and index 2 must
    // have none.
    if (bus.DevicePath(static_cast<int>(devices.size()) - 1).empty() ||
        !bus.DevicePath(static_cast<int>(devices.size())).empty()) {
        f.Fail("virtual_device.ini read with %u devices, not all of them on the bus",
               static_cast<unsigned>(devices.size()));
    }
    for (const vdev::DeviceSetup& d : devices) {
        unsigned inputs = 0, outputs = 0;
        for (const vdev::ChannelProfile& c : d.profile.channels) {
            (c.isInput ? inputs : outputs) += 1;
            // A name as long as the limit is already too long, since its terminator needs a place
            // as well.
            if (c.name.empty() || c.name.size() >= kMovraChannelNameChars) {
                f.Fail("a channel name of %u characters accepted",
                       static_cast<unsigned>(c.name.size()));
            }
        }
        // Each limit holds for one array: inputs and outputs are counted apart, as are PCM and DSD
        // rates.
        if (inputs > kMovraMaxChannels || outputs > kMovraMaxChannels ||
            d.profile.pcmRates.size() > kMovraMaxRates ||
            d.profile.dsdRates.size() > kMovraMaxRates) {
            f.Fail("a device beyond the arrays accepted: %u in, %u out, %u + %u rates", inputs,
                   outputs, static_cast<unsigned>(d.profile.pcmRates.size()),
                   static_cast<unsigned>(d.profile.dsdRates.size()));
        }
    }
    // The driver (as ConfigureDriverFuzz set it up) against the devices described.
    CheckDriverOf(f, gConfigSettings.GetInstance(0).AsioDriverGUID);
    // The driver has been released by now, so the bus can be emptied for the next case.
    bus.Reset();
    return f;
}
