// Wake-latency figures of a benchmark side: the table's median, p99 and max, and the
// distributions of driver and bare on one set of bins, as a data file for plotting.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

struct LatencyStats {
    double median = 0, p99 = 0, max = 0;
    size_t samples = 0;
};

LatencyStats SummariseLatencies(std::vector<double> latencies);

// Bins of equal width on a log scale, so that the tail, a hundred times the median,
// shows beside the body; both sides are counted on the same edges.
struct LatencyHistogram {
    std::vector<double> edges; // microseconds; bin k holds [edges[k], edges[k + 1])
    std::vector<size_t> driver, bare;
};

// Samples below kLatencyFloorUs are counted in the lowest bin: the log scale needs a
// lower end, and no wake under Wine comes that early.
const double kLatencyFloorUs = 1.0;

LatencyHistogram BinLatencies(const std::vector<double>& driver, const std::vector<double>& bare,
                              int binsPerDecade);

struct LatencyPlotInfo {
    std::string arch;  // x86 or x64
    std::string setup; // what streamed, such as "2 in / 2 out, idle machine"
    long bufferSize = 0;
    long sampleRate = 0;
};

// The data file of one comparison: '#' lines that name the run and each side's
// figures, then one row per bin: its edges, each side's share of its own switches in
// percent and each side's count.
std::string FormatLatencyData(const LatencyPlotInfo& info, const std::vector<double>& driver,
                              const std::vector<double>& bare, int binsPerDecade);
