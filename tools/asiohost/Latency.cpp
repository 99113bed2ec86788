// The round trip from an output to an input, measured with impulses and set beside
// what the driver reports, which is what a workstation shifts each recording by.

#include "tools/asiohost/Commands.h"
#include "tools/asiohost/Plot.h"
#include "tools/asiohost/Session.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace {

// An impulse at half of full scale: exact in every integer type and no converter
// clips it.
const int32_t kImpulse = 1 << 30;
const DWORD kPollMs = 10;
// How far above the rest of its window an impulse must rise: 20 dB.
const double kStandOut = 10.0;

long RoundUp(long value, long step) {
    return (value + step - 1) / step * step;
}

// The first impulse leaves at the first switch the device plays; each of the next
// follows a period later. The capture is long enough for the first to come back
// from as far as the search reaches, and for every later one to come back after it.
struct Plan {
    long period = 0;   // samples between impulses
    long reach = 0;    // how long after it leaves the first impulse is looked for
    int64_t first = 0; // where the first impulse leaves, in the host's numbering
    int64_t length = 0;
};

Plan MakePlan(uint32_t rate, long buffer, long reported, long count) {
    Plan plan;
    // A tenth of a second lets what a real converter rings with die away, and a
    // period of several round trips keeps the windows of neighbours apart.
    plan.period = RoundUp(std::max<long>(rate / 10, 2 * reported + 2 * buffer), buffer);
    plan.reach = std::max<long>(rate / 2, 4 * (reported + buffer));
    plan.first = Session::kPreRollSwitches * static_cast<int64_t>(buffer);
    plan.length = plan.first + static_cast<int64_t>(count) * plan.period + plan.reach;
    return plan;
}

class ImpulseClient : public SessionClient {
public:
    ImpulseClient(const Plan& plan, const SessionChannel& input, const SessionChannel& output,
                  long buffer)
        : mPlan(plan), mInput(input), mOutput(output), mBuffer(buffer),
          mCapture(static_cast<size_t>(plan.length), 0.0f) {}

    void OnSwitch(long index, int64_t position) override {
        uint8_t* out = static_cast<uint8_t*>(mOutput.buffers[index]);
        const int bytes = mOutput.type->bytes;
        memset(out, 0, static_cast<size_t>(bytes) * mBuffer);
        // Impulses go out until the last one, after which there is only its echo.
        const int64_t last = mPlan.length - mPlan.reach;
        for (int64_t at = NextImpulse(position); at < position + mBuffer && at < last;
             at += mPlan.period) {
            StoreSample(*mOutput.type, kImpulse, out + (at - position) * bytes);
        }
        const uint8_t* in = static_cast<const uint8_t*>(mInput.buffers[index]);
        if (position >= Session::kPreRollSwitches * static_cast<int64_t>(mBuffer)) {
            const int64_t end = std::min<int64_t>(position + mBuffer, mPlan.length);
            for (int64_t at = position; at < end; ++at) {
                mCapture[static_cast<size_t>(at)] = static_cast<float>(
                    LoadSample(*mInput.type, in + (at - position) * mInput.type->bytes));
            }
        }
        mCaptured = position + mBuffer;
    }

    int64_t Captured() const { return mCaptured; }
    const std::vector<float>& Capture() const { return mCapture; }

private:
    int64_t NextImpulse(int64_t from) const {
        if (from <= mPlan.first) {
            return mPlan.first;
        }
        return mPlan.first + (from - mPlan.first + mPlan.period - 1) / mPlan.period * mPlan.period;
    }

    const Plan mPlan;
    const SessionChannel mInput;
    const SessionChannel mOutput;
    const long mBuffer;
    std::vector<float> mCapture;
    std::atomic<int64_t> mCaptured{0};
};

struct Found {
    std::vector<long> delays; // one per impulse that came back
    long lost = 0;            // impulses that did not
    double peak = 0.0;
    bool inverted = false;
};

size_t ArgMax(const std::vector<float>& x, int64_t from, int64_t to) {
    from = std::max<int64_t>(from, 0);
    to = std::min<int64_t>(to, static_cast<int64_t>(x.size()));
    size_t best = static_cast<size_t>(from);
    for (int64_t i = from; i < to; ++i) {
        if (fabsf(x[static_cast<size_t>(i)]) > fabsf(x[best])) {
            best = static_cast<size_t>(i);
        }
    }
    return best;
}

