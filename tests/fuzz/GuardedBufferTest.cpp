/*
 * Checks the guarded buffer that other tests rely on to catch overruns: an access past its end
 * must fault at once, while a write just in front of it must show up afterwards through
 * FrontIntact.
 */
#include "tests/support/GuardedBuffer.h"

#include "libwn/WnFaultCatch.h"

#include <gtest/gtest.h>

namespace {

struct Access {
    // Volatile, so that the compiler keeps the read in Touch although its value is unused.
    volatile uint8_t* at;
    bool write;
};

void Touch(void* context) {
    Access* access = static_cast<Access*>(context);
    if (access->write) {
        *access->at = 1;
    } else {
        const uint8_t value = *access->at;
        (void)value;
    }
}

bool Faults(uint8_t* at, bool write) {
    Access access = {at, write};
    return !WnCallCatchingAccessViolation(&Touch, &access);
}

TEST(GuardedBuffer, TheFirstBytePastTheEndFaultsForReadAndWrite) {
    // The sizes lie on both sides of a 4096-byte page, and 8200 needs more than two pages.
    for (size_t size : {1u, 32u, 124u, 4095u, 4096u, 4097u, 8200u}) {
        SCOPED_TRACE(size);
        GuardedBuffer buffer(size);
        EXPECT_FALSE(Faults(buffer.data(), true));
        EXPECT_FALSE(Faults(buffer.data() + size - 1, true));
        EXPECT_TRUE(Faults(buffer.data() + size, false));
        EXPECT_TRUE(Faults(buffer.data() + size, true));
    }
}

TEST(GuardedBuffer, AWriteInFrontShowsAndTerminatorsAreFound) {
    GuardedBuffer buffer(32);
    EXPECT_TRUE(buffer.FrontIntact());
    EXPECT_EQ(buffer.TerminatorAt(), 0u);
    buffer.Fill('x');
    EXPECT_EQ(buffer.TerminatorAt(), 32u);
    buffer.data()[31] = 0;
    EXPECT_EQ(buffer.TerminatorAt(), 31u);
    EXPECT_TRUE(buffer.FrontIntact());
    // This write does not fault, unlike one past the end; the changed byte is what FrontIntact
    // detects.
    buffer.data()[-1] = 0;
    EXPECT_FALSE(buffer.FrontIntact());
}

// A block that ends at a page end starts at the page size minus its own: 24 bytes start at offset
// 4072, a multiple of 8.
TEST(GuardedBuffer, StructuresAtThePageEndKeepTheirAlignment) {
    GuardedBuffer doubles(3 * sizeof(double));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(doubles.data()) % alignof(double), 0u);
    GuardedBuffer pointers(5 * sizeof(void*));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pointers.data()) % alignof(void*), 0u);
}

} // namespace
