#pragma once

// One run of a driver for a command that moves samples of its own (latency, record,
// play): the driver opened, switched to a format and rate, buffers made for the
// chosen channels and started. The command's client fills the outputs and reads the
// inputs at every switch; the session counts what went wrong with the switches.

#include "tools/asiohost/ClockFit.h"
#include "tools/asiohost/Commands.h"
#include "tools/asiohost/DriverList.h"
#include "tools/asiohost/DropOuts.h"

#include <atomic>
#include <string>
#include <vector>

struct SessionOptions {
    std::wstring driver;
    bool dsd = false;
    double sampleRate = 0.0; // 0: keep the current rate
    long bufferSize = 0;     // 0: the driver's preferred size
    ChannelList inputs;      // all.false with no channels: none
    ChannelList outputs;
};

struct SessionChannel {
    bool input = false;
    long number = 0;
    std::string name;
    const SampleType* type = nullptr;
    void* buffers[2] = {nullptr, nullptr}; // the driver's halves, valid while started
};

class SessionClient {
public:
    virtual ~SessionClient() = default;
    // On the driver's thread, so no allocation and no waiting. position counts the
    // samples of the run in the host's numbering: switch number × buffer size. The
    // first kPreRollSwitches switches come before the device runs; their inputs hold
    // nothing recorded, and what they write leaves first.
    virtual void OnSwitch(long index, int64_t position) = 0;
};

class Session {
public:
    static const long kPreRollSwitches = 2;

    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Finds and opens the driver, sets format, rate and buffer size, and makes the
    // buffers of the chosen channels, whose outputs start silent. false with a
    // one-line reason in *error.
    bool Open(const SessionOptions& options, std::string* error);
    // Starts the stream; client->OnSwitch is called from then until Close.
    bool Start(SessionClient* client, std::string* error);
    // Stops the stream, keeps what the driver published of it, disposes of the
    // buffers and releases the driver.
    void Close();

    const std::string& DriverName() const { return mDriverName; }
    uint32_t Rate() const { return mRate; }
    long BufferSize() const { return mBufferSize; }
    // Inputs first, in the order asked for, then the outputs.
    const std::vector<SessionChannel>& Channels() const { return mChannels; }
    // Input plus output latency as the driver reports them once the buffers exist.
    long InputLatency() const { return mInputLatency; }
    long OutputLatency() const { return mOutputLatency; }
    IASIO* Driver() const { return mDriver.Get(); }

    // Read while running, from any thread.
    long Switches() const { return mSwitches; }
    // Switches the host did not get (a repeated index or a jump of the sample
    // position); after one the host's numbering and the device's part.
    long Missed() const { return mMissed; }
    // Switches that returned so late that the device's next period had begun: it may
    // have played the half before it was written. Told by the clock (the next switch
    // came at once), so a busy machine may count one that just made it.
    long Late() const { return mLate; }
    bool ResetRequested() const { return mResetRequested; }
    // The device's clock from the driver's timestamps; read once the stream stopped.
    const ClockFit& Clock() const { return mClockFit; }
    bool RateChanged() const { return mRateChanged; }
    // The driver's drop-outs beside the switches missed; complete once closed.
    DropOutTally DropOuts() const { return mDropOuts.Tally(mMissed); }

    // Ctrl-C since the last InstallStopHandler.
    static void InstallStopHandler();
    static void RemoveStopHandler();
    static bool StopRequested();

private:
    friend struct SessionCallbacks;
    void OnSwitch(long index, const ASIOTime* time);
    long OnMessage(long selector, long value);

    DriverEntry mEntry;
    DriverInstance mDriver;
    std::string mDriverName;
    uint32_t mRate = 0;
    long mBufferSize = 0;
    long mInputLatency = 0;
    long mOutputLatency = 0;
    std::vector<SessionChannel> mChannels;
    std::vector<ASIOBufferInfo> mInfos;
    ASIOCallbacks mCallbacks = {};
    SessionClient* mClient = nullptr;

    // The driver's thread only.
    long mRunSwitches = 0;
    long mLastIndex = -1;
    bool mHaveLastPosition = false;
    uint64_t mLastPosition = 0;

    std::atomic<long> mSwitches{0};
    std::atomic<long> mMissed{0};
    std::atomic<long> mLate{0};
    ClockFit mClockFit;
    int64_t mPeriodTicks = 0; // one buffer, in performance counter ticks
    int64_t mLastExit = 0;    // when the previous switch returned
    std::atomic<bool> mResetRequested{false};
    std::atomic<bool> mRateChanged{false};
    DropOutWatch mDropOuts;
};

// What the commands share with stream when they set a driver up. Each is false with
// a one-line reason in *error.
// Switches the driver to PCM or DSD (kAsioSetIoFormat, when it is not so already)
// and to sampleRate (0: keep), and reads the rate back into *rate.
bool SetFormatAndRate(DriverInstance& driver, bool dsd, double sampleRate, uint32_t* rate,
                      std::string* error);
// The buffer size asked for (0: the preferred one), checked against what the driver
// allows.
bool ChooseBufferSize(DriverInstance& driver, long asked, long* bufferSize, std::string* error);
// The channels of one direction that list names, each checked for range, repeats and
// a sample type of the format (DSD or PCM) asked for.
bool FindChannels(DriverInstance& driver, bool input, const ChannelList& list, long available,
                  bool dsd, std::vector<SessionChannel>* channels, std::string* error);
// The sample position of a switch: from its time info when that carries one, else
// asked of the driver. false when neither has it. *systemTime, when asked for, gets
// the switch's system time in nanoseconds from the same place (0 when none came).
bool SwitchPosition(IASIO* driver, const ASIOTime* time, uint64_t* position,
                    uint64_t* systemTime = nullptr);
std::string DriverFailure(const DriverInstance& driver, const char* call, ASIOError result);
