/*
 * Takes a driver from a name to a running stream and back, and accounts for each buffer switch on
 * the way. Open settles format, rate, buffer size and channels in that order, since each later
 * query depends on the earlier settings, then creates the buffers; Start hands over the client,
 * and Close undoes it all. The driver calls plain functions, which reach the session through one
 * global pointer. OnSwitch judges each switch by index, position and clock before it passes it to
 * the client. The counters are atomic, so another thread can poll them, as it can the stop flag
 * that the console handler sets.
 */
#include "tools/asiohost/Session.h"

#include <math.h>
#include <string.h>

#include <algorithm>

namespace {

std::string Number(long value) {
    return std::to_string(value);
}

std::atomic<bool> gStopRequested(false);

// Windows calls this on a thread of its own, so it does no more than set an atomic flag for the
// command's loop to poll. TRUE ends the search for a handler, which keeps Ctrl-C from ending the
// process before the driver is closed; FALSE leaves other events to the next handler.
BOOL WINAPI OnConsoleControl(DWORD type) {
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT) {
        gStopRequested = true;
        return TRUE;
    }
    return FALSE;
}

// The driver's callbacks carry no context: one session streams at a time.
Session* gSession = nullptr;

} // namespace

// Static members fit the driver's plain function pointers, and the struct is a friend so that they
// reach private members. None of them checks gSession, so it must be set for as long as the driver
// may call.
struct SessionCallbacks {
    static void __cdecl BufferSwitch(long index, ASIOBool) { gSession->OnSwitch(index, nullptr); }
    static ASIOTime* __cdecl BufferSwitchTimeInfo(ASIOTime* params, long index, ASIOBool) {
        gSession->OnSwitch(index, params);
        return params;
    }
    static void __cdecl SampleRateDidChange(ASIOSampleRate) { gSession->mRateChanged = true; }
    static long __cdecl AsioMessage(long selector, long value, void*, double*) {
        return gSession->OnMessage(selector, value);
    }
};

// Joins two 32-bit halves into 64 bits: hi 1 and lo 5 give 4294967301. *position is written even
// on failure, so callers must go by the return value.
bool SwitchPosition(IASIO* driver, const ASIOTime* time, uint64_t* position,
                    uint64_t* systemTime) {
    ASIOSamples samples = {0, 0};
    ASIOTimeStamp stamp = {0, 0};
    bool have = false;
    if (time != nullptr && (time->timeInfo.flags & kSamplePositionValid) != 0) {
        samples = time->timeInfo.samplePosition;
        // A valid position without a valid system time leaves the stamp at 0; the driver is not
        // asked for the time separately, as that would pair values from two sources.
        if ((time->timeInfo.flags & kSystemTimeValid) != 0) {
            stamp = time->timeInfo.systemTime;
        }
        have = true;
    } else {
        have = driver->getSamplePosition(&samples, &stamp) == ASE_OK;
    }
    *position = static_cast<uint64_t>(samples.hi) << 32 | samples.lo;
    if (systemTime != nullptr) {
        *systemTime = have ? static_cast<uint64_t>(stamp.hi) << 32 | stamp.lo : 0;
    }
    return have;
}

std::string DriverFailure(const DriverInstance& driver, const char* call, ASIOError result) {
    const std::string message = driver.ErrorText();
    return std::string(call) + " failed (" + AsioErrorName(result) + ")" +
           (message.empty() ? std::string() : ": " + message);
}

