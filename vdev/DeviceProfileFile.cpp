/*
 * Reads virtual devices from an ini text and sets them up on the virtual bus. Control runs from
 * installing the bus, through loading the file beside a module, to one section per device; each
 * section is parsed into a complete setup, and only when the whole file has parsed are the setups
 * turned into bus calls. The section reader is the shared state of one device's parse: it crosses
 * off each key as it is taken, so that the remainder shows unknown keys, and it holds the text of
 * the error that ended the parse. Parsers return false on bad text, and the callers add the key,
 * section and path.
 */
#include "vdev/DeviceProfileFile.h"

#include "libwn/WnGuid.h"
#include "libwn/WnModuleFileName.h"
#include "libwn/WnStatusCodes.h"
#include "movra_api_lib/MovraIniFile.h"

#include <stdio.h>
#include <wchar.h>

#include <algorithm>

namespace vdev {

namespace {

// Only spaces and tabs count as blank. Text with nothing else is answered before the substr, which
// would throw on a start of npos.
std::wstring Trim(const std::wstring& text) {
    const size_t first = text.find_first_not_of(L" \t");
    if (first == std::wstring::npos) {
        return std::wstring();
    }
    return text.substr(first, text.find_last_not_of(L" \t") - first + 1);
}

// Comma-separated items, trimmed; an empty value is an empty list.
std::vector<std::wstring> SplitList(const std::wstring& value) {
    std::vector<std::wstring> items;
    // Without this test a blank value would come out as one empty item, and a key such as Inputs
    // with nothing after it could not mean no channels.
    if (Trim(value).empty()) {
        return items;
    }
    size_t begin = 0;
    for (;;) {
        const size_t comma = value.find(L',', begin);
        // At the last item comma is npos, so the count is larger than the rest and substr stops at
        // the end. For "a, b" the items are "a" and then "b"; "a,,b" and "a," both yield an empty
        // item, which the callers refuse as a rate or a name.
        items.push_back(Trim(value.substr(begin, comma - begin)));
        if (comma == std::wstring::npos) {
            return items;
        }
        begin = comma + 1;
    }
}

// Decimal digits only, within 32 bits.
bool ParseNumber(const std::wstring& text, uint64_t limit, uint64_t* value) {
    // Empty text is refused here, since the loop would otherwise accept it as 0.
    if (text.empty() || text.size() > 20) {
        return false;
    }
    uint64_t result = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') {
            return false;
        }
        result = result * 10 + static_cast<uint64_t>(c - L'0');
        // Checking after every digit keeps the sum from wrapping: with a limit of 4294967295 it
        // never passes 42949672959 before the test. For 4294967296 the first nine digits give
        // 429496729, and the last one makes the value one too large.
        if (result > limit) {
            return false;
        }
    }
    *value = result;
    return true;
}

// [+|-]DIGITS[.DIGITS], from -1000 to 1000.
bool ParsePpm(const std::wstring& text, double* ppm) {
    size_t at = 0;
    double sign = 1.0;
    if (at < text.size() && (text[at] == L'-' || text[at] == L'+')) {
        sign = text[at] == L'-' ? -1.0 : 1.0;
        ++at;
    }
    double value = 0.0;
    size_t digits = 0;
    // At most five whole digits are consumed, leading zeros included. A sixth stays unread, so the
    // test for the end of the text below refuses it.
    for (; at < text.size() && text[at] >= L'0' && text[at] <= L'9' && digits < 5; ++at, ++digits) {
        value = value * 10 + (text[at] - L'0');
    }
    if (digits == 0) {
        return false;
    }
    if (at < text.size() && text[at] == L'.') {
        ++at;
        double scale = 0.1;
        size_t decimals = 0;
        // The same holds for decimals after the sixth. In "-12.5" the value is 12 here, 5 * 0.1 is
        // added, and the sign is applied at the end to give -12.5.
        for (; at < text.size() && text[at] >= L'0' && text[at] <= L'9' && decimals < 6;
             ++at, ++decimals) {
            value += (text[at] - L'0') * scale;
            scale /= 10;
        }
        // A point needs a digit on both sides: "5." fails here and ".5" fails at the whole digits.
        if (decimals == 0) {
            return false;
        }
    }
    // The value has no sign yet, so one upper bound covers both ends of the range.
    if (at != text.size() || value > 1000.0) {
        return false;
    }
    *ppm = sign * value;
    return true;
}

