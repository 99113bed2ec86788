/*
 * Checks a growing wide-character buffer whose capacity counts characters, terminator included,
 * and moves in steps of eight. The tests follow its storage through setting, reserving, growing
 * and freeing, and compare pointers to see whether it was reused. After a set or a growth
 * everything behind the text has to be zero, so most checks go through one helper that reads up to
 * the capacity and not just to the terminator.
 */
#include "libwn/WnStringBuffer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The text and every character of the storage behind it.
void ExpectTextThenZeros(const WnStringBuffer& buffer, const wchar_t* text) {
    // Ends the helper on null, as the lines below read through the pointer.
    ASSERT_NE(buffer.GetString(), nullptr);
    EXPECT_STREQ(buffer.GetString(), text);
    // Starts at the terminator itself and goes on to the last character of the capacity.
    for (size_t i = wcslen(text); i < buffer.GetCapacity(); ++i) {
        EXPECT_EQ(buffer.GetString()[i], L'\0') << "at " << i;
    }
}

TEST(WnStringBuffer, StartsEmpty) {
    WnStringBuffer buffer;
    EXPECT_EQ(buffer.GetCapacity(), 0u);
    // A buffer that holds nothing gives null, not an empty string.
    EXPECT_EQ(buffer.GetString(), nullptr);
}

struct SizeCase {
    const wchar_t* text;
    size_t capacity;
};

// The terminator counts: eight characters need a second step.
const SizeCase kSizeCases[] = {
    {L"", 8},
    {L"abc", 8},
    {L"abcdefg", 8},
    {L"abcdefgh", 16},
    {L"abcdefghi", 16},
    {L"abcdefghijklmno", 16},
    {L"abcdefghijklmnop", 24},
};

TEST(WnStringBuffer, SetStringReservesWholeStepsOfEight) {
    for (const SizeCase& c : kSizeCases) {
        SCOPED_TRACE(testing::Message() << "length " << wcslen(c.text));
        WnStringBuffer buffer;
        ASSERT_TRUE(buffer.SetString(c.text));
        EXPECT_EQ(buffer.GetCapacity(), c.capacity);
        ExpectTextThenZeros(buffer, c.text);
    }
}

TEST(WnStringBuffer, AShorterTextLeavesNothingOfTheLongerOne) {
    WnStringBuffer buffer;
    ASSERT_TRUE(buffer.SetString(L"abcdefghijkl"));
    const wchar_t* storage = buffer.GetString();
    // A caller may have written into every character of the storage.
    wmemset(buffer.GetBuffer(), L'z', buffer.GetCapacity());
    ASSERT_TRUE(buffer.SetString(L"xy"));
    EXPECT_EQ(buffer.GetString(), storage); // reused, not grown
    // Twelve characters and the terminator took two steps, and the shorter text does not give one
    // back.
    EXPECT_EQ(buffer.GetCapacity(), 16u);
    ExpectTextThenZeros(buffer, L"xy");
}

TEST(WnStringBuffer, ReserveWithinCapacityChangesNothing) {
    WnStringBuffer buffer;
    // Nothing is asked for and nothing held, so this succeeds without allocating.
    EXPECT_TRUE(buffer.Reserve(0, false));
    EXPECT_EQ(buffer.GetCapacity(), 0u);
    EXPECT_EQ(buffer.GetString(), nullptr);

    ASSERT_TRUE(buffer.SetString(L"abcdefghi"));
    const wchar_t* storage = buffer.GetString();
    // The text needs 10 characters with its terminator and has 16, so none of these sizes makes
    // the storage grow. Without growth the contents stay even though the second argument is false.
    for (size_t chars : {size_t(0), size_t(1), size_t(10), size_t(16)}) {
        SCOPED_TRACE(testing::Message() << "Reserve " << chars);
        EXPECT_TRUE(buffer.Reserve(chars, false));
        EXPECT_EQ(buffer.GetString(), storage);
        EXPECT_EQ(buffer.GetCapacity(), 16u);
        ExpectTextThenZeros(buffer, L"abcdefghi");
    }
}

TEST(WnStringBuffer, GrowthRoundsUpAndKeepsContentsOnlyWhenAsked) {
    WnStringBuffer buffer;
    ASSERT_TRUE(buffer.SetString(L"abc"));
    ASSERT_EQ(buffer.GetCapacity(), 8u);
    // Fill the whole storage so that a copy of too little would show.
    for (size_t i = 3; i < 7; ++i) {
        // Writes d to g into places 3 to 6 and leaves the zero at 7 as the terminator.
        buffer.GetBuffer()[i] = L'd' + static_cast<wchar_t>(i - 3);
    }

    ASSERT_TRUE(buffer.Reserve(9, true));
    EXPECT_EQ(buffer.GetCapacity(), 16u);
    ExpectTextThenZeros(buffer, L"abcdefg");

    // 24 is already a whole number of steps, so nothing is added; 25 below goes up to 32.
    ASSERT_TRUE(buffer.Reserve(24, true));
    EXPECT_EQ(buffer.GetCapacity(), 24u);
    ExpectTextThenZeros(buffer, L"abcdefg");

    ASSERT_TRUE(buffer.Reserve(25, false));
    EXPECT_EQ(buffer.GetCapacity(), 32u);
    ExpectTextThenZeros(buffer, L"");
}

TEST(WnStringBuffer, FreeReleasesAndTheBufferCanBeUsedAgain) {
    WnStringBuffer buffer;
    ASSERT_TRUE(buffer.SetString(L"abcdefghi"));
    buffer.Free();
    EXPECT_EQ(buffer.GetCapacity(), 0u);
    EXPECT_EQ(buffer.GetString(), nullptr);
    // A second Free finds nothing to release and has to be harmless.
    buffer.Free();
    EXPECT_EQ(buffer.GetCapacity(), 0u);

    ASSERT_TRUE(buffer.SetString(L"ab"));
    EXPECT_EQ(buffer.GetCapacity(), 8u);
    ExpectTextThenZeros(buffer, L"ab");
}

} // namespace
