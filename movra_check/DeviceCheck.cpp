/*
 * Examines a device in two stages: it asks a fixed set of requests once and judges the stored
 * answers, then runs a short stream. RunDeviceCheck opens the instance, AskEverything fills an
 * Answers, and the Check functions read only that snapshot, so none of them changes what another
 * sees. Each gathers its mismatches in a Findings, which becomes one CheckResult of the report.
 * ShortStream talks to the device again and runs only when the settings, channels and catalogue
 * checks passed, because its period, buffer sizes and channels come from those answers.
 */
#include "movra_check/DeviceCheck.h"
#include "movra_check/DeviceOpen.h"

#include "libwn/WnHandle.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>

namespace {

// One answer as it came: its status, the bytes it carried, and a buffer of the
// layout's length that was zero before the request. A field counts only where the
// answer reached it: what lies beyond is the catalogue check's finding, not the
// field's.
struct Answer {
    // Until a request fills it in, an answer counts as failed, so Covers refuses every field of
    // it.
    ZSTATUS status = ZSTATUS_NOT_OPENED;
    DWORD bytes = 0;
    std::vector<uint8_t> data;

    bool Ok() const { return status == ZSTATUS_SUCCESS; }
    // The whole field must have come. With 270 of the 280 bytes of AsioSettings, the word at 264
    // is covered (it ends at 268), but CurrentBufferSize at 268 is not, since it would end at 272.
    bool Covers(size_t offset, size_t size) const { return Ok() && offset + size <= bytes; }
    // Does not check the range itself, so callers ask Covers first. The copy avoids reading a byte
    // buffer through a pointer of another type.
    uint32_t Word(size_t offset) const {
        uint32_t value = 0;
        memcpy(&value, data.data() + offset, sizeof(value));
        return value;
    }
};

Answer Ask(MovraAsioInterface& device, DWORD code, const void* input, DWORD inputLength,
           DWORD outputLength) {
    Answer answer;
    // The buffer keeps the requested length even when fewer bytes come, because JudgeAnswer takes
    // data.size() as the length owed and compares it with bytes.
    answer.data.assign(outputLength, 0);
    answer.status =
        device.DoSyncIoctl(code, input, inputLength, answer.data.data(), outputLength, &answer.bytes);
    return answer;
}

std::wstring Hex(uint64_t value) {
    // The longest text is 0x with 16 digits and a terminator, 19 characters.
    wchar_t text[24];
    swprintf(text, 24, L"0x%llX", static_cast<unsigned long long>(value));
    return text;
}

std::wstring Version(uint32_t major, uint32_t minor) {
    return NumberText(major) + L"." + NumberText(minor);
}

std::wstring List(const std::vector<uint32_t>& values) {
    std::wstring text;
    for (uint32_t value : values) {
        text += (text.empty() ? L"" : L", ") + NumberText(value);
    }
    return text.empty() ? L"none" : text;
}

std::wstring Where(bool isInput, uint32_t index) {
    return (isInput ? L"input " : L"output ") + NumberText(index);
}

// The failed expectations of one check. The same finding about several channels or
// rates is one line that names them all, so that one fault is one line.
class Findings {
public:
    // example: the values of this one case, shown for the first case of a line only,
    // so that cases which differ in them still share one line.
    void Add(const wchar_t* request, const std::wstring& field, const std::wstring& expected,
             const std::wstring& got, const std::wstring& where = std::wstring(),
             const std::wstring& example = std::wstring()) {
        // Cases are merged when request, field, expected and got all have the same text. If inputs
        // 0 and 1 both report format 7, one line names both places. A text that differs from
        // channel to channel therefore belongs in example, not in got, or every channel gets its
        // own line.
        for (Finding& finding : mFindings) {
            if (finding.request == request && finding.field == field &&
                finding.expected == expected && finding.got == got) {
                // Requests about the whole device give no place, and their line then has no
                // brackets.
                if (!where.empty()) {
                    finding.where.push_back(where);
                }
                return;
            }
        }
        Finding finding = {request, field, expected, got, example, {}};
        if (!where.empty()) {
            finding.where.push_back(where);
        }
        mFindings.push_back(finding);
    }

    // A field outside its request: "stream: switches: expected ..., got ...".
    void AddPlain(const std::wstring& text) { mPlain.push_back(text); }

    CheckResult Result(const wchar_t* name) const {
        CheckResult result;
        result.name = name;
        for (const Finding& finding : mFindings) {
            std::wstring line = finding.request;
            if (!finding.where.empty()) {
                line += L" (";
                for (size_t i = 0; i < finding.where.size(); ++i) {
                    line += (i == 0 ? L"" : L", ") + finding.where[i];
                }
                line += L")";
            }
            line += L": " + finding.field + L": expected " + finding.expected + L", got " +
                    finding.got;
            // When several places share the line, the example is prefixed with the first of them,
            // since its values belong to that case alone.
            if (!finding.example.empty()) {
                line += L" (" + (finding.where.size() > 1 ? finding.where[0] + L": " : L"") +
                        finding.example + L")";
            }
            result.lines.push_back(line);
        }
        result.lines.insert(result.lines.end(), mPlain.begin(), mPlain.end());
        // The outcome follows from the lines alone, so anything added to a Findings makes its
        // check fail; it has no room for mere remarks.
        result.outcome = result.lines.empty() ? CheckOutcome::Passed : CheckOutcome::Failed;
        return result;
    }

private:
    struct Finding {
        std::wstring request;
        std::wstring field;
        std::wstring expected;
        std::wstring got;
        std::wstring example;
        std::vector<std::wstring> where;
    };
    std::vector<Finding> mFindings;
    std::vector<std::wstring> mPlain;
};

// The reason travels as the result's only line. A skipped check does not make the report fail, as
// Passed looks only for failed ones.
CheckResult Skipped(const wchar_t* name, const std::wstring& why) {
    CheckResult result;
    result.name = name;
    result.outcome = CheckOutcome::Skipped;
    result.lines.push_back(why);
    return result;
}

struct ChannelAnswer {
    bool inputList; // the list it came in
    // Position within its own list, not across both. The ID string request uses it as the channel
    // index.
    uint32_t listIndex;
    AsioChannelDescriptor descriptor;
    Answer info;
    Answer idString;
};

struct RateAnswer {
    uint32_t rate;
    Answer minBuffer;
};

// Every request of the catalogue, asked once, as it answered.
struct Answers {
    Answer driverInfo;
    Answer instanceNumber;
    Answer settings;
    Answer bufferSize;
    std::vector<RateAnswer> minBuffers; // the current rate first, then the current format's list
    Answer channelList;
    std::vector<ChannelAnswer> channels;
    Answer latencies;
    Answer threadPriority;