std::wstring Number(uint64_t value) {
    // The largest 64-bit value has 20 digits, which fit with the terminator.
    wchar_t text[24];
    swprintf(text, 24, L"%llu", static_cast<unsigned long long>(value));
    return text;
}

bool IsHex(const std::wstring& text) {
    // A bare "0x" does not count as hexadecimal; it goes on to the decimal or name parser, which
    // refuses it.
    return text.size() > 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X');
}

// 0x and one to eight hexadecimal digits.
bool ParseHex32(const std::wstring& text, DWORD* result) {
    // Ten characters are the prefix and eight digits, exactly 32 bits, so the shifts below push no
    // digit out.
    if (!IsHex(text) || text.size() > 10) {
        return false;
    }
    DWORD value = 0;
    for (size_t i = 2; i < text.size(); ++i) {
        const wchar_t c = text[i];
        const int digit = (c >= L'0' && c <= L'9')   ? c - L'0'
                          : (c >= L'a' && c <= L'f') ? c - L'a' + 10
                          : (c >= L'A' && c <= L'F') ? c - L'A' + 10
                                                     : -1;
        if (digit < 0) {
            return false;
        }
        // Each digit moves the earlier ones up four bits: 0x1F gives 1, then 1 * 16 + 15 = 31.
        value = value << 4 | static_cast<DWORD>(digit);
    }
    *result = value;
    return true;
}

// A u32 in decimal or in hexadecimal with 0x.
bool ParseWord(const std::wstring& text, DWORD* value) {
    // The prefix alone decides the base; a malformed hexadecimal word is not tried again as
    // decimal.
    if (IsHex(text)) {
        return ParseHex32(text, value);
    }
    uint64_t number = 0;
    if (!ParseNumber(text, 0xFFFFFFFFu, &number)) {
        return false;
    }
    *value = static_cast<DWORD>(number);
    return true;
}

// A status: 0x and up to eight hexadecimal digits, or a name of the status table
// with or without its ZSTATUS_ prefix; never success.
bool ParseStatus(const std::wstring& text, DWORD* status) {
    if (IsHex(text)) {
        // 0x0 parses but is refused, because a request set to fail cannot carry the success value.
        // The result is written even then, so it means something only when true is returned.
        return ParseHex32(text, status) && *status != 0;
    }
    std::wstring name = text;
    // The prefix is removed without regard to case, since the table holds the names without it.
    if (_wcsnicmp(name.c_str(), L"ZSTATUS_", 8) == 0) {
        name = name.substr(8);
    }
    struct Named {
        const wchar_t* name;
        DWORD value;
    };
// The list macro applies this to its codes, turning each name into a wide string literal, so the
// table follows the status list with no second copy to maintain.
#define VDEV_STATUS_NAME(n, v) {L## #n, v},
    static const Named kNames[] = {WN_STATUS_CODE_LIST(VDEV_STATUS_NAME)};
#undef VDEV_STATUS_NAME
    for (const Named& named : kNames) {
        // Entries with value 0 are passed over, which keeps success from being chosen by name as
        // it is by number.
        if (named.value != 0 && _wcsicmp(named.name, name.c_str()) == 0) {
            *status = named.value;
            return true;
        }
    }
    return false;
}

// NAME:NTH:STATUS.
bool ParseFailure(const std::wstring& text, RequestFailure* failure) {
    const size_t first = text.find(L':');
    const size_t second = first == std::wstring::npos ? first : text.find(L':', first + 1);
    // A missing first colon leaves second at npos too, so this one test covers both.
    if (second == std::wstring::npos) {
        return false;
    }
    uint64_t nth = 0;
    // ASIO_ENABLE_CHANNELS:2:0xC000009D makes the second such request fail with that status. The
    // count starts at 1, so 0 is refused. Everything after the second colon is the status, so a
    // further colon makes the status parse fail. The code may already be written when this returns
    // false; callers drop the entry then.
    if (!FindRequestCode(Trim(text.substr(0, first)), &failure->code) ||
        !ParseNumber(Trim(text.substr(first + 1, second - first - 1)), 0xFFFFFFFFu, &nth) ||
        nth == 0 || !ParseStatus(Trim(text.substr(second + 1)), &failure->status)) {
        return false;
    }
    failure->nth = static_cast<unsigned>(nth);
    return true;
}

