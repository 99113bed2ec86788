/*
 * Spoils the answers that a virtual bus gives to control requests, so that the code which sent
 * them meets failures, short answers, garbage and implausible fields. The constructor picks a few
 * request codes from the case's seed, Install hooks the object into the bus, and from then on Hook
 * passes each answer to Change, which leaves it alone or edits it in place. Every choice follows
 * from the seed, the request's code and how many answers that code has had, so a case can be
 * repeated even if requests of different codes interleave differently. The bus holds a plain
 * pointer to the mutator until the destructor takes the hook out.
 */
#include "tests/fuzz/AnswerMutator.h"

#include "libwn/WnStatusCodes.h"
#include "tests/fuzz/FuzzRandom.h"

#include <stdio.h>
#include <string.h>

namespace {

// Statuses a failing request may end with: the kernel driver's own codes, Win32
// errors and arbitrary values. Not the two that mean "still pending", with which no
// request completes.
DWORD FailureStatus(FuzzRandom& random) {
    static const DWORD kStatuses[] = {
        ZSTATUS_FAILED,
        ZSTATUS_BUSY,
        ZSTATUS_TIMEOUT,
        ZSTATUS_DEVICE_REMOVED,
        ZSTATUS_INVALID_PARAMETER,
        ZSTATUS_WRONG_DEVICE_STATE,
        ZSTATUS_NO_MORE_ITEMS,
        ZSTATUS_BUFFER_TOO_SMALL,
        ZSTATUS_IN_USE,
        ZSTATUS_SAMPLE_RATE_NOT_SUPPORTED,
        ZSTATUS_SOUND_DEVICE_IN_USE,
        ZSTATUS_INVALID_INDEX,
        ERROR_GEN_FAILURE,
        ERROR_ACCESS_DENIED,
        ERROR_INVALID_PARAMETER,
        ERROR_DEVICE_NOT_CONNECTED,
        ERROR_OPERATION_ABORTED,
        0xC0000001u,
        0xFFFFFFFFu,
        0x80000000u,
    };
    if (random.OneIn(4)) {
        DWORD status = random.U32();
        // Zero would mean success, so it is replaced along with the pending codes.
        if (status == 0 || status == ERROR_IO_PENDING || status == 0x103) {
            status = ZSTATUS_FAILED;
        }
        return status;
    }
    return random.Pick(kStatuses);
}

// Mostly values at which range checks and arithmetic tip over, plus some common sample rates;
// otherwise any 32-bit number. 4294967 times 1000 still fits in 32 bits, while 4294968 times 1000
// does not.
uint32_t ExtremeValue(FuzzRandom& random) {
    static const uint32_t kValues[] = {0,          1,          2,          7,          31,
                                       32,         33,         255,        256,        257,
                                       0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF, 44100,
                                       48000,      384000,     2822400,    4294967,    4294968};
    return random.OneIn(3) ? random.U32() : random.Pick(kValues);
}

// Does nothing if the field would reach past the end, so ChangeField can name offsets without
// checking the answer's size. In 8 bytes, offset 4 is written and offset 5 is not. memcpy also
// makes unaligned offsets possible.
void Put32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
    if (offset + 4 <= bytes.size()) {
        memcpy(bytes.data() + offset, &value, 4);
    }
}

void Put16(std::vector<uint8_t>& bytes, size_t offset, uint16_t value) {
    if (offset + 2 <= bytes.size()) {
        memcpy(bytes.data() + offset, &value, 2);
    }
}

// Fills from up to but not including to, cut off at the end of the answer, so callers may pass a
// range from the layout even when the answer is smaller.
void RandomBytes(FuzzRandom& random, std::vector<uint8_t>& bytes, size_t from, size_t to) {
    for (size_t i = from; i < to && i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(random.U32());
    }
}