    // The settings' fields, where the answer reached them (0 where it did not).
    uint32_t SettingsWord(size_t offset) const {
        // The 0 for a missing field looks the same as a 0 the device sent. Where the difference
        // matters, as in CheckSettings, the caller asks Covers itself.
        return settings.Covers(offset, 4) ? settings.Word(offset) : 0;
    }
    bool Dsd() const {
        // Flags that did not come read as 0, so the device is then taken to be in PCM.
        return (SettingsWord(offsetof(AsioSettings, StateFlags)) & kMovraStateDsdActive) != 0;
    }
    uint32_t Rate() const { return SettingsWord(offsetof(AsioSettings, CurrentSampleRate)); }
    uint32_t Buffer() const { return SettingsWord(offsetof(AsioSettings, CurrentBufferSize)); }
    // The entries of a rate list that came, at most 32.
    std::vector<uint32_t> Rates(bool dsd) const {
        const size_t countAt = dsd ? offsetof(AsioSettings, DsdRateCount)
                                   : offsetof(AsioSettings, PcmRateCount);
        const size_t listAt =
            dsd ? offsetof(AsioSettings, DsdRates) : offsetof(AsioSettings, PcmRates);
        std::vector<uint32_t> rates;
        // The limit keeps the loop inside the array: a reported count of 40 is read as 32 and does
        // not run on into the fields after the list. CheckRateList reports the count itself.
        const uint32_t count = std::min(SettingsWord(countAt), kMovraMaxRates);
        // A short answer ends the list at the last complete entry. With 20 bytes and the PCM list
        // at offset 8, entries 0 to 2 are returned whatever the count says.
        for (uint32_t i = 0; i < count && settings.Covers(listAt + 4 * i, 4); ++i) {
            rates.push_back(settings.Word(listAt + 4 * i));
        }
        return rates;
    }
};

// The order matters in two places: the settings must come before the minimum buffer sizes, which
// are asked for the rates they list, and the channel list before the requests about each channel.
// A failed request does not stop the rest.
Answers AskEverything(MovraAsioInterface& device) {
    Answers a;
    a.driverInfo = Ask(device, MOVRA_IOCTL_GET_DRIVER_INFO, NULL, 0, sizeof(DriverInfo));
    a.instanceNumber = Ask(device, MOVRA_IOCTL_ASIO_GET_INSTANCE_NUM, NULL, 0, sizeof(uint32_t));
    a.settings = Ask(device, MOVRA_IOCTL_ASIO_QUERY_SETTINGS, NULL, 0, sizeof(AsioSettings));
    a.bufferSize = Ask(device, MOVRA_IOCTL_GET_ASIO_BUFFER_SIZE, NULL, 0, sizeof(uint32_t));
    // The current rate goes first even when the list lacks it, because CheckSettings compares
    // entry 0 with the current buffer size. With 48000 current and a list of 44100, 48000 and
    // 96000, the order asked is 48000, 44100, 96000.
    std::vector<uint32_t> rates(1, a.Rate());
    for (uint32_t rate : a.Rates(a.Dsd())) {
        if (std::find(rates.begin(), rates.end(), rate) == rates.end()) {
            rates.push_back(rate);
        }
    }
    for (uint32_t rate : rates) {
        // Input and output share one layout: the rate goes in with a zero, and the minimum comes
        // back in the second field.
        MinAsioBufferSizeRequest request = {rate, 0};
        RateAnswer answer = {rate, Ask(device, MOVRA_IOCTL_GET_MIN_ASIO_BUFFER_SIZE, &request,
                                       sizeof(request), sizeof(request))};
        a.minBuffers.push_back(answer);
    }
    a.channelList = Ask(device, MOVRA_IOCTL_ASIO_QUERY_CHANNELS, NULL, 0, sizeof(AsioChannelList));
    if (a.channelList.Ok()) {
        const size_t outputsAt = offsetof(AsioChannelList, OutputCount);
        for (int pass = 0; pass < 2; ++pass) {
            const bool inputs = pass == 0;
            const size_t countAt = inputs ? 0 : outputsAt;
            const size_t listAt =
                inputs ? offsetof(AsioChannelList, Inputs) : offsetof(AsioChannelList, Outputs);
            // An answer may end before the output count at offset 4100; the inputs that came are
            // still used.
            if (!a.channelList.Covers(countAt, 4)) {
                continue;
            }
            // Limits reading to the array's 256 entries. A larger count stays in the raw answer,
            // where CheckChannels finds it.
            const uint32_t count = std::min(a.channelList.Word(countAt), kMovraMaxChannels);
            for (uint32_t i = 0; i < count; ++i) {
                const size_t at = listAt + i * sizeof(AsioChannelDescriptor);
                if (!a.channelList.Covers(at, sizeof(AsioChannelDescriptor))) {
                    break;
                }
                ChannelAnswer channel;
                channel.inputList = inputs;
                channel.listIndex = i;
                // Kept exactly as received, since the driver expects a descriptor back unchanged.
                memcpy(&channel.descriptor, a.channelList.data.data() + at,
                       sizeof(channel.descriptor));
                channel.info = Ask(device, MOVRA_IOCTL_ASIO_GET_CHANNEL_INFO, &channel.descriptor,
                                   sizeof(channel.descriptor), sizeof(AsioChannelProps));
                // This request names the channel by direction and list position, while the info
                // request above names it by descriptor.
                const ChannelIdStringRequest request = {inputs ? 1u : 0u, i};
                channel.idString = Ask(device, MOVRA_IOCTL_GET_CHANNEL_ID_STRING, &request,
                                       sizeof(request), kMovraChannelIdStringBytes);
                a.channels.push_back(channel);
            }
        }
    }
    a.latencies = Ask(device, MOVRA_IOCTL_ASIO_QUERY_LATENCIES, NULL, 0, sizeof(AsioLatencies));
    a.threadPriority = Ask(device, MOVRA_IOCTL_ASIO_GET_THREAD_PRIO, NULL, 0, sizeof(uint32_t));
    return a;
}

// Status and length of one answer.
void JudgeAnswer(Findings& f, const wchar_t* request, const Answer& answer,
                 const std::wstring& where = std::wstring()) {
    // A failed request gives one finding only; its length is not judged as well, as that would
    // report one fault twice.
    if (!answer.Ok()) {
        f.Add(request, L"status", L"success", StatusText(answer.status), where);
    } else if (answer.bytes != answer.data.size()) {
        f.Add(request, L"answer length", NumberText(answer.data.size()) + L" bytes",
              NumberText(answer.bytes), where);
    }
}

CheckResult CheckCatalogue(const Answers& a) {
    Findings f;
    JudgeAnswer(f, L"IoctlGetDriverInfo", a.driverInfo);
    JudgeAnswer(f, L"IoctlAsioGetInstanceNum", a.instanceNumber);
    JudgeAnswer(f, L"IoctlAsioQuerySettings", a.settings);
    JudgeAnswer(f, L"IoctlGetAsioBufferSize", a.bufferSize);
    // The rate is passed as the place, so the same failure at several rates becomes one line that
    // names them all.
    for (const RateAnswer& rate : a.minBuffers) {
        JudgeAnswer(f, L"IoctlGetMinAsioBufferSize", rate.minBuffer,
                    NumberText(rate.rate) + L" Hz");
    }
    JudgeAnswer(f, L"IoctlAsioQueryChannels", a.channelList);
    for (const ChannelAnswer& channel : a.channels) {
        const std::wstring where = Where(channel.inputList, channel.listIndex);
        JudgeAnswer(f, L"IoctlAsioGetChannelInfo", channel.info, where);
        // A string answers as far as its terminator; the buffer's full length is
        // not owed.
        const Answer& id = channel.idString;
        // An answer of 4 bytes holding three characters and a zero is accepted, while the same
        // three characters without the zero are a finding. A full 256 bytes without a terminator
        // is left to CheckChannels, so it is reported once.
        if (!id.Ok()) {
            f.Add(L"IoctlGetChannelIdString", L"status", L"success", StatusText(id.status), where);
        } else if (id.bytes < id.data.size() && memchr(id.data.data(), 0, id.bytes) == NULL) {
            f.Add(L"IoctlGetChannelIdString", L"answer length",
                  L"the string and its terminator", NumberText(id.bytes) + L" bytes without one",
                  where);
        }
    }
    JudgeAnswer(f, L"IoctlAsioQueryLatencies", a.latencies);
    JudgeAnswer(f, L"IoctlAsioGetThreadPrio", a.threadPriority);
    return f.Result(L"catalogue");
}

CheckResult CheckIdentity(const Answers& a, uint32_t asioInstanceNumber) {
    Findings f;
    // Both version words are needed before either is judged; a shorter answer is the catalogue's
    // finding.
    if (a.driverInfo.Covers(0, 8)) {
        const uint32_t major = a.driverInfo.Word(0);
        const uint32_t minor = a.driverInfo.Word(4);
        if (major != kMovraInterfaceMajorVersion || minor != kMovraInterfaceMinorVersion) {
            f.Add(L"IoctlGetDriverInfo", L"interface version",
                  Version(kMovraInterfaceMajorVersion, kMovraInterfaceMinorVersion),
                  Version(major, minor));
        }
    }
    // An expected number of 0 turns the comparison off.
    if (asioInstanceNumber != 0 && a.instanceNumber.Covers(0, 4) &&
        a.instanceNumber.Word(0) != asioInstanceNumber) {
        f.Add(L"IoctlAsioGetInstanceNum", L"instance number", NumberText(asioInstanceNumber),
              NumberText(a.instanceNumber.Word(0)));
    }
    return f.Result(L"identity");
}

void CheckRateList(Findings& f, const Answers& a, bool dsd) {
    const wchar_t* name = dsd ? L"DSD" : L"PCM";
    const size_t countAt =
        dsd ? offsetof(AsioSettings, DsdRateCount) : offsetof(AsioSettings, PcmRateCount);
    if (a.settings.Covers(countAt, 4) && a.settings.Word(countAt) > kMovraMaxRates) {
        // The entries of a count that overruns its array say nothing more.
        f.Add(L"IoctlAsioQuerySettings", std::wstring(name) + L" rate count", L"at most 32",
              NumberText(a.settings.Word(countAt)));
        return;
    }
    const std::vector<uint32_t> rates = a.Rates(dsd);
    // Each entry is compared only with those before it: in 44100, 48000, 44100 the finding is at
    // entry 2, not at 0 as well. Zeros are caught first, so several of them count as zero entries
    // and not as repeats.
    for (size_t i = 0; i < rates.size(); ++i) {
        if (rates[i] == 0) {
            f.Add(L"IoctlAsioQuerySettings", std::wstring(name) + L" rate list",
                  L"no zero entries", L"0", L"entry " + NumberText(i));
        } else if (std::find(rates.begin(), rates.begin() + i, rates[i]) != rates.begin() + i) {
            f.Add(L"IoctlAsioQuerySettings", std::wstring(name) + L" rate list",
                  L"no rate twice", NumberText(rates[i]) + L" again at entry " + NumberText(i));
        }
    }
}

CheckResult CheckSettings(const Answers& a) {
    if (!a.settings.Ok()) {
        return Skipped(L"settings", L"not judged: IoctlAsioQuerySettings did not answer");
    }
    Findings f;
    CheckRateList(f, a, false);
    CheckRateList(f, a, true);
    const size_t formatsAt = offsetof(AsioSettings, SupportedFormats);
    const uint32_t known = kMovraSupportsPcm | kMovraSupportsDsd;
    // At most one of these three findings is made, the most basic first. A value of 0x5 has bit 2
    // set and is reported as such, without going on to compare it with the current format.
    if (a.settings.Covers(formatsAt, 4)) {
        const uint32_t formats = a.settings.Word(formatsAt);
        if ((formats & ~known) != 0) {
            f.Add(L"IoctlAsioQuerySettings", L"supported formats",
                  L"bits 0 (PCM) and 1 (DSD) only", Hex(formats));
        } else if (formats == 0) {
            f.Add(L"IoctlAsioQuerySettings", L"supported formats", L"PCM, DSD or both", L"none");
        } else if (a.settings.Covers(offsetof(AsioSettings, StateFlags), 4) &&
                   (formats & (a.Dsd() ? kMovraSupportsDsd : kMovraSupportsPcm)) == 0) {
            f.Add(L"IoctlAsioQuerySettings", L"current stream format",
                  L"one of the supported formats", a.Dsd() ? L"DSD" : L"PCM");
        }
    }
    // Without this test a missing field would be judged as a rate of 0. The rate has to be in the
    // list of the active format: a PCM rate is a finding while the DSD flag is set. An empty list
    // fails too and is shown as none.
    if (a.settings.Covers(offsetof(AsioSettings, CurrentSampleRate), 4)) {
        const std::vector<uint32_t> rates = a.Rates(a.Dsd());
        if (std::find(rates.begin(), rates.end(), a.Rate()) == rates.end()) {
            f.Add(L"IoctlAsioQuerySettings", L"current sample rate",
                  std::wstring(L"one of the ") + (a.Dsd() ? L"DSD" : L"PCM") + L" rates (" +
                      List(rates) + L")",
                  NumberText(a.Rate()));
        }
    }
    const bool bufferCame = a.settings.Covers(offsetof(AsioSettings, CurrentBufferSize), 4);
    if (bufferCame && a.Buffer() == 0) {
        f.Add(L"IoctlAsioQuerySettings", L"current buffer size", L"non-zero", L"0");
    }
    for (size_t i = 0; i < a.minBuffers.size(); ++i) {
        const RateAnswer& rate = a.minBuffers[i];
        if (!rate.minBuffer.Covers(offsetof(MinAsioBufferSizeRequest, MinBufferSize), 4)) {
            continue;
        }
        // With a current buffer of 256 samples, a minimum of 512 is a finding at the current rate
        // (entry 0) but not at another rate. A current size that is zero or did not come is left
        // out of the comparison.
        const uint32_t minimum = rate.minBuffer.Word(offsetof(MinAsioBufferSizeRequest, MinBufferSize));
        const std::wstring where = NumberText(rate.rate) + L" Hz";
        if (minimum == 0) {
            f.Add(L"IoctlGetMinAsioBufferSize", L"minimum buffer size", L"non-zero", L"0", where);
        } else if (i == 0 && bufferCame && a.Buffer() != 0 && minimum > a.Buffer()) {
            // The device's buffer size holds for the current rate only.
            f.Add(L"IoctlGetMinAsioBufferSize", L"minimum buffer size",
                  L"at most the current buffer size " + NumberText(a.Buffer()),
                  NumberText(minimum), where);
        }
    }
    return f.Result(L"settings");
}

bool KnownSampleFormat(uint32_t code) {
    // A format added here must also be added to the expected text in CheckChannels, which spells
    // the codes out.
    return code == MOVRA_FORMAT_INT32 || code == MOVRA_FORMAT_INT32_ALT ||
           code == MOVRA_FORMAT_FLOAT32 || code == MOVRA_FORMAT_DSD_MSB;
}

CheckResult CheckChannels(const Answers& a) {
    if (!a.channelList.Ok()) {
        return Skipped(L"channels", L"not judged: IoctlAsioQueryChannels did not answer");
    }
    Findings f;
    const size_t counts[2] = {offsetof(AsioChannelList, InputCount),
                              offsetof(AsioChannelList, OutputCount)};
    // A count that is too large does not end the check; the channels read from the first 256
    // entries are still judged below.
    for (int i = 0; i < 2; ++i) {
        if (a.channelList.Covers(counts[i], 4) && a.channelList.Word(counts[i]) > kMovraMaxChannels) {
            f.Add(L"IoctlAsioQueryChannels", i == 0 ? L"input count" : L"output count",
                  L"at most 256", NumberText(a.channelList.Word(counts[i])));
        }
    }
    for (const ChannelAnswer& channel : a.channels) {
        const std::wstring where = Where(channel.inputList, channel.listIndex);
        const Answer& info = channel.info;
        // All 16 bytes are compared, which works because the two 64-bit fields leave no padding.
        // The values differ for each channel, so they go in as the example and the channels still
        // share one line.
        if (info.Covers(0, sizeof(AsioChannelDescriptor)) &&
            memcmp(info.data.data(), &channel.descriptor, sizeof(channel.descriptor)) != 0) {
            AsioChannelDescriptor got;
            memcpy(&got, info.data.data(), sizeof(got));
            f.Add(L"IoctlAsioGetChannelInfo", L"descriptor", L"the one of its list entry",
                  L"another", where,
                  Hex(got.First) + L":" + Hex(got.Second) + L" for " +
                      Hex(channel.descriptor.First) + L":" + Hex(channel.descriptor.Second));
        }
        // Stricter than SetUp for outputs: here the direction has to be exactly 2, while SetUp
        // takes anything other than 1 for an output.
        const uint32_t direction = channel.inputList ? kMovraDirectionInput : kMovraDirectionOutput;
        if (info.Covers(offsetof(AsioChannelProps, Direction), 4) &&
            info.Word(offsetof(AsioChannelProps, Direction)) != direction) {
            f.Add(L"IoctlAsioGetChannelInfo", L"direction",
                  NumberText(direction) + (channel.inputList ? L" (input)" : L" (output)"),
                  NumberText(info.Word(offsetof(AsioChannelProps, Direction))), where);
        }
        if (info.Covers(offsetof(AsioChannelProps, SampleFormat), 4) &&
            !KnownSampleFormat(info.Word(offsetof(AsioChannelProps, SampleFormat)))) {
            f.Add(L"IoctlAsioGetChannelInfo", L"sample format", L"1, 2, 3 or 10",
                  NumberText(info.Word(offsetof(AsioChannelProps, SampleFormat))), where);
        }
        const size_t nameAt = offsetof(AsioChannelProps, Name);
        // Judged only when all 84 bytes of the name came, as a missing end says nothing about the
        // terminator.
        if (info.Covers(nameAt, sizeof(uint16_t) * kMovraChannelNameChars)) {
            bool terminated = false;
            for (uint32_t c = 0; c < kMovraChannelNameChars && !terminated; ++c) {
                // Both bytes of a UTF-16 unit must be zero. A single zero byte is normal, since
                // plain Latin letters have a zero high byte.
                terminated = info.data[nameAt + 2 * c] == 0 && info.data[nameAt + 2 * c + 1] == 0;
            }
            if (!terminated) {
                f.Add(L"IoctlAsioGetChannelInfo", L"name", L"a terminator within 42 characters",
                      L"none", where);
            }
        }
        const Answer& id = channel.idString;
        if (id.Ok() && id.bytes == id.data.size() &&
            memchr(id.data.data(), 0, id.data.size()) == NULL) {
            f.Add(L"IoctlGetChannelIdString", L"channel ID string",
                  L"a terminator within 256 bytes", L"none", where);
        }
    }
    return f.Result(L"channels");
}

CheckResult CheckLatencies(const Answers& a) {
    if (!a.latencies.Ok()) {
        return Skipped(L"latencies", L"not judged: IoctlAsioQueryLatencies did not answer");
    }
    // With a rate of 0 the limit below would turn every latency into a finding.
    if (a.Rate() == 0) {
        return Skipped(L"latencies", L"not judged: no current sample rate came");
    }
    Findings f;
    const wchar_t* names[2] = {L"input latency", L"output latency"};
    for (int i = 0; i < 2; ++i) {
        // Offsets 0 and 4 are the input and output latency. At 48000 Hz a latency of 47999 samples
        // passes and 48000 does not.
        if (a.latencies.Covers(4 * i, 4) && a.latencies.Word(4 * i) >= a.Rate()) {
            f.Add(L"IoctlAsioQueryLatencies", names[i],
                  L"below " + NumberText(a.Rate()) + L" samples (1 s at " + NumberText(a.Rate()) +
                      L" Hz)",
                  NumberText(a.latencies.Word(4 * i)));
        }
    }
    return f.Result(L"latencies");
}

// These statuses say that somebody else has the device, which is no fault of it; SetUp turns them
// into a skipped check.
bool HostHolds(ZSTATUS status) {
    return status == ZSTATUS_IN_USE || status == ZSTATUS_ASIO_IN_USE ||
           status == ZSTATUS_SOUND_DEVICE_IN_USE;
}

// The device's side of a stream, as the driver sets it up: the instance and the
// shared objects registered, every channel acquired and attached, enabled for a
// while with every switch counted, and everything undone again.
class ShortStream {
public:
    ShortStream(MovraAsioInterface& device, const Answers& answers, uint32_t instance)
        : mDevice(device), mAnswers(answers), mInstance(instance), mState(NULL) {}