// The fields of NAME:F1[:F2...], trimmed; false unless there are exactly count.
bool SplitFields(const std::wstring& text, size_t count, std::vector<std::wstring>* fields) {
    fields->clear();
    size_t begin = 0;
    for (;;) {
        const size_t colon = text.find(L':', begin);
        fields->push_back(Trim(text.substr(begin, colon - begin)));
        if (colon == std::wstring::npos) {
            // Empty fields are counted, so "A::B" has three. Whether a field may be empty is left
            // to the parser that reads it.
            return fields->size() == count;
        }
        begin = colon + 1;
    }
}

// NAME:BYTES and NAME:OFFSET:VALUE, the answer of a request of that name changed.
bool ParseAnswerChange(const std::wstring& text, bool shorten, AnswerChange* change) {
    std::vector<std::wstring> fields;
    change->shorten = shorten;
    change->value = 0;
    // The field count is tested first because the later tests index the list.
    // ASIO_GET_CHANNEL_INFO:8:0x10 gives offset 8 and value 16; with shorten set the second field
    // is a length and the value stays 0.
    if (!SplitFields(text, shorten ? 2 : 3, &fields) || !FindRequestCode(fields[0], &change->code) ||
        !ParseWord(fields[1], &change->bytesOrOffset)) {
        return false;
    }
    DWORD value = 0;
    if (!shorten && !ParseWord(fields[2], &value)) {
        return false;
    }
    change->value = value;
    return true;
}

// Keys that may be given more than once in a section.
bool IsRepeatable(const std::wstring& key) {
    // This list must agree with how ReadDevice reads the keys. A key read with TakeAll but missing
    // here is refused as soon as it occurs twice; a key listed here but read with Take would lose
    // all values but the first.
    static const wchar_t* const kRepeatable[] = {L"FailRequest", L"ShortAnswer", L"AnswerWord"};
    for (const wchar_t* name : kRepeatable) {
        if (_wcsicmp(key.c_str(), name) == 0) {
            return true;
        }
    }
    return false;
}

// The reader of one section: each key is taken once, and what is left over at the
// end is a key the file should not have.
class Section {
public:
    // Copies the key names, from which TakeAll removes entries, but keeps the ini file by
    // reference, so the file must outlive the section.
    Section(const MovraIniFile& ini, const std::wstring& name)
        : mIni(ini), mName(name), mKeys(ini.Keys(name.c_str())) {}

    // false: absent. Marks the key as known. (Only the repeatable keys may be
    // given more than once, which Repeated checks first.)
    bool Take(const wchar_t* key, std::wstring* value) {
        std::vector<std::wstring> values;
        // Going through TakeAll gives single keys the same trimming, case rule and crossing off as
        // repeatable ones.
        if (!TakeAll(key, &values)) {
            return false;
        }
        *value = values.empty() ? std::wstring() : values[0];
        return true;
    }

    // The first key of the section given more than once that may not be.
    bool Repeated(std::wstring* key) const {
        for (const std::wstring& name : mKeys) {
            // Values are counted through the ini file rather than by comparing names in mKeys, so
            // this has to run before keys are taken out of that list.
            if (!IsRepeatable(name) &&
                mIni.Values(mName.c_str(), name.c_str()).size() > 1) {
                *key = name;
                return true;
            }
        }
        return false;
    }

    // Every value of a key that may be repeated, trimmed; false: absent.
    bool TakeAll(const wchar_t* key, std::vector<std::wstring>* values) {
        for (size_t i = 0; i < mKeys.size(); ++i) {
            if (_wcsicmp(mKeys[i].c_str(), key) == 0) {
                // One entry is erased for all values of the key, which relies on the file naming a
                // repeated key once in its list. The loop ends right after, so the shifted indexes
                // are not used; the values are looked up by the caller's key, as the entry is
                // gone.
                mKeys.erase(mKeys.begin() + i);
                values->clear();
                for (const std::wstring& value : mIni.Values(mName.c_str(), key)) {
                    values->push_back(Trim(value));
                }
                return true;
            }
        }
        return false;
    }

    // Returns false in every case, so a reader can record the error and leave in one statement. A
    // wrong rate reads "[Device1] SampleRate=7: not one of the rates of the stream format".
    bool Fail(const wchar_t* key, const std::wstring& value, const wchar_t* expected) {
        mError = L"[" + mName + L"] " + key + L"=" + value + L": " + expected;
        return false;
    }

