// MakeLangId and FormatLastError.

#include "comm/Misc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/comm/system_text.h"

namespace {

// The sub-language lands in bits 10 and up: primary 0x07 with sub 0x02 gives 0x0800 + 0x07 =
// 0x0807. A sub above 0x3F loses its top bits in the 16-bit result.
TEST(MakeLangId, SubShiftedLeftByTenPlusPrimaryKeptTo16Bits) {
    const struct {
        BYTE primary, sub;
        WORD id;
    } cases[] = {
        {LANG_ENGLISH, SUBLANG_ENGLISH_US, 0x0409},
        {LANG_NEUTRAL, SUBLANG_NEUTRAL, 0},
        {0x07, 0x02, 0x0807},
        {0x00, 0x3F, 0xFC00},
        {0xFF, 0xFF, 0xFCFF},  // (255 * 1024 + 255) mod 65536
    };
    // The int casts make a failure print numbers; a BYTE would stream as a character.
    for (const auto& c : cases)
        EXPECT_EQ(MakeLangId(c.primary, c.sub), c.id) << int(c.primary) << "/" << int(c.sub);
}

// Owns what FormatLastError returns.
struct LocalText {
    // May be null. Copying a LocalText would free the block twice, so each one is built in place.
    char* p;
    ~LocalText() {
        if (p) LocalFree(p);
    }
};

using linktest::SystemText;

TEST(FormatLastError, GivesTheSystemTextUnchanged) {
#if !defined(_WIN32)
    // Our layer's texts are Windows' English ones; elsewhere the system's own.
    ASSERT_EQ(SystemText(ERROR_ACCESS_DENIED), "Access is denied.\r\n");
    ASSERT_EQ(SystemText(ERROR_INVALID_HANDLE), "The handle is invalid.\r\n");
#endif
    for (DWORD code : {DWORD(ERROR_ACCESS_DENIED), DWORD(ERROR_INVALID_HANDLE)}) {
        LocalText text{FormatLastError(code)};
        // Must stop here on null, since the next line reads through the pointer.
        ASSERT_NE(text.p, nullptr);
        EXPECT_EQ(text.p, SystemText(code));
    }
}

TEST(FormatLastError, FallBackTextWhenTheSystemHasNone) {
    // The second case shows that the code is printed unsigned, not as -1.
    const struct {
        DWORD code;
        const char* text;
    } cases[] = {
        {12345, "FormatMessage failed on error 12345 for the following reason: 317"},
        {0xFFFFFFFFu, "FormatMessage failed on error 4294967295 for the following reason: 317"},
    };
    for (const auto& c : cases) {
        LocalText text{FormatLastError(c.code)};
        ASSERT_NE(text.p, nullptr);
        EXPECT_STREQ(text.p, c.text);
        // The fall-back block is 4096 zero-filled bytes.
        EXPECT_EQ(text.p[4095], '\0');
    }
}

TEST(FormatLastError, CallersBufferGetsAtMostItsSize) {
    const std::string denied = SystemText(ERROR_ACCESS_DENIED);
    // The size 8 case below keeps 7 characters, so it tests truncation only if the text is longer
    // than that.
    ASSERT_GT(denied.size(), 7u);
    // The size counts the terminator. The fall-back text for 12345 has 65 characters, so 66 holds
    // it whole and 65 drops the final 7.
    const struct {
        DWORD code;
        DWORD size;
        std::string text;
    } cases[] = {
        {ERROR_ACCESS_DENIED, 80, denied.substr(0, 79)},
        {ERROR_ACCESS_DENIED, 8, denied.substr(0, 7)},
        {ERROR_ACCESS_DENIED, 1, ""},
        {12345, 66, "FormatMessage failed on error 12345 for the following reason: 317"},
        {12345, 65, "FormatMessage failed on error 12345 for the following reason: 31"},
        {12345, 14, "FormatMessage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        char buffer[80];
        // The filler makes a write past the given size visible.
        std::memset(buffer, '#', sizeof buffer);
        // The result is the caller's own buffer, so it must not go to LocalFree.
        EXPECT_EQ(FormatLastError(c.code, buffer, c.size), buffer);
        EXPECT_EQ(buffer, c.text);
        // Bytes between the terminator and c.size are left unchecked; for size 80 the loop does
        // not run.
        for (std::size_t i = c.size; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], '#') << i;
    }
    // Size 0 leaves no room even for a terminator, so the call returns null and writes nothing.
    char untouched = '#';
    EXPECT_EQ(FormatLastError(ERROR_ACCESS_DENIED, &untouched, 0), nullptr);
    EXPECT_EQ(untouched, '#');
}

}  // namespace
