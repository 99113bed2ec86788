/*
 * Turns raw wake latencies into summary figures and into a text table for plotting. The formatter
 * writes a header with each side's figures, then has both sides binned on one set of logarithmic
 * edges and prints a row per bin. The edges come from the smallest and largest sample of the two
 * sides together, so rows compare directly.
 */
#include "bench/LatencyDistribution.h"

#include <math.h>
#include <stdio.h>

#include <algorithm>

// Takes its own copy because it sorts. Figures are actual samples, without interpolation: of 200
// sorted samples the median is index 100 and the p99 index 198. No samples leave all figures 0.
LatencyStats SummariseLatencies(std::vector<double> v) {
    LatencyStats s;
    if (v.empty()) {
        return s;
    }
    std::sort(v.begin(), v.end());
    s.samples = v.size();
    s.median = v[v.size() / 2];
    s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    s.max = v.back();
    return s;
}

namespace {

// Edges sit at whole steps of the exponent: with 40 bins per decade, step 0 is 1 and step 40 is
// 10.
double Edge(long step, int binsPerDecade) {
    return pow(10.0, static_cast<double>(step) / binsPerDecade);
}

// The bin of a sample; the log of a sample right on an edge may round either way, so
// the edges themselves decide.
size_t BinOf(const LatencyHistogram& h, double sample) {
    const size_t bins = h.edges.size() - 1;
    if (sample < h.edges[0]) {
        return 0;
    }
    // The first edge above the sample closes its bin, so the bin is one less. With edges 1, 10,
    // 100 a sample of 10 finds index 2 and lands in bin 1, which starts at 10.
    size_t k = static_cast<size_t>(std::upper_bound(h.edges.begin(), h.edges.end(), sample) -
                                   h.edges.begin()) -
               1;
    return std::min(k, bins - 1);
}

void Count(const LatencyHistogram& h, const std::vector<double>& samples,
           std::vector<size_t>* counts) {
    counts->assign(h.edges.size() - 1, 0);
    for (double sample : samples) {
        ++(*counts)[BinOf(h, sample)];
    }
}

double Percent(size_t count, size_t total) {
    // An empty side gives 0 instead of dividing by zero.
    return total > 0 ? 100.0 * count / total : 0;
}

std::string SideLine(const char* side, const std::vector<double>& samples) {
    const LatencyStats s = SummariseLatencies(samples);
    char line[160];
    snprintf(line, sizeof(line), "# %s n=%zu median=%.1f p99=%.1f max=%.1f\n", side, s.samples,
             s.median, s.p99, s.max);
    return line;
}

} // namespace

LatencyHistogram BinLatencies(const std::vector<double>& driver, const std::vector<double>& bare,
                              int binsPerDecade) {
    LatencyHistogram h;
    if ((driver.empty() && bare.empty()) || binsPerDecade <= 0) {
        return h;
    }
    double low = INFINITY, high = -INFINITY;
    for (const std::vector<double>* side : {&driver, &bare}) {
        for (double sample : *side) {
            low = std::min(low, sample);
            high = std::max(high, sample);
        }
    }
    low = std::max(low, kLatencyFloorUs);
    // If all samples lie below the floor, such as 0.2 and 0.5, low and high both become 1 and
    // there is still a range to bin.
    high = std::max(high, low);
    long first = static_cast<long>(floor(log10(low) * binsPerDecade));
    // Corrects a logarithm that rounded up, so that the lowest edge is not above low.
    while (Edge(first, binsPerDecade) > low) {
        --first;
    }
    // One past the bin of the largest sample, so that it lies below the top edge.
    long last = static_cast<long>(floor(log10(high) * binsPerDecade)) + 1;
    while (Edge(last, binsPerDecade) <= high) {
        ++last;
    }
    for (long step = first; step <= last; ++step) {
        h.edges.push_back(Edge(step, binsPerDecade));
    }
    Count(h, driver, &h.driver);
    Count(h, bare, &h.bare);
    return h;
}

std::string FormatLatencyData(const LatencyPlotInfo& info, const std::vector<double>& driver,
                              const std::vector<double>& bare, int binsPerDecade) {
    std::string text = "# wake latency from the device's signal to the host's callback (us)\n";
    text += "# arch " + info.arch + "\n";
    text += "# setup " + info.setup + "\n";
    text += "# buffer " + std::to_string(info.bufferSize) + "\n";
    text += "# rate " + std::to_string(info.sampleRate) + "\n";
    text += SideLine("driver", driver);
    text += SideLine("bare", bare);
    text += "# from_us to_us driver_percent bare_percent driver_count bare_count\n";
    const LatencyHistogram h = BinLatencies(driver, bare, binsPerDecade);
    // Written as k + 1 because edges is empty when there was nothing to bin, and size() - 1 would
    // wrap around.
    for (size_t k = 0; k + 1 < h.edges.size(); ++k) {
        char row[160];
        snprintf(row, sizeof(row), "%.6g %.6g %.4f %.4f %zu %zu\n", h.edges[k], h.edges[k + 1],
                 Percent(h.driver[k], driver.size()), Percent(h.bare[k], bare.size()), h.driver[k],
                 h.bare[k]);
        text += row;
    }
    return text;
}