// The format comes before the rate because the driver answers canSampleRate for the format it is
// in. A refused rate leaves the new format in place; nothing is switched back here.
bool SetFormatAndRate(DriverInstance& driver, bool dsd, double sampleRate, uint32_t* rate,
                      std::string* error) {
    ASIOIoFormat format;
    memset(&format, 0, sizeof(format));
    format.FormatType = kASIOFormatInvalid;
    const bool reported = driver->future(kAsioGetIoFormat, &format) == ASE_SUCCESS;
    const ASIOIoFormatType wanted = dsd ? kASIODSDFormat : kASIOPCMFormat;
    // A driver that knows nothing of formats streams PCM.
    const ASIOIoFormatType current = reported ? format.FormatType : kASIOPCMFormat;
    // A driver that reports no format counts as PCM, so for PCM it gets no set call it might
    // refuse; for DSD it is asked and its refusal reported.
    if (current != wanted) {
        memset(&format, 0, sizeof(format));
        format.FormatType = wanted;
        const ASIOError result = driver->future(kAsioSetIoFormat, &format);
        if (result != ASE_SUCCESS) {
            *error =
                std::string(dsd ? "DSD" : "PCM") +
                " stream format refused by the driver (kAsioSetIoFormat: " + AsioErrorName(result) +
                ")";
            return false;
        }
    }

    if (sampleRate > 0) {
        // A refusal names the rates the driver takes in the format asked for.
        const std::string text = Number(lrint(sampleRate)) + " Hz";
        const std::string kind = dsd ? "DSD" : "PCM";
        // A lambda, so that the driver is queried for its rates only once one has been refused.
        const auto takes = [&]() {
            return "; in " + kind + " it takes " + RateListText(AcceptedRates(driver, dsd)) +
                   " (of the standard rates)";
        };
        ASIOError result = driver->canSampleRate(sampleRate);
        if (result != ASE_OK) {
            *error = "sample rate " + text + " refused by the driver (canSampleRate: " +
                     AsioErrorName(result) + ")" + takes();
            return false;
        }
        result = driver->setSampleRate(sampleRate);
        if (result != ASE_OK) {
            *error = "sample rate " + text + " refused by the driver in " + kind + ": " +
                     DriverFailure(driver, "setSampleRate", result) + takes();
            return false;
        }
    }
    // Read back even when it was just set, so that *rate is the driver's own figure, rounded to
    // whole hertz.
    ASIOSampleRate current_rate = 0;
    const ASIOError result = driver->getSampleRate(&current_rate);
    // Written as !(rate > 0) so that NaN is refused along with zero and negative rates.
    if (result != ASE_OK || !(current_rate > 0) || current_rate > 0xFFFFFFFFu) {
        *error = result != ASE_OK ? DriverFailure(driver, "getSampleRate", result)
                                  : "getSampleRate reports no usable rate";
        return false;
    }
    *rate = static_cast<uint32_t>(lrint(current_rate));
    return true;
}

bool ChooseBufferSize(DriverInstance& driver, long asked, long* bufferSize, std::string* error) {
    long minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    const ASIOError result = driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity);
    if (result != ASE_OK) {
        *error = DriverFailure(driver, "getBufferSize", result);
        return false;
    }
    const long size = asked > 0 ? asked : preferred;
    bool allowed = size >= minSize && size <= maxSize;
    // Granularity -1 means powers of two: 256 & 255 is 0 and passes, 384 & 383 is 256 and fails. A
    // positive one counts steps from the minimum: with minimum 64 and granularity 32, 160 passes
    // (96 % 32 is 0) and 100 fails (36 % 32 is 4). With 0 only the range counts.
    if (allowed && granularity == -1) {
        allowed = (size & (size - 1)) == 0;
    } else if (allowed && granularity > 0) {
        allowed = (size - minSize) % granularity == 0;
    }
    // Zero passes the power-of-two test and could lie in a range the driver reports from 0, so it
    // is refused here.
    if (!allowed || size <= 0) {
        *error = "buffer size " + Number(size) + " refused by the driver (min " + Number(minSize) +
                 ", max " + Number(maxSize) + ", preferred " + Number(preferred) +
                 ", granularity " + Number(granularity) + ")";
        return false;
    }
    *bufferSize = size;
    return true;
}

// Appends to *channels without clearing it, which lets Open call it for inputs and then outputs.
// On failure the channels found so far stay in it.
bool FindChannels(DriverInstance& driver, bool input, const ChannelList& list, long available,
                  bool dsd, std::vector<SessionChannel>* channels, std::string* error) {
    const char* direction = input ? "input" : "output";
    std::vector<long> numbers;
    if (list.all) {
        for (long n = 0; n < available; ++n) {
            numbers.push_back(n);
        }
    } else {
        numbers = list.channels;
    }
    for (size_t i = 0; i < numbers.size(); ++i) {
        const long n = numbers[i];
        if (n < 0 || n >= available) {
            *error = std::string(direction) + " channel " + Number(n) +
                     " out of range: the driver has " + Number(available) + " " + direction +
                     (available == 1 ? "" : "s") +
                     (available > 0 ? ", 0 to " + Number(available - 1) : std::string());
            return false;
        }
        // Looks only at the entries before this one: in 3, 5, 3 the repeat is found at the third.
        if (std::find(numbers.begin(), numbers.begin() + i, n) != numbers.begin() + i) {
            *error = std::string(direction) + " channel " + Number(n) + " given twice";
            return false;
        }
        ASIOChannelInfo info;
        memset(&info, 0, sizeof(info));
        // Channel and direction are the question getChannelInfo answers, so they are set after the
        // zeroing and before the call.
        info.channel = n;
        info.isInput = input ? ASIOTrue : ASIOFalse;
        const ASIOError result = driver->getChannelInfo(&info);
        if (result != ASE_OK) {
            *error = std::string(direction) + " channel " + Number(n) + ": " +
                     DriverFailure(driver, "getChannelInfo", result);
            return false;
        }
        SessionChannel channel;
        channel.input = input;
        channel.number = n;
        channel.name = Ascii(info.name, sizeof(info.name));
        channel.type = FindSampleType(info.type);
        if (channel.type == nullptr) {
            *error = std::string(direction) + " channel " + Number(n) + " has sample type " +
                     Number(static_cast<long>(info.type)) + ", which asiohost does not handle";
            return false;
        }
        if ((channel.type->kind == SampleType::Dsd) != dsd) {
            *error = std::string(direction) + " channel " + Number(n) + " has sample type " +
                     channel.type->name + ", not a " + (dsd ? "DSD" : "PCM") + " type";
            return false;
        }
        channels->push_back(channel);
    }
    return true;
}