    // An absent key is a success that leaves the target at its default; false means a bad value
    // with the error recorded. A key with nothing after the sign is bad, not 0. Rates and Channels
    // treat an absent key the same way.
    bool Unsigned(const wchar_t* key, uint32_t* target) {
        std::wstring value;
        uint64_t number = 0;
        if (!Take(key, &value)) {
            return true;
        }
        if (!ParseNumber(value, 0xFFFFFFFFu, &number)) {
            return Fail(key, value, L"not a number from 0 to 4294967295");
        }
        *target = static_cast<uint32_t>(number);
        return true;
    }

    bool Rates(const wchar_t* key, std::vector<uint32_t>* rates) {
        std::wstring value;
        if (!Take(key, &value)) {
            return true;
        }
        // The list is collected apart, so a bad item leaves the target as it was. A blank value
        // passes and clears the list, which is how a profile drops PCM or DSD.
        std::vector<uint32_t> parsed;
        for (const std::wstring& item : SplitList(value)) {
            uint64_t rate = 0;
            if (!ParseNumber(item, 0xFFFFFFFFu, &rate) || rate == 0) {
                return Fail(key, value, L"not a list of rates in Hz");
            }
            parsed.push_back(static_cast<uint32_t>(rate));
        }
        if (parsed.size() > kMovraMaxRates) {
            return Fail(key, value, L"more than 32 rates");
        }
        *rates = parsed;
        return true;
    }

    // A list of channel names: as many channels as names, the other direction kept.
    bool Channels(const wchar_t* key, bool input, uint32_t format,
                  std::vector<ChannelProfile>* channels) {
        std::wstring value;
        if (!Take(key, &value)) {
            return true;
        }
        const std::vector<std::wstring> names = SplitList(value);
        if (names.size() > kMovraMaxChannels) {
            // The names are left out of this message, which a list this long would fill.
            return Fail(key, L"...", L"more than 256 channels");
        }
        std::vector<ChannelProfile> kept;
        // Channels of the other direction go first and the new ones follow, so reading Inputs and
        // then Outputs leaves the inputs ahead of the outputs.
        for (const ChannelProfile& channel : *channels) {
            if (channel.isInput != input) {
                kept.push_back(channel);
            }
        }
        for (size_t i = 0; i < names.size(); ++i) {
            if (names[i].empty() || names[i].size() >= kMovraChannelNameChars) {
                return Fail(key, value, L"channel names are 1 to 41 characters");
            }
            char id[16];
            // Ids count from 1 within a direction: the second output is out2. The longest, out256,
            // fits the buffer easily.
            snprintf(id, sizeof(id), "%s%u", input ? "in" : "out", static_cast<unsigned>(i + 1));
            const AsioChannelDescriptor assigned = {0, 0};
            kept.push_back({input, format, names[i], id, assigned, 0});
        }
        *channels = kept;
        return true;
    }

    // Tells unknown keys only after ReadDevice has succeeded; before that it also holds known keys
    // not yet taken.
    const std::vector<std::wstring>& LeftOver() const { return mKeys; }
    const std::wstring& Error() const { return mError; }
    const std::wstring& Name() const { return mName; }

private:
    const MovraIniFile& mIni;
    std::wstring mName;
    // Names not taken yet.
    std::vector<std::wstring> mKeys;
    std::wstring mError;
};