// An impulse that came back rises far above the rest of its window; a signal of the
// input's own (a tone, a ramp, noise) has a peak close to its level.
bool StandsOut(const std::vector<float>& x, size_t peak, int64_t from, int64_t to) {
    const int64_t kAround = 32; // what a converter's filter rings with
    from = std::max<int64_t>(from, 0);
    to = std::min<int64_t>(to, static_cast<int64_t>(x.size()));
    double sum = 0;
    long n = 0;
    for (int64_t i = from; i < to; ++i) {
        if (i < static_cast<int64_t>(peak) - kAround || i > static_cast<int64_t>(peak) + kAround) {
            sum += static_cast<double>(x[static_cast<size_t>(i)]) * x[static_cast<size_t>(i)];
            ++n;
        }
    }
    const double rms = n > 0 ? sqrt(sum / n) : 0.0;
    return fabsf(x[peak]) >= kStandOut * rms;
}

// The first impulse is the first sound after silence, wherever it lands; each later
// one is the strongest sample half a period either side of where the first one's
// delay puts it, and counts when it is as strong as half of the loudest and stands
// out of its window.
Found FindImpulses(const std::vector<float>& x, const Plan& plan, long count) {
    Found found;
    const size_t loudest = ArgMax(x, plan.first, static_cast<int64_t>(x.size()));
    found.peak = fabsf(x[loudest]);
    found.inverted = x[loudest] < 0;
    // Below -80 dBFS nothing came back that is told from noise.
    if (!(found.peak >= 1e-4)) {
        found.lost = count;
        return found;
    }
    const float threshold = static_cast<float>(found.peak / 2);
    int64_t start = -1;
    for (int64_t i = plan.first; i < plan.first + plan.reach; ++i) {
        if (fabsf(x[static_cast<size_t>(i)]) >= threshold) {
            start = i;
            break;
        }
    }
    if (start < 0) {
        found.lost = count;
        return found;
    }
    const int64_t firstAt =
        static_cast<int64_t>(ArgMax(x, start, start + std::max<long>(1, plan.period / 4)));
    const int64_t expected = firstAt - plan.first;
    for (long k = 0; k < count; ++k) {
        const int64_t sent = plan.first + static_cast<int64_t>(k) * plan.period;
        const int64_t center = sent + expected;
        const size_t at = ArgMax(x, center - plan.period / 2, center + plan.period / 2);
        if (fabsf(x[at]) >= threshold &&
            StandsOut(x, at, center - plan.period / 2, center + plan.period / 2)) {
            found.delays.push_back(static_cast<long>(static_cast<int64_t>(at) - sent));
        } else {
            ++found.lost;
        }
    }
    return found;
}

// The mean of the responses, lined up where the median says they came back.
std::vector<PlotPoint> ImpulseResponse(const std::vector<float>& x, const Plan& plan, long count,
                                       long median, long halfWidth) {
    std::vector<PlotPoint> points;
    for (long j = -halfWidth; j <= halfWidth; ++j) {
        double sum = 0;
        long n = 0;
        for (long k = 0; k < count; ++k) {
            const int64_t at = plan.first + static_cast<int64_t>(k) * plan.period + median + j;
            if (at >= 0 && at < static_cast<int64_t>(x.size())) {
                sum += x[static_cast<size_t>(at)];
                ++n;
            }
        }
        points.push_back({static_cast<double>(median + j), n > 0 ? sum / n : 0.0});
    }
    return points;
}

double Ms(long samples, uint32_t rate) {
    return 1000.0 * static_cast<double>(samples) / rate;
}

} // namespace