Session::Session() = default;

Session::~Session() {
    Close();
}

// Once the driver is open, each failure goes through Close, so a false return leaves no buffers or
// driver behind.
bool Session::Open(const SessionOptions& options, std::string* error) {
    Close();
    // After Close, which may still take drop-out figures from the previous stream.
    mDropOuts.Clear();
    if (!FindDriver(options.driver, &mEntry)) {
        *error = UnknownDriverError(options.driver);
        return false;
    }
    if (!mDriver.Open(mEntry, error)) {
        return false;
    }
    char name[64] = {0};
    mDriver->getDriverName(name);
    mDriverName = Ascii(name, 32);
    long inputs = 0, outputs = 0;
    ASIOError result = ASE_OK;
    if (!SetFormatAndRate(mDriver, options.dsd, options.sampleRate, &mRate, error) ||
        !ChooseBufferSize(mDriver, options.bufferSize, &mBufferSize, error)) {
        Close();
        return false;
    }
    result = mDriver->getChannels(&inputs, &outputs);
    if (result != ASE_OK) {
        *error = DriverFailure(mDriver, "getChannels", result);
        Close();
        return false;
    }
    if (!FindChannels(mDriver, true, options.inputs, inputs, options.dsd, &mChannels, error) ||
        !FindChannels(mDriver, false, options.outputs, outputs, options.dsd, &mChannels, error)) {
        Close();
        return false;
    }
    if (mChannels.empty()) {
        *error = "no channels selected";
        Close();
        return false;
    }
    // mInfos runs parallel to mChannels: the loop after createBuffers matches them by index, so
    // neither may be reordered or filtered alone.
    for (const SessionChannel& channel : mChannels) {
        mInfos.push_back({channel.input ? ASIOTrue : ASIOFalse, channel.number, {NULL, NULL}});
    }
    mCallbacks.bufferSwitch = SessionCallbacks::BufferSwitch;
    mCallbacks.sampleRateDidChange = SessionCallbacks::SampleRateDidChange;
    mCallbacks.asioMessage = SessionCallbacks::AsioMessage;
    mCallbacks.bufferSwitchTimeInfo = SessionCallbacks::BufferSwitchTimeInfo;
    // Set before createBuffers because a driver may already send asioMessage from inside that
    // call.
    gSession = this;
    result = mDriver->createBuffers(mInfos.data(), static_cast<long>(mInfos.size()), mBufferSize,
                                    &mCallbacks);
    if (result != ASE_OK) {
        *error = "buffer size " + Number(mBufferSize) + " with " +
                 Number(static_cast<long>(mInfos.size())) +
                 " channels: " + DriverFailure(mDriver, "createBuffers", result);
        Close();
        return false;
    }
    // Recorded before the checks below, since Close goes by it when one of them fails.
    mDriver.SetBuffersCreated(true);
    mDropOuts.AfterCreateBuffers(mDriver.Get());
    for (size_t i = 0; i < mChannels.size(); ++i) {
        SessionChannel& channel = mChannels[i];
        if (mInfos[i].buffers[0] == NULL || mInfos[i].buffers[1] == NULL) {
            *error = "createBuffers returned no buffer for " + channel.name;
            Close();
            return false;
        }
        channel.buffers[0] = mInfos[i].buffers[0];
        channel.buffers[1] = mInfos[i].buffers[1];
        // Both halves are silenced so that nothing left in the memory is played before the client
        // first writes.
        if (!channel.input) {
            for (void* half : channel.buffers) {
                FillSignal(*channel.type, Signal::Silence, channel.number, 0, mBufferSize, mRate,
                           half);
            }
        }
    }
    result = mDriver->getLatencies(&mInputLatency, &mOutputLatency);
    if (result != ASE_OK) {
        *error = DriverFailure(mDriver, "getLatencies", result);
        Close();
        return false;
    }
    return true;
}