// Fills a local setup from the defaults, lets the keys replace them, and copies it out only at the
// end, so on false the caller's setup is untouched and the section holds the error. The order of
// the keys matters: SampleFormat before the channels, both rate lists before StreamFormat, that
// before SampleRate, and RemoveAfterSwitches before ReturnAfterMs.
bool ReadDevice(Section& s, unsigned number, DeviceSetup* setup) {
    DeviceSetup d;
    d.profile = DefaultDeviceProfile();
    // In these fields 0 stands for no fault, and AddDevice makes no bus call for it.
    d.openError = 0;
    d.resetAfterSwitches = 0;
    d.removeAfterSwitches = 0;
    // 0 cannot stand for none here, as it is a valid delay, so a value of its own does.
    d.returnAfterMs = VirtualBus::kNoReturn;
    d.stallAfterSwitches = 0;
    d.frozenBufferIndex = false;
    d.skipSwitch = 0;
    d.skipEvery = 0;
    d.lateSwitch = 0;
    d.lateEvery = 0;
    d.latePercent = 0;
    d.requestDelayMs = 0;
    DeviceProfile& p = d.profile;
    // Devices after the first differ from it where two devices must.
    p.asioInstanceNumber = number;
    wchar_t serial[8];
    // Device 3 gets an instance id ending in MV0003. It is only a default, which InstanceId below
    // may replace.
    swprintf(serial, 8, L"%04u", number);
    p.instanceId = L"USB\\VID_1D50&PID_6180\\MV" + std::wstring(serial);
    // The first device keeps the default container and the third adds 2, so devices left at their
    // defaults are not taken for parts of one container.
    p.containerId.Data1 += number - 1;

    std::wstring value;
    if (!s.Unsigned(L"AsioInstanceNumber", &p.asioInstanceNumber)) {
        return false;
    }
    if (s.Take(L"InterfaceVersion", &value)) {
        const size_t dot = value.find(L'.');
        uint64_t major = 0, minor = 0;
        // Major and minor are separate whole numbers, not a decimal fraction: 2.10 is major 2,
        // minor 10. The split is at the first dot, so 1.2.3 fails on the dot left in the minor
        // part.
        if (dot == std::wstring::npos || !ParseNumber(value.substr(0, dot), 0xFFFFFFFFu, &major) ||
            !ParseNumber(value.substr(dot + 1), 0xFFFFFFFFu, &minor)) {
            return s.Fail(L"InterfaceVersion", value, L"not MAJOR.MINOR");
        }
        p.interfaceMajorVersion = static_cast<uint32_t>(major);
        p.interfaceMinorVersion = static_cast<uint32_t>(minor);
    }
    if (s.Take(L"InstanceId", &value)) {
        if (value.empty()) {
            return s.Fail(L"InstanceId", value, L"empty");
        }
        p.instanceId = value;
    }
    if (s.Take(L"ContainerId", &value)) {
        WnGuid guid;
        if (FAILED(guid.GuidFromString(value.c_str()))) {
            return s.Fail(L"ContainerId", value, L"not a GUID in braces");
        }
        p.containerId = guid.Get();
    }

    // Channels named by Inputs or Outputs get this format even when SampleFormat is absent;
    // default channels change only when the key is present.
    uint32_t format = MOVRA_FORMAT_INT32;
    if (s.Take(L"SampleFormat", &value)) {
        if (_wcsicmp(value.c_str(), L"int32") == 0) {
            format = MOVRA_FORMAT_INT32;
        } else if (_wcsicmp(value.c_str(), L"float32") == 0) {
            format = MOVRA_FORMAT_FLOAT32;
        } else {
            return s.Fail(L"SampleFormat", value, L"not int32 or float32");
        }
        // Covers the default channels of a direction whose key is absent. Those named in the file
        // are built with the same format below.
        for (ChannelProfile& channel : p.channels) {
            channel.sampleFormat = format;
        }
    }
    if (!s.Channels(L"Inputs", true, format, &p.channels) ||
        !s.Channels(L"Outputs", false, format, &p.channels)) {
        return false;
    }

    if (!s.Rates(L"PcmRates", &p.pcmRates) || !s.Rates(L"DsdRates", &p.dsdRates)) {
        return false;
    }
    // Derived from the final lists and not a key of its own, so the flags cannot disagree with the
    // rates.
    p.supportedFormats =
        (p.pcmRates.empty() ? 0 : kMovraSupportsPcm) | (p.dsdRates.empty() ? 0 : kMovraSupportsDsd);
    if (p.supportedFormats == 0) {
        return s.Fail(L"PcmRates", L"", L"a device needs PCM or DSD rates");
    }
    if (s.Take(L"StreamFormat", &value)) {
        if (_wcsicmp(value.c_str(), L"pcm") == 0) {
            p.dsdActive = false;
        } else if (_wcsicmp(value.c_str(), L"dsd") == 0) {
            p.dsdActive = true;
        } else {
            return s.Fail(L"StreamFormat", value, L"not pcm or dsd");
        }
    } else {
        // With no StreamFormat the device starts in PCM if it has any PCM rate, and in DSD
        // otherwise.
        p.dsdActive = p.pcmRates.empty();
    }
    const std::vector<uint32_t>& rates = p.dsdActive ? p.dsdRates : p.pcmRates;
    // Catches a format asked for by name without rates, and guarantees that rates[0] below exists.
    if (rates.empty()) {
        return s.Fail(L"StreamFormat", p.dsdActive ? L"dsd" : L"pcm",
                      L"the device has no such rates");
    }
    if (s.Take(L"SampleRate", &value)) {
        uint64_t rate = 0;
        if (!ParseNumber(value, 0xFFFFFFFFu, &rate) ||
            std::find(rates.begin(), rates.end(), rate) == rates.end()) {
            return s.Fail(L"SampleRate", value, L"not one of the rates of the stream format");
        }
        p.currentSampleRate = static_cast<uint32_t>(rate);
    } else if (std::find(rates.begin(), rates.end(), p.currentSampleRate) == rates.end()) {
        // The default rate stays if the list has it. With rates 96000,192000 and a default outside
        // them, the device starts at 96000.
        p.currentSampleRate = rates[0];
    }

    if (!s.Unsigned(L"BufferSize", &p.bufferSize) ||
        !s.Unsigned(L"DsdBufferSize", &p.dsdBufferSize) ||
        !s.Unsigned(L"MinBufferSizeAt48k", &p.minBufferSizeAt48k) ||
        !s.Unsigned(L"InputLatency", &p.inputLatency) ||
        !s.Unsigned(L"OutputLatency", &p.outputLatency) ||
        !s.Unsigned(L"UnreportedDelay", &p.unreportedDelay) ||
        !s.Unsigned(L"CorruptedSample", &p.corruptedSample) ||
        !s.Unsigned(L"ThreadPriority", &p.threadPriority)) {
        return false;
    }

    if (s.Take(L"ClockPpm", &value)) {
        double ppm = 0.0;
        if (!ParsePpm(value, &ppm)) {
            return s.Fail(L"ClockPpm", value, L"not a number of ppm from -1000 to 1000");
        }
        p.clockPpm = ppm;
    }

    // Unsigned writes through a uint32_t pointer, so these values pass through locals. removeAfter
    // is needed once more for the check of ReturnAfterMs.
    uint32_t openError = 0, resetAfter = 0, removeAfter = 0, stallAfter = 0, delay = 0;
    if (!s.Unsigned(L"OpenError", &openError) || !s.Unsigned(L"ResetAfterSwitches", &resetAfter) ||
        !s.Unsigned(L"RemoveAfterSwitches", &removeAfter) ||
        !s.Unsigned(L"StallAfterSwitches", &stallAfter) || !s.Unsigned(L"RequestDelayMs", &delay)) {
        return false;
    }
    d.openError = openError;
    d.resetAfterSwitches = resetAfter;
    d.removeAfterSwitches = removeAfter;
    d.stallAfterSwitches = stallAfter;
    d.requestDelayMs = delay;
    if (s.Take(L"FrozenBufferIndex", &value)) {
        if (value != L"0" && value != L"1") {
            return s.Fail(L"FrozenBufferIndex", value, L"not 0 or 1");
        }
        d.frozenBufferIndex = value == L"1";
    }
    if (s.Take(L"SkipSwitches", &value)) {
        std::vector<std::wstring> fields;
        // 4:2 means switches 4, 6, 8 and so on, 4:0 only switch 4. An N of 0 is accepted and sets
        // no fault, as AddDevice tests it.
        if (!SplitFields(value, 2, &fields) ||
            !ParseNumber(fields[0], 0xFFFFFFFFu, &d.skipSwitch) ||
            !ParseNumber(fields[1], 0xFFFFFFFFu, &d.skipEvery)) {
            return s.Fail(L"SkipSwitches", value,
                          L"not N:EVERY (switch N of a stream, counted from 1, and every "
                          L"EVERYth after it come without a signal; EVERY 0: N only)");
        }
    }
    if (s.Take(L"LateSwitches", &value)) {
        std::vector<std::wstring> fields;
        uint64_t percent = 0;
        // 3:0:50 makes switch 3 alone come half a period late. A lateness of 0 % is refused, while
        // N may be 0 for no fault, as with SkipSwitches.
        if (!SplitFields(value, 3, &fields) ||
            !ParseNumber(fields[0], 0xFFFFFFFFu, &d.lateSwitch) ||
            !ParseNumber(fields[1], 0xFFFFFFFFu, &d.lateEvery) ||
            !ParseNumber(fields[2], VirtualBus::kMaxLatePercent, &percent) || percent == 0) {
            return s.Fail(L"LateSwitches", value,
                          L"not N:EVERY:PERCENT (switch N of a stream, counted from 1, and "
                          L"every EVERYth after it come PERCENT % of a period late, 1 to 1000; "
                          L"EVERY 0: N only)");
        }
        d.latePercent = static_cast<uint32_t>(percent);
    }
    // A blank value still counts as taken, so it is not reported as unknown, and leaves the device
    // without a return.
    if (s.Take(L"ReturnAfterMs", &value) && !value.empty()) {
        uint64_t ms = 0;
        // The limit stops one short of kNoReturn, which would otherwise be read back as no return
        // at all.
        if (!ParseNumber(value, VirtualBus::kNoReturn - 1, &ms)) {
            return s.Fail(L"ReturnAfterMs", value, L"not empty or a number of milliseconds");
        }
        // A return needs a removal to follow, and AddDevice passes the delay on only together with
        // one.
        if (removeAfter == 0) {
            return s.Fail(L"ReturnAfterMs", value,
                          L"a device returns only after RemoveAfterSwitches");
        }
        d.returnAfterMs = static_cast<DWORD>(ms);
    }
    std::vector<std::wstring> failures;
    if (s.TakeAll(L"FailRequest", &failures)) {
        for (const std::wstring& item : failures) {
            RequestFailure failure;
            if (!ParseFailure(item, &failure)) {
                return s.Fail(L"FailRequest", item,
                              L"not NAME:NTH:STATUS (a request such as ASIO_ENABLE_CHANNELS, "
                              L"its count from 1, a status such as 0xC000009D or DEVICE_REMOVED)");
            }
            d.failures.push_back(failure);
        }
    }
    // The two kinds share one loop and differ in field count and message. All ShortAnswer entries
    // end up ahead of the AnswerWord ones, whatever their order in the file; this does not decide
    // the result, as the bus applies words before the cut.
    const struct {
        const wchar_t* key;
        bool shorten;
        const wchar_t* expected;
    } kChanges[] = {
        {L"ShortAnswer", true, L"not NAME:BYTES (a request such as ASIO_QUERY_SETTINGS, the "
                               L"length its answers are cut to)"},
        {L"AnswerWord", false, L"not NAME:OFFSET:VALUE (a request such as ASIO_GET_CHANNEL_INFO, "
                               L"the byte offset of a u32 in its answer, the value it carries)"},
    };
    for (const auto& kind : kChanges) {
        std::vector<std::wstring> items;
        if (!s.TakeAll(kind.key, &items)) {
            continue;
        }
        for (const std::wstring& item : items) {
            AnswerChange change;
            if (!ParseAnswerChange(item, kind.shorten, &change)) {
                return s.Fail(kind.key, item, kind.expected);
            }
            d.answerChanges.push_back(change);
        }
    }
    *setup = d;
    return true;
}

} // namespace