    // The channels are released before their memory is freed, because the driver was given
    // pointers into it. mAcquired also holds channels whose attach failed, so those are released
    // too. The event members are destroyed only after this body has run.
    ~ShortStream() {
        for (const AsioChannelDescriptor& descriptor : mAcquired) {
            mDevice.IoctlAsioReleaseChannel(descriptor);
        }
        for (void* buffer : mBuffers) {
            VirtualFree(buffer, 0, MEM_RELEASE);
        }
        if (mState != NULL) {
            VirtualFree(mState, 0, MEM_RELEASE);
        }
    }

    CheckResult Run(DWORD streamMs);

private:
    struct Attached {
        bool isInput;
        // Counted per direction in SetUp, using the direction the channel's info reports.
        uint32_t index;
        // Owned by mBuffers; the second half starts mHalfBytes further on.
        uint8_t* half0;
    };

    // True when at least one channel is attached. On false, a filled skip means that the
    // surroundings prevented the stream, and a finding in f means that the device refused a step.
    // When neither is there, no channel had usable info.
    bool SetUp(Findings& f, std::wstring* skip);
    void Stream(Findings& f, DWORD streamMs);

    static const uint8_t kUntouched = 0xA5;

    MovraAsioInterface& mDevice;
    // Held by reference, so the answers must outlive the stream.
    const Answers& mAnswers;
    uint32_t mInstance;
    SharedDoubleBufferState* mState;
    WnAutoResetEvent mSwitch;
    WnAutoResetEvent mReset;
    WnAutoResetEvent mLatency;
    std::vector<AsioChannelDescriptor> mAcquired;
    std::vector<void*> mBuffers;
    std::vector<Attached> mAttached;
    uint32_t mHalfBytes = 0;
    uint32_t mBufferSize = 0;
};

bool ShortStream::SetUp(Findings& f, std::wstring* skip) {
    mBufferSize = mAnswers.Buffer();
    const bool dsd = mAnswers.Dsd();
    // A DSD sample is one bit and a PCM sample 32 bits: 512 samples take 64 bytes per half in DSD
    // and 2048 in PCM. The bits per sample given to IoctlAsioAttachDoubleBuffer must match this
    // choice.
    mHalfBytes = dsd ? mBufferSize / 8 : mBufferSize * 4;
    mState = static_cast<SharedDoubleBufferState*>(
        VirtualAlloc(NULL, sizeof(SharedDoubleBufferState), MEM_COMMIT | MEM_RESERVE,
                     PAGE_READWRITE));
    if (mState == NULL || mSwitch.Create() != ERROR_SUCCESS || mReset.Create() != ERROR_SUCCESS ||
        mLatency.Create() != ERROR_SUCCESS) {
        *skip = L"not streamed: no memory or events for the shared objects";
        return false;
    }
    // The number the device answers to, which is the configured one unless the
    // first interface was taken.
    const uint32_t instance =
        mAnswers.instanceNumber.Covers(0, 4) ? mAnswers.instanceNumber.Word(0) : mInstance;
    ZSTATUS status = mDevice.IoctlAsioRegisterInstance(instance);
    if (status != ZSTATUS_SUCCESS) {
        f.Add(L"IoctlAsioRegisterInstance", L"status", L"success", StatusText(status));
        return false;
    }
    status = mDevice.IoctlAsioRegisterSharedObjects(mState, mSwitch.GetHandle(), mReset.GetHandle(),
                                                    mLatency.GetHandle());
    if (status != ZSTATUS_SUCCESS) {
        f.Add(L"IoctlAsioRegisterSharedObjects", L"status", L"success", StatusText(status));
        return false;
    }
    uint32_t counts[2] = {0, 0};
    for (const ChannelAnswer& channel : mAnswers.channels) {
        if (!channel.info.Ok()) {
            continue;
        }
        AsioChannelProps props;
        // The buffer has the full length of the layout even after a short answer, so this copy
        // stays inside it.
        memcpy(&props, channel.info.data.data(), sizeof(props));
        const bool isInput = props.Direction == kMovraDirectionInput;
        const uint32_t index = counts[isInput ? 0 : 1]++;
        const std::wstring where = Where(isInput, index);
        status = mDevice.IoctlAsioAcquireChannel(props.Descriptor);
        // A busy device ends the whole setup, and the destructor releases the channels acquired so
        // far. Any other failure is a finding and the loop goes on, so one line can name every
        // channel that was refused.
        if (HostHolds(status)) {
            *skip = L"not streamed: a host is using the device (IoctlAsioAcquireChannel answered " +
                    StatusText(status) + L")";
            return false;
        }
        if (status != ZSTATUS_SUCCESS) {
            f.Add(L"IoctlAsioAcquireChannel", L"status", L"success", StatusText(status), where);
            continue;
        }
        // Recorded before anything else can fail, so that the channel is released on every way
        // out.
        mAcquired.push_back(props.Descriptor);
        // Both halves lie in one block, because the attach request carries only the address of
        // half 0 and the other must follow directly.
        uint8_t* half0 = static_cast<uint8_t*>(
            VirtualAlloc(NULL, 2 * mHalfBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        if (half0 == NULL) {
            *skip = L"not streamed: no memory for the channels' buffers";
            return false;
        }
        // Recorded before the attach, so the block is freed whether or not that succeeds.
        mBuffers.push_back(half0);
        // Inputs start with a pattern the device must overwrite; outputs play silence.
        memset(half0, isInput ? kUntouched : (dsd ? 0x69 : 0), 2 * mHalfBytes);
        status = mDevice.IoctlAsioAttachDoubleBuffer(props.Descriptor, mHalfBytes, dsd ? 1 : 32,
                                                     half0);
        if (status != ZSTATUS_SUCCESS) {
            f.Add(L"IoctlAsioAttachDoubleBuffer", L"status", L"success", StatusText(status), where);
            // The channel stays out of mAttached, so Stream does not expect the device to write to
            // its buffer.
            continue;
        }
        const Attached attached = {isInput, index, half0};
        mAttached.push_back(attached);
    }
    return !mAttached.empty();
}

// Enables the channels, waits for the device's switch event until streamMs has passed or the
// device falls silent, and disables them again. Only then does it judge how many switches came,
// whether the halves alternated and whether the inputs were written.
void ShortStream::Stream(Findings& f, DWORD streamMs) {
    // 512 samples at 48000 Hz give about 10.67 ms. RunDeviceCheck streams only after the settings
    // check passed, which rules out a rate or buffer size of 0 here.
    const double periodMs = 1000.0 * mBufferSize / mAnswers.Rate();
    // Cleared before the channels are enabled, since afterwards the device may write to this
    // memory at any moment.
    mState->BufferIndex = 0;
    mState->SwitchCount = 0;
    const ZSTATUS status = mDevice.IoctlAsioEnableChannels(mBufferSize);
    if (status != ZSTATUS_SUCCESS) {
        f.Add(L"IoctlAsioEnableChannels", L"status", L"success", StatusText(status));
        return;
    }
    // A host's streaming thread runs above normal work; so does this one, for the
    // stream's length.
    const HANDLE self = GetCurrentThread();
    const int priority = GetThreadPriority(self);
    SetThreadPriority(self, THREAD_PRIORITY_TIME_CRITICAL);
    LARGE_INTEGER frequency, start, now, previous;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    previous = start;
    // Ten periods plus half a second: 606 ms for a period of 10.67 ms. A wait that long without a
    // signal counts as silence and not as a late switch.
    const DWORD waitMs = static_cast<DWORD>(10 * periodMs) + 500;
    uint64_t switches = 0;
    uint64_t merged = 0; // switches whose signals a late wake found merged with its own
    uint64_t judged = 0; // wakes at the period after one at the period
    uint64_t repeated = 0;
    // No half has been seen yet, so the first wake is compared with nothing.
    int32_t lastHalf = -1;
    bool lastRegular = false;
    double elapsedMs = 0;
    bool silent = false;
    while (elapsedMs < streamMs) {
        if (mSwitch.Wait(waitMs) != WAIT_OBJECT_0) {
            silent = true;
            break;
        }
        // Read before the time is taken, so that a thread held up between the two
        // shows as late rather than as on time with a later index.
        const int32_t half = mState->BufferIndex & 1;
        QueryPerformanceCounter(&now);
        // A wake late by half a period or more may have read the index of the next
        // switch, and the wake after it then finds that switch's signal and the same
        // index again: only two wakes in a row at the period say that the device
        // wrote the same half twice, and even they not always, since nothing bounds
        // how long a thread waits for a core between its wake and its read.
        const double sincePrevious = 1000.0 * (now.QuadPart - previous.QuadPart) / frequency.QuadPart;
        // With a period of 10 ms, a wake between 5 and 15 ms after the previous one counts as on
        // time.
        const bool regular = sincePrevious > 0.5 * periodMs && sincePrevious < 1.5 * periodMs;
        if (lastHalf >= 0 && regular && lastRegular) {
            ++judged;
            if (half == lastHalf) {
                ++repeated;
            }
        }
        // A wake a whole period or more late found the device's later signals merged
        // into one: as many switches as the periods it missed, of the number the
        // index allows (odd when it did not alternate), and none it does not show.
        if (lastHalf >= 0 && sincePrevious >= 1.5 * periodMs) {
            // Take a period of 10 ms and a wake after 31 ms: rounding gives 3 periods, so 2
            // switches were missed. If the half changed, 2 fits and is added. If the half is the
            // same, the number missed must be odd, and 1 is added.
            const int64_t odd = half == lastHalf ? 1 : 0;
            int64_t lost = static_cast<int64_t>(sincePrevious / periodMs + 0.5) - 1;
            if ((lost & 1) != odd) {
                --lost;
            }
            merged += static_cast<uint64_t>(lost > odd ? lost : odd);
        }
        // These are updated on every wake, regular or not, so that the next interval is measured
        // from this one.
        lastRegular = regular;
        lastHalf = half;
        previous = now;
        ++switches;
        // Counts the switch as completed in the memory shared with the device. It goes up once per
        // wake, so signals merged into one wake count once here; the estimate in merged is kept
        // apart.
        InterlockedIncrement(reinterpret_cast<volatile LONG*>(&mState->SwitchCount));
        // Renewed only after a wake, so the loop ends at the first switch at or past streamMs.
        elapsedMs = 1000.0 * (now.QuadPart - start.QuadPart) / frequency.QuadPart;
    }
    // Reached after a normal end and after silence alike, so the thread gets its priority back and
    // the channels are disabled in both cases.
    SetThreadPriority(self, priority);
    const ZSTATUS disabled = mDevice.IoctlAsioDisableChannels();
    if (disabled != ZSTATUS_SUCCESS) {
        f.Add(L"IoctlAsioDisableChannels", L"status", L"success", StatusText(disabled));
    }

    wchar_t text[200];
    // After silence the full streamMs is used, because the stream should have lasted that long.
    // The time up to the last switch would make the few that came look like enough.
    const double seconds = (silent ? static_cast<double>(streamMs) : elapsedMs) / 1000.0;
    const double expected = seconds * 1000.0 / periodMs;
    const uint64_t came = switches + merged;
    // For 2 s at 10.67 ms, 187.5 switches are expected and 169 to 207 are accepted. The extra 1
    // keeps a single additional switch from failing a very short stream. Silence fails whatever
    // the count.
    if (silent || came < 0.9 * expected || came > 1.1 * expected + 1) {
        swprintf(text, 200,
                 L"stream: switches: expected %.0f in %.2f s (one each %.2f ms), got %llu%ls",
                 expected, seconds, periodMs, static_cast<unsigned long long>(came),
                 silent ? L" before they stopped" : L"");
        f.AddPlain(text);
    }
    // A device that does not alternate repeats the half at nearly every switch; a
    // few repeats in a thousand are what held-up wakes make of a sound one.
    if (repeated != 0 && repeated * 10 > judged) {
        swprintf(text, 200,
                 L"stream: buffer index: expected to alternate, got the same half twice in a "
                 L"row %llu times in %llu switches",
                 static_cast<unsigned long long>(repeated), static_cast<unsigned long long>(switches));
        f.AddPlain(text);
    }
    // With fewer than two switches the device may not have reached both halves yet, so an
    // untouched one would prove nothing.
    if (switches >= 2) {
        for (const Attached& channel : mAttached) {
            if (!channel.isInput) {
                continue;
            }
            for (int half = 0; half < 2; ++half) {
                const uint8_t* p = channel.half0 + half * mHalfBytes;
                // One byte that differs from the pattern is enough to show that the device wrote
                // to this half. The search stops there, so a working channel costs little time.
                bool untouched = true;
                for (uint32_t i = 0; i < mHalfBytes && untouched; ++i) {
                    untouched = p[i] == kUntouched;
                }
                if (untouched) {
                    f.Add(L"stream", L"input buffer", L"written by the device",
                          L"half " + NumberText(half) + L" untouched",
                          Where(true, channel.index));
                }
            }
        }
    }
}

CheckResult ShortStream::Run(DWORD streamMs) {
    if (mAnswers.channels.empty()) {
        return Skipped(L"stream", L"not streamed: the device has no channels");
    }
    Findings f;
    std::wstring skip;
    const bool ready = SetUp(f, &skip);
    // A reason to skip outranks any findings made before it, and those are not reported.
    if (!skip.empty()) {
        return Skipped(L"stream", skip);
    }
    if (ready) {
        Stream(f, streamMs);
    }
    CheckResult result = f.Result(L"stream");
    // SetUp gave neither a reason nor a finding, which happens only when no channel's info could
    // be used. Without this, a stream that never ran would be shown as passed.
    if (!ready && result.outcome == CheckOutcome::Passed) {
        return Skipped(L"stream", L"not streamed: no channel's info came");
    }
    return result;
}

} // namespace

bool DeviceCheckReport::Passed() const {
    // An absent device has no results, and the loop below would let it pass.
    if (!present) {
        return false;
    }
    for (const CheckResult& result : results) {
        if (result.outcome == CheckOutcome::Failed) {
            return false;
        }
    }
    return true;
}

std::wstring CheckReportText(const DeviceCheckReport& report) {
    if (!report.present) {
        return L"no device: " + report.absentReason + L"\n";
    }
    std::wstring text;
    for (const CheckResult& result : report.results) {
        // Each check is one line with its name and outcome, followed by its findings or its reason
        // for skipping, indented by two spaces.
        text += result.name + L": " +
                (result.outcome == CheckOutcome::Passed   ? L"passed"
                 : result.outcome == CheckOutcome::Failed ? L"FAILED"
                                                          : L"skipped") +
                L"\n";
        for (const std::wstring& line : result.lines) {
            text += L"  " + line + L"\n";
        }
    }
    return text;
}

DeviceCheckReport RunDeviceCheck(const GUID& asioInterfaceClass, uint32_t asioInstanceNumber,
                                 const CheckOptions& options) {
    DeviceCheckReport report;
    MovraAsioInterface device;
    // On failure absentReason holds the text for the report, and nothing is asked of the device.
    report.present = OpenInstance(device, asioInterfaceClass, asioInstanceNumber,
                                  &report.absentReason) == ZSTATUS_SUCCESS;
    if (!report.present) {
        return report;
    }
    const Answers answers = AskEverything(device);
    report.results.push_back(CheckIdentity(answers, asioInstanceNumber));
    report.results.push_back(CheckCatalogue(answers));
    report.results.push_back(CheckSettings(answers));
    report.results.push_back(CheckChannels(answers));
    report.results.push_back(CheckLatencies(answers));
    // A stream set up from answers already found wrong would only repeat their
    // finding: the period comes from the rate and buffer size, the channels from
    // their descriptors.
    std::wstring unsure;
    for (const CheckResult& result : report.results) {
        // The names are compared as text with those the Check functions give their results, so
        // renaming one there would silently lift this condition. A skipped check blocks the stream
        // just like a failed one, while identity and latencies do not.
        if ((result.name == L"settings" || result.name == L"channels" ||
             result.name == L"catalogue") &&
            result.outcome != CheckOutcome::Passed) {
            unsure += (unsure.empty() ? L"" : L", ") + result.name;
        }
    }
    if (!unsure.empty()) {
        report.results.push_back(
            Skipped(L"stream", L"not streamed: the device's answers did not pass (" + unsure + L")"));
        return report;
    }
    // Declared after device and answers and so destroyed before them, which its destructor needs
    // in order to release the channels through the open device.
    ShortStream stream(device, answers, asioInstanceNumber);
    report.results.push_back(stream.Run(options.streamMs));
    return report;
}
