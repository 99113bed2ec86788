/*
 * Checks how drop-out counts from a driver and from the host are put into one report line and a
 * list of disagreements, and how the driver's counts are gathered from its published stream
 * status. The first test fills a DropOutTally by hand and compares the exact text. The fixture
 * tests publish real statuses and let a DropOutWatch build the tally, in the order Clear,
 * TakeAnswer, OnOverload for each message, BeforeDisposeBuffers, then Tally with the host's own
 * count. A status has to be published while BeforeDisposeBuffers runs, since that is when the
 * watch reads it.
 */
#include "tools/asiohost/DropOuts.h"

#include <gtest/gtest.h>

namespace {

// The arguments follow the order in which the report line prints the counts, so a case's numbers
// can be read straight across to its expected text.
MovraDropOutCounts Counts(uint32_t dropOuts, uint32_t missed, uint32_t overruns, uint32_t late,
                          uint64_t lost) {
    // Value-initialised, so a field not set below is zero rather than indeterminate.
    MovraDropOutCounts counts{};
    counts.dropOuts = dropOuts;
    counts.missedSwitches = missed;
    counts.hostOverruns = overruns;
    counts.lateWakes = late;
    counts.periodsLost = lost;
    return counts;
}

// The first two flags choose the form of the line: without reports neither the status nor the
// messages are printed, and without found the messages are printed but no driver counts.
struct LineCase {
    const char* what;
    bool reports;
    bool found;
    MovraDropOutCounts driver;
    // Compared with the driver's dropOuts: 2 messages for 3 drop-outs is a disagreement.
    long messages;
    // Compared with periodsLost, not missedSwitches: with 3 missed switches, 5 periods lost and 4
    // counted here, the disagreement names 4 and 5.
    long hostMissed;
    const char* line;
    // Expected in this order, the missed switches before the messages; empty when the counts agree
    // or there is nothing to judge.
    std::vector<std::string> disagreements;
};

TEST(DropOutReport, LinesAndVerdictsForWhatTheDriverAndTheHostCounted) {
    const LineCase cases[] = {
        {"counts agree",
         true,
         true,
         Counts(3, 2, 1, 0, 2),
         3,
         2,
         "drop-outs: driver 3 (missed switches 2, host overruns 1, late wakes 0, periods lost "
         "2), told the host 3 times; asiohost counted 2 missed switches",
         {}},
        {"a quiet run",
         true,
         true,
         Counts(0, 0, 0, 0, 0),
         0,
         0,
         "drop-outs: driver 0 (missed switches 0, host overruns 0, late wakes 0, periods lost "
         "0), told the host 0 times; asiohost counted 0 missed switches",
         {}},
        {"one of each, in the singular",
         true,
         true,
         Counts(1, 1, 0, 0, 1),
         1,
         1,
         "drop-outs: driver 1 (missed switches 1, host overruns 0, late wakes 0, periods lost "
         "1), told the host 1 time; asiohost counted 1 missed switch",
         {}},
        {"the host missed fewer than the driver lost, and was told less",
         true,
         true,
         Counts(3, 3, 0, 0, 5),
         2,
         4,
         "drop-outs: driver 3 (missed switches 3, host overruns 0, late wakes 0, periods lost "
         "5), told the host 2 times; asiohost counted 4 missed switches",
         {"asiohost counted 4 missed switches, the driver 5 periods lost",
          "the driver told the host 2 times of 3 drop-outs"}},
        {"a drop-out the host missed no switch at, told twice",
         true,
         true,
         Counts(1, 0, 1, 0, 0),
         2,
         0,
         "drop-outs: driver 1 (missed switches 0, host overruns 1, late wakes 0, periods lost "
         "0), told the host 2 times; asiohost counted 0 missed switches",
         {"the driver told the host 2 times of 1 drop-out"}},
        {"periods lost the host did not see",
         true,
         true,
         Counts(1, 1, 0, 0, 1),
         1,
         0,
         "drop-outs: driver 1 (missed switches 1, host overruns 0, late wakes 0, periods lost "
         "1), told the host 1 time; asiohost counted 0 missed switches",
         {"asiohost counted 0 missed switches, the driver 1 period lost"}},
        {"the driver does not report: its status is not judged",
         false,
         true,
         Counts(4, 4, 0, 0, 4),
         0,
         1,
         "drop-outs: the driver does not report drop-outs; asiohost counted 1 missed switch",
         {}},
        {"no status published: nothing to compare",
         true,
         false,
         Counts(0, 0, 0, 0, 0),
         2,
         3,
         "drop-outs: the driver publishes no stream status, told the host 2 times; asiohost "
         "counted 3 missed switches",
         {}},
    };
    for (const LineCase& c : cases) {
        // Names the case in a failure message, as the two expectations below are shared by all
        // cases.
        SCOPED_TRACE(c.what);
        DropOutTally tally;
        tally.driverReports = c.reports;
        tally.statusFound = c.found;
        tally.driver = c.driver;
        tally.overloadMessages = c.messages;
        tally.hostMissed = c.hostMissed;
        EXPECT_EQ(c.line, DropOutLine(tally));
        EXPECT_EQ(c.disagreements, DropOutDisagreements(tally));
    }
}

// The status a driver object publishes, read back as the host reads it before
// disposeBuffers: the one of this process with the stream's settings.
class PublishedStatus : public ::testing::Test {
protected:
    // One below the scan count, so the highest index if the scan starts at zero; a test that needs
    // a second stream takes the index before it.
    static const uint32_t kInstance = kMovraScannedInstances - 1;