// Edits that know the answer's layout: the fields where a driver has to be careful.
void ChangeField(FuzzRandom& random, DWORD code, std::vector<uint8_t>& bytes) {
    // One edit per answer, the rest staying as the bus filled it in, so that the damage gets past
    // checks which would reject plain garbage. Change has already brought the answer to its full
    // length.
    switch (code) {
    case MOVRA_IOCTL_GET_CHANNEL_ID_STRING:
        switch (random.Below(4)) {
        case 0: // unterminated: every byte is text
            for (uint8_t& b : bytes) {
                b = static_cast<uint8_t>('A' + random.Below(26));
            }
            break;
        case 1: // the longest string that still ends inside
            for (uint8_t& b : bytes) {
                // Bytes from 0x80 to 0xFF are never zero, so the string runs up to the terminator
                // set in the last byte. They are also outside ASCII, which tests the conversion of
                // the text.
                b = static_cast<uint8_t>(0x80 + random.Below(0x80));
            }
            if (!bytes.empty()) {
                bytes.back() = 0;
            }
            break;
        case 2:
            // An empty string; the bytes after the terminator stay as they were.
            if (!bytes.empty()) {
                bytes[0] = 0;
            }
            break;
        default:
            RandomBytes(random, bytes, 0, bytes.size());
            break;
        }
        return;
    case MOVRA_IOCTL_ASIO_QUERY_SETTINGS:
        switch (random.Below(6)) {
        case 0:
            // The count changes alone, so it may promise more or fewer rates than the table holds.
            Put32(bytes, offsetof(AsioSettings, PcmRateCount), ExtremeValue(random));
            break;
        case 1:
            Put32(bytes, offsetof(AsioSettings, DsdRateCount), ExtremeValue(random));
            break;
        case 2:
            Put32(bytes, offsetof(AsioSettings, CurrentSampleRate), ExtremeValue(random));
            break;
        case 3:
            Put32(bytes, offsetof(AsioSettings, CurrentBufferSize), ExtremeValue(random));
            break;
        case 4:
            Put32(bytes, offsetof(AsioSettings, StateFlags), random.U32());
            Put32(bytes, offsetof(AsioSettings, SupportedFormats), random.U32());
            break;
        default:
            // Both tables change in full while the counts stay, so the implausible rates fall
            // within the part that is read.
            for (size_t i = 0; i < kMovraMaxRates; ++i) {
                Put32(bytes, offsetof(AsioSettings, PcmRates) + 4 * i, ExtremeValue(random));
                Put32(bytes, offsetof(AsioSettings, DsdRates) + 4 * i, ExtremeValue(random));
            }
            break;
        }
        return;
    case MOVRA_IOCTL_ASIO_QUERY_CHANNELS:
        switch (random.Below(4)) {
        case 0:
            Put32(bytes, offsetof(AsioChannelList, InputCount), ExtremeValue(random));
            break;
        case 1:
            Put32(bytes, offsetof(AsioChannelList, OutputCount), ExtremeValue(random));
            break;
        case 2: // the same channel twice
            // Descriptors are 16 bytes each, and the copy needs room for two. It goes past Put32
            // and so has to check the size itself.
            if (bytes.size() >= offsetof(AsioChannelList, Inputs) + 32) {
                memcpy(bytes.data() + offsetof(AsioChannelList, Inputs) + 16,
                       bytes.data() + offsetof(AsioChannelList, Inputs), 16);
            }
            // A count of 2 to 4 makes sure that both copies are among the channels listed.
            Put32(bytes, offsetof(AsioChannelList, InputCount), 2 + random.Below(3));
            break;
        default:
            // Scrambles the first one to four input descriptors and leaves the counts alone.
            RandomBytes(random, bytes, offsetof(AsioChannelList, Inputs),
                        offsetof(AsioChannelList, Inputs) + 16 * (1 + random.Below(4)));
            break;
        }
        return;
    case MOVRA_IOCTL_ASIO_GET_CHANNEL_INFO:
        switch (random.Below(5)) {
        case 0: // a name without terminator
            for (size_t i = 0; i < kMovraChannelNameChars; ++i) {
                // Each unit is a small letter or a value from 0x80 to 0xFFFF, never zero, so
                // nothing inside the name ends it. The upper range includes surrogates without
                // their partner.
                Put16(bytes, offsetof(AsioChannelProps, Name) + 2 * i,
                      static_cast<uint16_t>(random.OneIn(2) ? 'a' + random.Below(26)
                                                            : 0x80 + random.Below(0xFF80)));
            }
            break;
        case 1:
            Put32(bytes, offsetof(AsioChannelProps, SampleFormat), ExtremeValue(random));
            break;
        case 2:
            Put32(bytes, offsetof(AsioChannelProps, Direction), ExtremeValue(random));
            break;
        case 3: // another descriptor than the one asked for
            RandomBytes(random, bytes, 0, 16);
            break;
        default:
            // A defined format rather than a random number, so it gets past a check for unknown
            // formats.
            Put32(bytes, offsetof(AsioChannelProps, SampleFormat), MOVRA_FORMAT_DSD_MSB);
            break;
        }
        return;
    case MOVRA_IOCTL_GET_DRIVER_INFO:
        if (random.OneIn(2)) {
            Put32(bytes, offsetof(DriverInfo, InterfaceMajorVersion), ExtremeValue(random));
        } else {
            Put32(bytes, offsetof(DriverInfo, InterfaceMinorVersion), ExtremeValue(random));
        }
        return;
    case MOVRA_IOCTL_GET_MIN_ASIO_BUFFER_SIZE:
        Put32(bytes, offsetof(MinAsioBufferSizeRequest, MinBufferSize), ExtremeValue(random));
        return;
    default: // single values and the latencies
        // Treats the answer as a row of 32-bit values and changes each with an even chance. One to
        // three bytes left over at the end stay untouched.
        for (size_t offset = 0; offset + 4 <= bytes.size(); offset += 4) {
            if (random.OneIn(2)) {
                Put32(bytes, offset, ExtremeValue(random));
            }
        }
        return;
    }
}

