// System texts into buffers of every size: FormatMessageA with a caller's
// buffer, with an allocated one, and FormatLastError. Properties: a text that
// fits is written whole with its terminator, one that does not gives 0 and
// ERROR_INSUFFICIENT_BUFFER; nothing is ever written past the size given;
// FormatLastError gives the longest prefix that fits; a width wraps the text
// at blanks into lines no longer than the width (a longer word alone), and
// 0xFF gives one line.
#include <cstring>
#include <string>
#include <vector>

#include "comm/Misc.h"
#include "fuzz/check.h"
#include "platform/win32/win32.h"

namespace {

constexpr char kCanary = '\x5A';
constexpr std::size_t kGuard = 32;

bool GuardIntact(const std::vector<char>& b, std::size_t from) {
    for (std::size_t i = from; i < b.size(); ++i)
        if (b[i] != kCanary) return false;
    return true;
}

// The words of a text, blanks and line ends alike separating them.
std::vector<std::string> Words(const std::string& t) {
    std::vector<std::string> w;
    std::string cur;
    for (char c : t) {
        if (c == ' ' || c == '\r' || c == '\n') {
            if (!cur.empty()) w.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) w.push_back(cur);
    return w;
}

const WORD kLanguages[] = {0x0000, 0x0400, 0x0800, 0x0009, 0x0409, 0x0419, 0x0407, 0xFFFF};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t pick = in.Byte();
    // Mostly codes near the ones the layer knows, sometimes any code.
    const DWORD code = pick < 0xF0 ? static_cast<DWORD>(in.Byte()) | (pick & 0x0F) << 8 : in.U32();
    const DWORD width = in.Byte() % 2 ? in.Byte() : 0;
    const WORD language = kLanguages[in.Byte() % std::size(kLanguages)];
    const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | width;

    // The whole text, allocated.
    char* whole = nullptr;
    SetLastError(0);
    const DWORD length = FormatMessageA(flags | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, code,
                                        language, reinterpret_cast<LPSTR>(&whole), 0, nullptr);
    const DWORD allocError = GetLastError();
    if (length == 0) {
        FUZZ_CHECK(whole == nullptr && allocError != 0);
    } else {
        FUZZ_CHECK(whole != nullptr && std::strlen(whole) == length);
    }
    const std::string text = whole ? std::string(whole, length) : std::string();
    if (whole) LocalFree(whole);

    if (length > 0 && width != 0) {
        // The same words as the text without a width, in the same order.
        char* plain = nullptr;
        const DWORD plainLength =
            FormatMessageA((flags & ~0xFFu) | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, code,
                           language, reinterpret_cast<LPSTR>(&plain), 0, nullptr);
        FUZZ_CHECK(plainLength > 0 && plain != nullptr);
        FUZZ_CHECK(Words(text) == Words(plain));
        LocalFree(plain);
        if (width == 0xFF) {
            FUZZ_CHECK(text.find_first_of("\r\n") == std::string::npos);
        } else {
            std::size_t start = 0;
            while (start <= text.size()) {
                std::size_t end = text.find("\r\n", start);
                if (end == std::string::npos) end = text.size();
                const std::string one = text.substr(start, end - start);
                FUZZ_CHECK(!one.empty() && one.front() != ' ' && one.back() != ' ');
                FUZZ_CHECK(one.size() <= width || one.find(' ') == std::string::npos);
                start = end + 2;
            }
        }
    }

    // Every buffer size from 0 to two past the text.
    for (DWORD n = 0; n <= length + 2; ++n) {
        std::vector<char> buf(n + kGuard, kCanary);
        SetLastError(0);
        const DWORD got = FormatMessageA(flags, nullptr, code, language, buf.data(), n, nullptr);
        FUZZ_CHECK(GuardIntact(buf, n));
        if (length == 0) {
            FUZZ_CHECK(got == 0 && GetLastError() == allocError);
        } else if (length + 1 <= n) {
            FUZZ_CHECK(got == length && std::memcmp(buf.data(), text.c_str(), length + 1) == 0);
        } else {
            FUZZ_CHECK(got == 0 && GetLastError() == ERROR_INSUFFICIENT_BUFFER);
        }
    }

    // FormatLastError: the allocated text, then every buffer size up to it.
    char* full = FormatLastError(code);
    FUZZ_CHECK(full != nullptr);
    const std::string fullText = full;
    LocalFree(full);
    FUZZ_CHECK(!fullText.empty());
    for (DWORD n = 0; n <= fullText.size() + 2; ++n) {
        std::vector<char> buf(n + kGuard, kCanary);
        char* r = FormatLastError(code, buf.data(), n);
        FUZZ_CHECK(GuardIntact(buf, n));
        if (n == 0) {
            FUZZ_CHECK(r == nullptr);
            continue;
        }
        FUZZ_CHECK(r == buf.data());
        const std::size_t expect = std::min<std::size_t>(fullText.size(), n - 1);
        FUZZ_CHECK(std::strlen(buf.data()) == expect);
        FUZZ_CHECK(fullText.compare(0, expect, buf.data()) == 0);
    }
    return 0;
}