    MovraStreamStatus Status(uint32_t rate, uint32_t buffer, const MovraDropOutCounts& total) {
        MovraStreamStatus status{};
        status.state = kMovraStreamPrepared;
        status.processId = GetCurrentProcessId();
        status.sampleRate = rate;
        status.bufferSize = buffer;
        status.runs = 1;
        status.total = total;
        // Run and total hold the same counts, which fits a single run; these tests therefore do
        // not tell which of the two the watch adds up.
        status.run = total;
        return status;
    }

    // One driver object of a 48 kHz stream of buffers of 256 as the host meets it:
    // its answer, the messages it sends, then its status read before its buffers go.
    void DriverObject(DropOutWatch* watch, ASIOError answer, const MovraDropOutCounts& total,
                      int messages) {
        // The answer comes first and decides whether the driver counts as reporting, whatever is
        // published afterwards.
        watch->TakeAnswer(answer);
        ASSERT_TRUE(mPublisher.Open(kInstance));
        ASSERT_TRUE(mPublisher.Publish(Status(48000, 256, total)));
        for (int i = 0; i < messages; ++i) {
            watch->OnOverload();
        }
        // Must come before Close, while the status can still be found; rate and buffer size have
        // to equal the published ones to match.
        watch->BeforeDisposeBuffers(48000, 256);
        mPublisher.Close();
    }

    // Shared by successive driver objects of a test: DriverObject closes it at the end so that the
    // next call can open the same instance again.
    MovraStreamPublisher mPublisher;
};

TEST_F(PublishedStatus, CountsOfEveryDriverObjectOfTheStreamAddUp) {
    DropOutWatch watch;
    watch.Clear();
    // A run, then a reset that made another driver object.
    DriverObject(&watch, ASE_SUCCESS, Counts(2, 1, 1, 0, 3), 2);
    DriverObject(&watch, ASE_SUCCESS, Counts(3, 1, 0, 2, 4), 3);

    // The host's 7 missed switches equal the 3 + 4 periods lost, and the 2 + 3 messages equal the
    // 2 + 3 drop-outs, so no disagreement is expected below.
    const DropOutTally tally = watch.Tally(7);
    EXPECT_TRUE(tally.driverReports);
    ASSERT_TRUE(tally.statusFound);
    EXPECT_EQ(5u, tally.driver.dropOuts);
    EXPECT_EQ(2u, tally.driver.missedSwitches);
    EXPECT_EQ(1u, tally.driver.hostOverruns);
    EXPECT_EQ(2u, tally.driver.lateWakes);
    EXPECT_EQ(7u, tally.driver.periodsLost);
    EXPECT_EQ(5, tally.overloadMessages);
    EXPECT_TRUE(DropOutDisagreements(tally).empty());
}

TEST_F(PublishedStatus, AnObjectThatPublishedNothingOrRefusedLeavesNothingToJudge) {
    DropOutWatch published;
    published.Clear();
    DriverObject(&published, ASE_SUCCESS, Counts(1, 1, 0, 0, 1), 1);
    // The next object's status is gone (its slot freed, or never claimed): the sum
    // would be short, so none is given.
    published.TakeAnswer(ASE_SUCCESS);
    // Nothing is open at this point, because DriverObject closed the publisher. One failed lookup
    // clears statusFound for the whole tally, although the first object's status was read.
    published.BeforeDisposeBuffers(48000, 256);
    EXPECT_FALSE(published.Tally(0).statusFound);
    // Judged, the first object's 1 period lost against the host's 0 would be a disagreement; the
    // list stays empty because no status counts as found.
    EXPECT_TRUE(DropOutDisagreements(published.Tally(0)).empty());

    DropOutWatch refused;
    refused.Clear();
    // A status is published all the same, with 1 drop-out and no message, to show that the refusal
    // alone keeps its counts out of the line.
    DriverObject(&refused, ASE_NotPresent, Counts(1, 1, 0, 0, 1), 0);
    EXPECT_FALSE(refused.Tally(0).driverReports);
    EXPECT_EQ("drop-outs: the driver does not report drop-outs; asiohost counted 0 missed "
              "switches",
              DropOutLine(refused.Tally(0)));

    // Never asked (no buffers were made): nothing reported.
    DropOutWatch unasked;
    unasked.Clear();
    EXPECT_FALSE(unasked.Tally(0).driverReports);
}

TEST_F(PublishedStatus, OfSeveralStreamsOfTheProcessTheOneWithTheStreamsSettingsCounts) {
    MovraStreamPublisher other;
    ASSERT_TRUE(other.Open(kInstance - 1));
    // Same process but other settings, and counts of 9, so that picking this stream or adding both
    // would show in the overruns or the periods lost.
    ASSERT_TRUE(other.Publish(Status(44100, 512, Counts(9, 9, 0, 0, 9))));
    ASSERT_TRUE(mPublisher.Open(kInstance));
    ASSERT_TRUE(mPublisher.Publish(Status(48000, 256, Counts(1, 0, 1, 0, 0))));

    DropOutWatch watch;
    watch.Clear();
    watch.TakeAnswer(ASE_SUCCESS);
    watch.BeforeDisposeBuffers(48000, 256);
    EXPECT_TRUE(watch.Tally(0).statusFound);
    EXPECT_EQ(1u, watch.Tally(0).driver.hostOverruns);
    EXPECT_EQ(0u, watch.Tally(0).driver.periodsLost);

    DropOutWatch neither;
    neither.Clear();
    neither.TakeAnswer(ASE_SUCCESS);
    // Matches neither 44100 with 512 nor 48000 with 256, so a status of the right process alone is
    // not enough.
    neither.BeforeDisposeBuffers(96000, 128);
    EXPECT_FALSE(neither.Tally(0).statusFound);
    other.Close();
}

} // namespace