// Gives the name used in the log. A code missing here still works and is logged as "unknown", so a
// new entry in Catalogue belongs here too.
const char* CodeName(DWORD code) {
    switch (code) {
// # turns the argument into text before it is expanded, which yields the macro's name and not its
// value. Adding 12 skips "MOVRA_IOCTL_", leaving for example ASIO_SET_FORMAT.
#define MOVRA_FUZZ_CODE_NAME(c)                                                                    \
    case c:                                                                                        \
        return #c + 12;
        MOVRA_FUZZ_CODE_NAME(MOVRA_IOCTL_GET_DRIVER_INFO)
        MOVRA_FUZZ_CODE_NAME(MOVRA_IOCTL_GET_CHANNEL_ID_STRING)
        MOVRA_FUZZ_CODE_NAME(MOVRA_IOCTL_GET_MIN_ASIO_BUFFER_SIZE)
        MOVRA_FUZZ_CODE_NAME(MOVRA_IOCTL_GET_ASIO_BUFFER_SIZE)
        MOVRA_FUZZ_CODE_NAME(MOVRA_IOCTL_ASIO_REGISTER_INSTANCE)
        MOVRA_FUZZ_CODE_NAME(MOVRA_IOCTL_ASIO_QUERY_SETTINGS)
        MOVRA_FUZZ_CODE_NAME(MOVRA_IOCTL_ASIO_QUERY_CHANNELS)
        MOVRA_FUZZ_CODE_NAME(MOVRA_IOCTL_ASIO_GET_CHANNEL_INFO)
        MOVRA_FUZZ_CODE_NAME(MOVRA_IOCTL_ASIO_QUERY_LATENCIES)
        MOVRA_FUZZ_CODE_NAME(MOVRA_IOCTL_ASIO_SET_SAMPLE_RATE)
        MOVRA_FUZZ_CODE_NAME(MOVRA_IOCTL_ASIO_SET_FORMAT)
        MOVRA_FUZZ_CODE_NAME(MOVRA_IOCTL_ASIO_GET_INSTANCE_NUM)
        MOVRA_FUZZ_CODE_NAME(MOVRA_IOCTL_ASIO_ACQUIRE_CHANNEL)
        MOVRA_FUZZ_CODE_NAME(MOVRA_IOCTL_ASIO_RELEASE_CHANNEL)
        MOVRA_FUZZ_CODE_NAME(MOVRA_IOCTL_ASIO_REGISTER_SHARED_OBJECTS)
        MOVRA_FUZZ_CODE_NAME(MOVRA_IOCTL_ASIO_ATTACH_DOUBLE_BUFFER)
        MOVRA_FUZZ_CODE_NAME(MOVRA_IOCTL_ASIO_ENABLE_CHANNELS)
        MOVRA_FUZZ_CODE_NAME(MOVRA_IOCTL_ASIO_DISABLE_CHANNELS)
        MOVRA_FUZZ_CODE_NAME(MOVRA_IOCTL_ASIO_GET_THREAD_PRIO)
        MOVRA_FUZZ_CODE_NAME(MOVRA_IOCTL_ASIO_SET_THREAD_PRIO)
#undef MOVRA_FUZZ_CODE_NAME
    }
    return "unknown";
}

} // namespace