// Gives either all devices of the file or none: each failure clears the list and sets the error,
// which is left alone on success.
bool ReadDeviceProfiles(const MovraIniFile& ini, std::vector<DeviceSetup>* devices,
                        std::wstring* error) {
    devices->clear();
    const std::vector<std::wstring> sections = ini.Sections();
    for (size_t i = 0; i < sections.size(); ++i) {
        // Names are matched without regard to case but must count up without a gap: after
        // [Device1], a [Device3] is refused with [Device2] as the expected name. A section of any
        // other name is refused too.
        const std::wstring expected = L"Device" + Number(i + 1);
        if (_wcsicmp(sections[i].c_str(), expected.c_str()) != 0) {
            *error = L"section [" + sections[i] + L"]: expected [" + expected +
                     L"] (devices are [Device1], [Device2], ... in order)";
            devices->clear();
            return false;
        }
        Section section(ini, sections[i]);
        std::wstring repeated;
        // Must come before ReadDevice, where Take would use the first value of a repeated key and
        // drop the others unnoticed.
        if (section.Repeated(&repeated)) {
            *error = L"[" + sections[i] + L"] " + repeated + L": given more than once";
            devices->clear();
            return false;
        }
        DeviceSetup setup;
        if (!ReadDevice(section, static_cast<unsigned>(i + 1), &setup)) {
            *error = section.Error();
            devices->clear();
            return false;
        }
        // Checked last, once every known key has been crossed off. Only the first unknown key is
        // named.
        if (!section.LeftOver().empty()) {
            *error = L"[" + sections[i] + L"] " + section.LeftOver()[0] + L": unknown key";
            devices->clear();
            return false;
        }
        devices->push_back(setup);
    }
    if (devices->empty()) {
        *error = L"no device: the file has no [Device1] section";
        return false;
    }
    return true;
}

