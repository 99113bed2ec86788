/*
 * Checks how latency samples of two sides, driver and bare, are sorted into shared logarithmic
 * bins and written out as a text table. The histogram tests recount each side with a plain search
 * over the edges that BinLatencies returns. The table tests parse the text of FormatLatencyData
 * and hold its rows against a histogram made from the same samples. Both sides share one set of
 * edges, so their counts can be compared bin by bin.
 */
#include "bench/LatencyDistribution.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

struct BinCase {
    const char* name;
    std::vector<double> driver, bare;
};

// Every sample lies in the bin whose edges hold it, on either side, whatever range
// the other side covers.
const BinCase kBinCases[] = {
    {"OneSideSpansTheOther", {25, 30, 31, 33, 40}, {24, 900, 1500}},
    {"SamplesOnDecadeEdges", {10, 100, 1000}, {100, 100, 10}},
    {"BelowTheFloorInTheLowestBin", {0.0, 0.25, 5}, {kLatencyFloorUs, 7}},
    {"OneValueOnly", {42, 42, 42}, {42}},
    {"OneSideEmpty", {30, 60, 3000}, {}},
};

// A bin includes its lower edge and excludes its upper one, so a sample equal to an edge belongs
// to the bin above. Samples under the first edge fall into bin 0. A sample at or above the top
// edge gives edges.size(), which is no valid bin.
size_t Holding(const LatencyHistogram& h, double sample) {
    for (size_t k = 0; k + 1 < h.edges.size(); ++k) {
        if (sample < h.edges[k + 1]) {
            return k;
        }
    }
    return h.edges.size();
}

TEST(LatencyHistogram, CountsEachSampleOfEitherSideInTheBinThatHoldsIt) {
    for (const BinCase& c : kBinCases) {
        SCOPED_TRACE(c.name);
        const LatencyHistogram h = BinLatencies(c.driver, c.bare, 40);
        ASSERT_GE(h.edges.size(), 2u);
        ASSERT_EQ(h.driver.size(), h.edges.size() - 1);
        ASSERT_EQ(h.bare.size(), h.edges.size() - 1);
        for (size_t k = 0; k + 1 < h.edges.size(); ++k) {
            EXPECT_LT(h.edges[k], h.edges[k + 1]);
        }
        // Forty bins to the decade: neighbouring edges a factor 10^(1/40) apart.
        EXPECT_NEAR(h.edges[1] / h.edges[0], 1.0592537, 1e-6);
        for (const auto& side :
             {std::make_pair(&c.driver, &h.driver), std::make_pair(&c.bare, &h.bare)}) {
            std::vector<size_t> expected(h.edges.size() - 1, 0);
            for (double sample : *side.first) {
                // Samples under the floor are exempt: they are counted in the lowest bin though
                // they lie below its edge.
                if (sample >= kLatencyFloorUs) {
                    EXPECT_GE(sample, h.edges[0]);
                }
                const size_t k = Holding(h, sample);
                // This must stop the test, because the next line would otherwise write past the
                // end of the counts.
                ASSERT_LT(k, expected.size()) << sample << " above the top edge";
                ++expected[k];
            }
            EXPECT_EQ(*side.second, expected);
        }
    }
}

TEST(LatencyHistogram, NoSamplesGiveNoBins) {
    const LatencyHistogram h = BinLatencies({}, {}, 40);
    EXPECT_TRUE(h.edges.empty());
    EXPECT_TRUE(h.driver.empty());
    EXPECT_TRUE(h.bare.empty());
}

// A newline at the very end of the text adds no empty line, so the line counts below are exact.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

struct Row {
    double from, to, driverPercent, barePercent;
    size_t driverCount, bareCount;
};