// The order is part of what a seed means: the constructor indexes this list by the seed, so
// adding, removing or moving an entry changes what earlier seeds reproduce.
const std::vector<DWORD>& AnswerMutator::Catalogue() {
    static const std::vector<DWORD> codes = {
        MOVRA_IOCTL_GET_DRIVER_INFO,
        MOVRA_IOCTL_GET_CHANNEL_ID_STRING,
        MOVRA_IOCTL_GET_MIN_ASIO_BUFFER_SIZE,
        MOVRA_IOCTL_GET_ASIO_BUFFER_SIZE,
        MOVRA_IOCTL_ASIO_REGISTER_INSTANCE,
        MOVRA_IOCTL_ASIO_QUERY_SETTINGS,
        MOVRA_IOCTL_ASIO_QUERY_CHANNELS,
        MOVRA_IOCTL_ASIO_GET_CHANNEL_INFO,
        MOVRA_IOCTL_ASIO_QUERY_LATENCIES,
        MOVRA_IOCTL_ASIO_SET_SAMPLE_RATE,
        MOVRA_IOCTL_ASIO_SET_FORMAT,
        MOVRA_IOCTL_ASIO_GET_INSTANCE_NUM,
        MOVRA_IOCTL_ASIO_ACQUIRE_CHANNEL,
        MOVRA_IOCTL_ASIO_RELEASE_CHANNEL,
        MOVRA_IOCTL_ASIO_REGISTER_SHARED_OBJECTS,
        MOVRA_IOCTL_ASIO_ATTACH_DOUBLE_BUFFER,
        MOVRA_IOCTL_ASIO_ENABLE_CHANNELS,
        MOVRA_IOCTL_ASIO_DISABLE_CHANNELS,
        MOVRA_IOCTL_ASIO_GET_THREAD_PRIO,
        MOVRA_IOCTL_ASIO_SET_THREAD_PRIO,
    };
    return codes;
}

// With the 20 codes of the catalogue, seed 45 targets entry 5, MOVRA_IOCTL_ASIO_QUERY_SETTINGS,
// and seed 46 the one after it.
AnswerMutator::AnswerMutator(uint64_t caseSeed) : mSeed(caseSeed), mBus(NULL) {
    FuzzRandom random(MixSeed(caseSeed, 0x7A6E));
    const std::vector<DWORD>& codes = Catalogue();
    // The case's number picks one target in turn, so a run reaches every code evenly.
    mTargets.push_back(codes[caseSeed % codes.size()]);
    // Up to two more targets, so that faults in different requests can combine. A repeated code
    // does no harm, since Change only asks whether a code is in the list.
    for (uint32_t extra = random.Below(3); extra > 0; --extra) {
        mTargets.push_back(codes[random.Below(static_cast<uint32_t>(codes.size()))]);
    }
}

// The bus would otherwise go on calling into a destroyed object. It must therefore outlive the
// mutator.
AnswerMutator::~AnswerMutator() {
    if (mBus != NULL) {
        mBus->SetAnswerHook(0, NULL, NULL);
    }
}