bool ReadDeviceProfileFile(const wchar_t* path, std::vector<DeviceSetup>* devices,
                           std::wstring* error) {
    MovraIniFile ini;
    if (!ini.LoadFile(path)) {
        // Clears the list as a parse error does, so false never leaves old devices behind.
        devices->clear();
        *error = std::wstring(path) + L": cannot be read";
        return false;
    }
    if (!ReadDeviceProfiles(ini, devices, error)) {
        *error = std::wstring(path) + L": " + *error;
        return false;
    }
    return true;
}

int AddDevice(VirtualBus& bus, const DeviceSetup& setup) {
    // The profile goes first, since every call below needs the number it returns. Settings at
    // their neutral value are skipped, leaving the bus as AddDevice set it up.
    const int device = bus.AddDevice(setup.profile);
    if (setup.openError != 0) {
        bus.FailOpen(device, setup.openError);
    }
    if (setup.resetAfterSwitches != 0) {
        bus.RaiseResetAfterTicks(device, setup.resetAfterSwitches);
    }
    if (setup.removeAfterSwitches != 0) {
        // The return has no call of its own; kNoReturn passes through here when the device is to
        // stay away.
        bus.RemoveAfterTicks(device, setup.removeAfterSwitches, setup.returnAfterMs);
    }
    if (setup.stallAfterSwitches != 0) {
        bus.StopTicksAfterTicks(device, setup.stallAfterSwitches);
    }
    if (setup.frozenBufferIndex) {
        bus.FreezeBufferIndex(device, true);
    }
    if (setup.skipSwitch != 0) {
        bus.SkipSwitches(device, setup.skipSwitch, setup.skipEvery);
    }
    if (setup.lateSwitch != 0) {
        bus.LateSwitches(device, setup.lateSwitch, setup.lateEvery, setup.latePercent);
    }
    for (const RequestFailure& failure : setup.failures) {
        bus.FailRequest(device, failure.code, failure.nth, failure.status);
    }
    for (const AnswerChange& change : setup.answerChanges) {
        // The flag decides what bytesOrOffset means: the length the answer is cut to, or the place
        // of the overwritten word.
        if (change.shorten) {
            bus.ShortenAnswer(device, change.code, change.bytesOrOffset);
        } else {
            bus.OverwriteAnswerWord(device, change.code, change.bytesOrOffset, change.value);
        }
    }
    if (setup.requestDelayMs != 0) {
        bus.SetCompletion(device, 0, Completion::Pending, setup.requestDelayMs);
    }
    return device;
}