int RunLatency(const LatencyOptions& options) {
    SessionOptions setup;
    setup.driver = options.driver;
    setup.sampleRate = options.sampleRate;
    setup.bufferSize = options.bufferSize;
    setup.inputs.all = false;
    setup.inputs.channels = {options.input};
    setup.outputs.all = false;
    setup.outputs.channels = {options.output};

    std::string error;
    // Refused before a measurement that would then have nowhere to go.
    if (!options.plot.empty() && !PlotFileUsable(options.plot, &error)) {
        PrintError(error);
        return kExitFailure;
    }
    Session session;
    if (!session.Open(setup, &error)) {
        PrintError(error);
        return kExitFailure;
    }
    const uint32_t rate = session.Rate();
    const long buffer = session.BufferSize();
    const long reported = session.InputLatency() + session.OutputLatency();
    const Plan plan = MakePlan(rate, buffer, reported, options.count);
    const SessionChannel input = session.Channels()[0];
    const SessionChannel output = session.Channels()[1];
    printf("latency: driver \"%s\", %lu Hz, buffer %ld, output %ld \"%s\" to input %ld \"%s\"\n",
           session.DriverName().c_str(), static_cast<unsigned long>(rate), buffer, output.number,
           output.name.c_str(), input.number, input.name.c_str());
    printf("  reported: input %ld + output %ld = %ld samples (%.3f ms)\n", session.InputLatency(),
           session.OutputLatency(), reported, Ms(reported, rate));
    fflush(stdout);

    ImpulseClient client(plan, input, output, buffer);
    Session::InstallStopHandler();
    if (!session.Start(&client, &error)) {
        Session::RemoveStopHandler();
        PrintError(error);
        return kExitFailure;
    }
    // A device that stops delivering gets twice the time the capture needs and a few
    // seconds more.
    const DWORD limitMs = static_cast<DWORD>(2000.0 * plan.length / rate) + 5000;
    const DWORD begin = GetTickCount();
    std::string stopped;
    while (client.Captured() < plan.length) {
        Sleep(kPollMs);
        if (Session::StopRequested()) {
            stopped = "interrupted";
        } else if (session.ResetRequested()) {
            stopped = "the driver asked for a reset during the measurement";
        } else if (GetTickCount() - begin > limitMs) {
            stopped = "the device stopped delivering after " + std::to_string(session.Switches()) +
                      " switches";
        }
        if (!stopped.empty()) {
            break;
        }
    }
    const long missed = session.Missed();
    const long late = session.Late();
    session.Close();
    const DropOutTally dropOuts = session.DropOuts();
    Session::RemoveStopHandler();
    if (!stopped.empty()) {
        PrintError(stopped);
        return kExitFailure;
    }

    const Found found = FindImpulses(client.Capture(), plan, options.count);
    if (found.delays.empty()) {
        PrintError("no signal came back on input " + std::to_string(input.number) +
                   ": connect output " + std::to_string(output.number) + " to input " +
                   std::to_string(input.number));
        printf("result: FAILED (no signal came back)\n");
        return kExitFailure;
    }
    std::vector<long> sorted = found.delays;
    std::sort(sorted.begin(), sorted.end());
    const long median = sorted[sorted.size() / 2];
    printf("  measured: min %ld, median %ld, max %ld samples (%.3f ms median), %zu of %ld "
           "impulses back, peak %.3f%s\n",
           sorted.front(), median, sorted.back(), Ms(median, rate), found.delays.size(),
           options.count, found.peak, found.inverted ? ", polarity inverted" : "");
    printf("  difference: %ld samples (%.3f ms), measured median less reported\n",
           median - reported, Ms(median - reported, rate));
    if (missed > 0 || late > 0) {
        printf("  missed switches %ld, late switches %ld: an impulse across one may be off by "
               "whole buffers\n",
               missed, late);
    }
    printf("  %s\n", DropOutLine(dropOuts).c_str());
    // Why the run failed, for its result line.
    std::string failed;
    if (found.lost * 2 >= options.count) {
        printf("  only %zu of %ld impulses came back\n", found.delays.size(), options.count);
        failed = "only " + std::to_string(found.delays.size()) + " of " +
                 std::to_string(options.count) + " impulses came back";
    } else if (labs(median - reported) > options.tolerance) {
        failed = "the driver reports " + std::to_string(reported) + " samples, the round trip is " +
                 std::to_string(median) + ", more than " + std::to_string(options.tolerance) +
                 " apart (--tolerance)";
    }
    if (!options.plot.empty()) {
        const long away = labs(median - reported);
        const long halfWidth = std::min<long>(std::max<long>(32, away + 16), 4096);
        PlotRequest request;
        request.file = options.plot;
        request.title = "Impulse response, output " + std::to_string(output.number) + " to input " +
                        std::to_string(input.number) + ", " + std::to_string(rate) +
                        " Hz, buffer " + std::to_string(buffer);
        request.xLabel = "round trip (samples)";
        request.yLabel = "amplitude (full scale 1)";
        request.series.push_back(
            {"mean of " + std::to_string(found.delays.size()) + " impulses",
             ImpulseResponse(client.Capture(), plan, options.count, median, halfWidth)});
        request.markers.push_back(
            {"measured " + std::to_string(median), static_cast<double>(median)});
        request.markers.push_back(
            {"reported " + std::to_string(reported), static_cast<double>(reported)});
        std::string plotError;
        if (DrawPlot(request, options.gnuplot, &plotError)) {
            printf("  plot: %s\n", options.plot.c_str());
        } else {
            PrintError(plotError);
            if (failed.empty()) {
                failed = "no plot";
            }
        }
    }
    if (!failed.empty()) {
        printf("result: FAILED (%s)\n", failed.c_str());
        return kExitFailure;
    }
    printf("result: OK\n");
    return kExitOk;
}
