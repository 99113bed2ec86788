// A test program that ends with status 0 in the middle of its run, before the
// summary, as a Wine program does whose server goes away: it must fail as a test.

#include <gtest/gtest.h>

#include <stdio.h>
#include <windows.h>

TEST(CutShortCanary, EndsWithStatusZeroBeforeItsSummary) {
    fflush(stdout);
    ExitProcess(0);
}
