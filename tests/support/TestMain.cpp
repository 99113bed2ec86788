#include "tests/support/LowAddressSpace.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <windows.h>

int main(int argc, char** argv) {
    // A crash must fail the test run, not wait for a debugger dialog.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
#ifdef MOVRA_TEST_RESERVE_LOW_4GIB
    // Before the driver allocates anything: what it hands the device then lies
    // above 4 GiB in a 64-bit process.
    if (!ReserveLowAddressSpace()) {
        fprintf(stderr, "could not reserve the address space below 4 GiB\n");
        return 1;
    }
#endif
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