TEST(LatencyData, NamesTheRunAndEachSideThenOneRowPerSharedBin) {
    const LatencyPlotInfo info = {"x64", "2 in / 2 out, idle machine", 256, 48000};
    // The samples are unsorted on purpose. Sorted they are 10, 20, 30, 400, and of the two middle
    // ones the upper, 30, is the median expected below; for the eight bare samples it is 15.
    const std::vector<double> driver = {30, 10, 20, 400};
    const std::vector<double> bare = {11, 12, 13, 14, 15, 16, 17, 18};
    const std::string text = FormatLatencyData(info, driver, bare, 20);
    const std::vector<std::string> lines = Lines(text);
    ASSERT_GT(lines.size(), 8u);
    EXPECT_EQ(lines[1], "# arch x64");
    EXPECT_EQ(lines[2], "# setup 2 in / 2 out, idle machine");
    EXPECT_EQ(lines[3], "# buffer 256");
    EXPECT_EQ(lines[4], "# rate 48000");
    EXPECT_EQ(lines[5], "# driver n=4 median=30.0 p99=400.0 max=400.0");
    EXPECT_EQ(lines[6], "# bare n=8 median=15.0 p99=18.0 max=18.0");
    EXPECT_EQ(lines[7], "# from_us to_us driver_percent bare_percent driver_count bare_count");

    const LatencyHistogram h = BinLatencies(driver, bare, 20);
    std::vector<Row> rows;
    for (size_t n = 8; n < lines.size(); ++n) {
        Row r;
        ASSERT_EQ(sscanf(lines[n].c_str(), "%lf %lf %lf %lf %zu %zu", &r.from, &r.to,
                         &r.driverPercent, &r.barePercent, &r.driverCount, &r.bareCount),
                  6)
            << lines[n];
        rows.push_back(r);
    }
    ASSERT_EQ(rows.size() + 1, h.edges.size());
    double driverSum = 0, bareSum = 0;
    for (size_t k = 0; k < rows.size(); ++k) {
        // The tolerance grows with the edge, as the printed text keeps only a limited number of
        // digits.
        EXPECT_NEAR(rows[k].from, h.edges[k], h.edges[k] * 1e-5);
        EXPECT_NEAR(rows[k].to, h.edges[k + 1], h.edges[k + 1] * 1e-5);
        if (k > 0) {
            // Exact equality holds here because both numbers come from printing the same edge.
            EXPECT_EQ(rows[k].from, rows[k - 1].to) << "bins leave a gap at row " << k;
        }
        EXPECT_EQ(rows[k].driverCount, h.driver[k]);
        EXPECT_EQ(rows[k].bareCount, h.bare[k]);
        // Percentages refer to the side's own total: one sample is 25 % of the four driver samples
        // but 12.5 % of the eight bare ones.
        EXPECT_NEAR(rows[k].driverPercent, 100.0 * h.driver[k] / driver.size(), 1e-3);
        EXPECT_NEAR(rows[k].barePercent, 100.0 * h.bare[k] / bare.size(), 1e-3);
        driverSum += rows[k].driverPercent;
        bareSum += rows[k].barePercent;
    }
    EXPECT_NEAR(driverSum, 100.0, 1e-2);
    EXPECT_NEAR(bareSum, 100.0, 1e-2);
    EXPECT_LE(rows.front().from, 10.0);
    // Strictly greater, since a bin does not include its upper edge.
    EXPECT_GT(rows.back().to, 400.0);
}

TEST(LatencyData, ASideWithoutSamplesHasZeroRowsAndNoDivisionByZero) {
    const LatencyPlotInfo info = {"x86", "2 in / 2 out, idle machine", 32, 48000};
    const std::vector<std::string> lines = Lines(FormatLatencyData(info, {50, 60}, {}, 40));
    ASSERT_GT(lines.size(), 8u);
    EXPECT_EQ(lines[6], "# bare n=0 median=0.0 p99=0.0 max=0.0");
    for (size_t n = 8; n < lines.size(); ++n) {
        double from, to, driverPercent, barePercent;
        size_t driverCount, bareCount;
        ASSERT_EQ(sscanf(lines[n].c_str(), "%lf %lf %lf %lf %zu %zu", &from, &to, &driverPercent,
                         &barePercent, &driverCount, &bareCount),
                  6);
        // A division by the side's count of 0 would give NaN, which is not equal to 0.
        EXPECT_EQ(barePercent, 0.0);
        EXPECT_EQ(bareCount, 0u);
    }
    // With no samples on either side there are no bins, and only the eight header lines remain.
    EXPECT_EQ(Lines(FormatLatencyData(info, {}, {}, 40)).size(), 8u);
}

} // namespace