// The bus gets this object's address, so the mutator must not be moved or copied elsewhere while
// installed. Only the latest bus is remembered for the destructor, so one mutator serves one bus.
void AnswerMutator::Install(vdev::VirtualBus& bus) {
    mBus = &bus;
    bus.SetAnswerHook(0, &AnswerMutator::Hook, this);
}

// A static function, because the bus takes a plain function pointer; context is the object given
// to Install.
void AnswerMutator::Hook(void* context, vdev::RequestAnswer* answer) {
    static_cast<AnswerMutator*>(context)->Change(answer);
}

void AnswerMutator::Change(vdev::RequestAnswer* answer) {
    // Counts every answer, including those left alone, so the number depends only on the requests
    // made and not on earlier choices.
    const unsigned nth = mSeen[answer->code]++;
    // A fresh generator for each answer: what is drawn for one has no effect on the next, nor on
    // those of other codes.
    FuzzRandom random(MixSeed(MixSeed(mSeed, answer->code), nth));
    bool target = false;
    for (DWORD code : mTargets) {
        target = target || code == answer->code;
    }
    // A targeted code is changed three times in four, any other about once in 40. Some answers
    // have to stay intact, or the code under test would seldom get beyond its first requests.
    if (!(target ? random.Below(4) != 0 : random.OneIn(40))) {
        return;
    }
    std::vector<uint8_t>& bytes = answer->bytes;
    const size_t full = answer->outputLength;
    const char* what = "";
    // A request without output has only a status to change, so just the first two kinds apply.
    // This also keeps full above zero for the kinds below that draw a position from it. Of the
    // seven kinds, 5 and 6 both land in default, which gives field edits a double share.
    const uint32_t kind = random.Below(full == 0 ? 2 : 7);
    switch (kind) {
    case 0:
        what = "failed";
        answer->status = FailureStatus(random);
        // A failing request may still have written into the buffer.
        if (full != 0 && random.OneIn(3)) {
            // Any length from nothing to the full buffer.
            bytes.resize(random.Below(static_cast<uint32_t>(full) + 1));
            RandomBytes(random, bytes, 0, bytes.size());
        }
        break;
    case 1:
        what = "succeeded";
        // For a request without output this claims success whatever the bus had answered; with
        // output, the claim comes with random content.
        answer->status = 0;
        if (full != 0) {
            bytes.resize(full);
            RandomBytes(random, bytes, 0, full);
        }
        break;
    case 2:
        what = "short";
        answer->status = 0;
        // At most full - 1 bytes, so the answer is always too short, and at times empty, while the
        // status claims success.
        bytes.resize(random.Below(static_cast<uint32_t>(full)));
        break;
    case 3:
        what = "garbage";
        answer->status = 0;
        bytes.resize(full);
        RandomBytes(random, bytes, 0, full);
        break;
    case 4:
        what = "bit flips";
        // The status stays as it was, so a failed answer remains failed. The resize pads with
        // zeros and gives the flips below valid positions.
        if (bytes.size() != full) {
            bytes.resize(full);
        }
        // One to eight flips; two that hit the same bit cancel out.
        for (uint32_t flips = 1 + random.Below(8); flips > 0; --flips) {
            bytes[random.Below(static_cast<uint32_t>(full))] ^=
                static_cast<uint8_t>(1u << random.Below(8));
        }
        break;
    default:
        what = "field";
        answer->status = 0;
        // An answer that came back shorter is filled up with zeros, because Put32 and Put16 would
        // skip fields past its end.
        if (bytes.size() != full) {
            bytes.resize(full);
        }
        ChangeField(random, answer->code, bytes);
        break;
    }
    // Counts continue after the log is full, so the totals stay right in long runs.
    ++mChanged[answer->code];
    // Only the first 64 changes are written down, which bounds the memory used by a case with many
    // requests.
    if (mLog.size() < 64) {
        char line[96];
        snprintf(line, sizeof(line), "%s #%u: %s, status 0x%08lX, %u bytes", CodeName(answer->code),
                 nth + 1, what, static_cast<unsigned long>(answer->status),
                 static_cast<unsigned>(bytes.size()));
        mLog.push_back(line);
    }
}