// All per-run state is set before the driver's start, since the first switches can arrive on its
// thread before that call returns. On failure the buffers stay until Close.
bool Session::Start(SessionClient* client, std::string* error) {
    mClient = client;
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    // Multiplied before dividing to keep precision: 10,000,000 ticks a second, 480 samples and
    // 48,000 Hz give 100,000 ticks. A period of 0 turns the lateness test off.
    mPeriodTicks = mRate > 0 ? frequency.QuadPart * mBufferSize / mRate : 0;
    mRunSwitches = 0;
    mLastIndex = -1;
    mHaveLastPosition = false;
    mClockFit.StartRun(mRate, mBufferSize);
    const ASIOError result = mDriver->start();
    if (result != ASE_OK) {
        *error = DriverFailure(mDriver, "start", result);
        mClient = nullptr;
        return false;
    }
    mDriver.SetStarted(true);
    return true;
}

// The order matters: the stream stops first, the drop-out figures are taken while the buffers
// still exist, and only then is the driver released. Open and the destructor call this too, also
// with no driver open.
void Session::Close() {
    mDriver.Stop();
    if (mDriver.Get() != nullptr && mDriver.BuffersCreated()) {
        mDropOuts.BeforeDisposeBuffers(mRate, mBufferSize);
    }
    mDriver.Close();
    mClient = nullptr;
    mChannels.clear();
    mInfos.clear();
    // Another session may have taken the pointer over since; its callbacks must keep it.
    if (gSession == this) {
        gSession = nullptr;
    }
}

long Session::OnMessage(long selector, long value) {
    switch (selector) {
    // Here value is the selector being asked about. The list has to match the cases below, or the
    // driver will not send a message that is handled, or will rely on one that is not.
    case kAsioSelectorSupported:
        return (value == kAsioResetRequest || value == kAsioEngineVersion ||
                value == kAsioSupportsTimeInfo || value == kAsioOverload)
                   ? 1
                   : 0;
    case kAsioEngineVersion:
        return 2;
    case kAsioOverload:
        mDropOuts.OnOverload();
        return 1;
    case kAsioResetRequest:
        // Never torn down here: the command's thread does it once this has returned.
        mResetRequested = true;
        return 1;
    case kAsioSupportsTimeInfo:
        return 1;
    default:
        return 0;
    }
}

// Reads the clock first and last, so that the gap between two switches leaves out the client's own
// work. The client is called after the counting, so it sees the counters with this switch's misses
// included.
void Session::OnSwitch(long index, const ASIOTime* time) {
    LARGE_INTEGER entry;
    QueryPerformanceCounter(&entry);
    // Such an index would reach past the two halves, so the client is not called and the run's
    // numbering does not advance.
    if (index != 0 && index != 1) {
        ++mMissed;
        return;
    }
    uint64_t position = 0;
    uint64_t systemTime = 0;
    const bool havePosition = SwitchPosition(mDriver.Get(), time, &position, &systemTime);
    // A repeated index or a step of the device's position beyond one buffer: the
    // device moved on without this host.
    long missed = 0;
    if (mRunSwitches > 0) {
        missed = index == mLastIndex ? 1 : 0;
        if (havePosition && mHaveLastPosition) {
            // The signed difference makes a position that went backwards negative, which counts as
            // no miss.
            const int64_t step = static_cast<int64_t>(position - mLastPosition);
            if (step > mBufferSize) {
                // With 256 samples a buffer, a step of 768 gives 767 / 256 = 2 missed. The larger
                // of the two findings is taken, not their sum, because a repeated index and a jump
                // tell of the same loss.
                missed = std::max(missed, static_cast<long>((step - 1) / mBufferSize));
            }
        }
        mMissed += missed;
    }
    if (havePosition && mRunSwitches >= kPreRollSwitches) {
        mClockFit.Add(position, systemTime, missed);
    }
    if (havePosition) {
        mLastPosition = position;
        mHaveLastPosition = true;
    }
    // A switch that follows the previous one's return at once was signalled while
    // that one still ran: it ran into the device's next period. The pre-roll
    // switches come back to back before the device runs and say nothing.
    if (mRunSwitches > kPreRollSwitches && (entry.QuadPart - mLastExit) * 4 < mPeriodTicks) {
        ++mLate;
    }
    if (mClient != nullptr) {
        // Counts switches received, so missed ones leave no gap in the numbering. The cast comes
        // first because long has 32 bits on Windows and the product could overflow in a long run.
        mClient->OnSwitch(index, static_cast<int64_t>(mRunSwitches) * mBufferSize);
    }
    LARGE_INTEGER exit;
    QueryPerformanceCounter(&exit);
    mLastExit = exit.QuadPart;
    mLastIndex = index;
    // Starts from 0 at each Start, while mSwitches goes on counting; both rise only after the
    // client has returned.
    ++mRunSwitches;
    ++mSwitches;
}

void Session::InstallStopHandler() {
    // Cleared before the handler goes in, so that a Ctrl-C right after it is not lost.
    gStopRequested = false;
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

// Leaves the flag as it is: StopRequested keeps its answer until the next InstallStopHandler.
void Session::RemoveStopHandler() {
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
}

bool Session::StopRequested() {
    return gStopRequested;
}