// False with an empty error means the bus could not be installed; false with a text means
// virtual_device.ini beside the module is bad, and then the bus is installed but gets no device
// here. With no such file the bus gets one default device.
bool InstallBusBeside(HMODULE module, std::wstring* error) {
    error->clear();
    if (!VirtualBus::Install()) {
        return false;
    }
    VirtualBus& bus = VirtualBus::Instance();
    WnModuleFileName file;
    // Without the module's path there is no folder to search, which is treated like a missing
    // file.
    if (file.InitWithModuleHandle(module) != ERROR_SUCCESS) {
        bus.AddDevice(DefaultDeviceProfile());
        return true;
    }
    const std::wstring path =
        std::wstring(file.GetDrive()) + file.GetDirectory() + L"virtual_device.ini";
    // Tested apart from loading, so that an absent file gives the default device while one that is
    // present but cannot be read is an error.
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        bus.AddDevice(DefaultDeviceProfile());
        return true;
    }
    std::vector<DeviceSetup> devices;
    // The whole file is parsed before the first device is added, so an error in a later section
    // does not leave the earlier devices on the bus.
    if (!ReadDeviceProfileFile(path.c_str(), &devices, error)) {
        return false;
    }
    for (const DeviceSetup& device : devices) {
        AddDevice(bus, device);
    }
    return true;
}

} // namespace vdev
