// System texts (FormatMessageA), local memory, the errno table and the
// debugger output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/src/kernel.h"
#include "platform/win32/win32.h"
#include "platform/win32/win32ext.h"

namespace {

// The calls pass no insert arguments, so insert sequences in a message must be left unexpanded.
constexpr DWORD kSystem = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
// A language id holds the sublanguage above bit 10 and the primary language below it: (1 << 10) |
// 9 is 0x0409.
constexpr DWORD kEnglishUs = (SUBLANG_ENGLISH_US << 10) | LANG_ENGLISH;

// The text the layer gives for a code, or nothing with the error code.
struct Text {
    DWORD length = 0;
    std::string text;
    DWORD error = 0;
};

// With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer,
// which the call fills with a new block. The text is copied out and the block freed here, so
// callers own nothing.
Text SystemText(DWORD code, DWORD language = kEnglishUs) {
    Text t;
    char* block = nullptr;
    SetLastError(0);
    t.length = FormatMessageA(kSystem | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, code, language,
                              reinterpret_cast<LPSTR>(&block), 1, nullptr);
    // Read before any other call can change the last error.
    t.error = GetLastError();
    if (t.length != 0) {
        t.text = block;
        EXPECT_EQ(LocalFree(block), nullptr);  // the block came from LocalAlloc
    } else {
        // A failed call must leave the pointer null, as there is then no block for the caller to
        // free.
        EXPECT_EQ(block, nullptr);
    }
    return t;
}

// Every error code the layer can produce.
const DWORD kLayerCodes[] = {
    ERROR_SUCCESS,
    ERROR_INVALID_FUNCTION,
    ERROR_FILE_NOT_FOUND,
    ERROR_PATH_NOT_FOUND,
    ERROR_TOO_MANY_OPEN_FILES,
    ERROR_ACCESS_DENIED,
    ERROR_INVALID_HANDLE,
    ERROR_NOT_ENOUGH_MEMORY,
    ERROR_OUTOFMEMORY,
    ERROR_NOT_READY,
    ERROR_GEN_FAILURE,
    ERROR_SHARING_VIOLATION,
    ERROR_NOT_SUPPORTED,
    ERROR_FILE_EXISTS,
    ERROR_INVALID_PARAMETER,
    ERROR_BROKEN_PIPE,
    ERROR_INSUFFICIENT_BUFFER,
    ERROR_INVALID_NAME,
    ERROR_BAD_DEVICE,
    ERROR_ALREADY_EXISTS,
    ERROR_NOT_ENOUGH_QUOTA,
    ERROR_IO_INCOMPLETE,
    ERROR_IO_PENDING,
    ERROR_OPERATION_ABORTED,
    ERROR_COUNTER_TIMEOUT,
    ERROR_DEVICE_NOT_CONNECTED,
    ERROR_INVALID_WINDOW_HANDLE,
    ERROR_CLASS_ALREADY_EXISTS,
    ERROR_CLASS_DOES_NOT_EXIST,
    ERROR_INVALID_THREAD_ID,
    ERROR_MR_MID_NOT_FOUND,
    ERROR_TIMEOUT,
    ERROR_RESOURCE_LANG_NOT_FOUND,
};

// At least three characters means some text before the line end. The first '\n' being the last
// character rules out a second line.
TEST(FormatMessage, EveryLayerCodeHasOneEnglishLineEndingInCrLf) {
    for (DWORD code : kLayerCodes) {
        const Text t = SystemText(code);
        ASSERT_NE(t.length, 0u) << code;
        EXPECT_EQ(t.length, t.text.size()) << code;
        ASSERT_GE(t.text.size(), 3u) << code;
        EXPECT_EQ(t.text.substr(t.text.size() - 2), "\r\n") << code;
        EXPECT_EQ(t.text.find('\n'), t.text.size() - 1) << code;
    }
}

TEST(FormatMessage, KnownTexts) {
    struct Case {
        DWORD code;
        const char* text;
    };
    const Case cases[] = {
        {ERROR_ACCESS_DENIED, "Access is denied.\r\n"},
        {ERROR_INVALID_HANDLE, "The handle is invalid.\r\n"},
        {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.\r\n"},
        {ERROR_IO_PENDING, "Overlapped I/O operation is in progress.\r\n"},
        {ERROR_INVALID_PARAMETER, "The parameter is incorrect.\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SystemText(c.code).text, c.text);
        EXPECT_EQ(SystemText(c.code, 0).text, c.text);  // neutral language
    }
}

// Two failures are kept apart: a code with no message in any language, and a known code asked for
// in a language without texts.
TEST(FormatMessage, Failures) {
    Text t = SystemText(12345);
    EXPECT_EQ(t.length, 0u);
    EXPECT_EQ(t.error, static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
    t = SystemText(ERROR_ACCESS_DENIED, 0x0407);  // German
    EXPECT_EQ(t.length, 0u);
    EXPECT_EQ(t.error, static_cast<DWORD>(ERROR_RESOURCE_LANG_NOT_FOUND));

    char buffer[8];
    SetLastError(0);
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_STRING, "x", 0, 0, buffer, sizeof buffer, nullptr),
              0u);
    // Only some error is required here, not a particular one.
    EXPECT_NE(GetLastError(), 0u);
}

TEST(FormatMessage, CallerBufferTakesAtMostItsSize) {
    const std::string expected = "Access is denied.\r\n";
    // The filler character makes each byte the call writes, or leaves alone, visible.
    std::vector<char> buffer(64, 'x');
    // Exactly big enough: text and terminator.
    EXPECT_EQ(FormatMessageA(kSystem, nullptr, ERROR_ACCESS_DENIED, 0, buffer.data(),
                             static_cast<DWORD>(expected.size() + 1), nullptr),
              expected.size());
    EXPECT_STREQ(buffer.data(), expected.c_str());

    std::fill(buffer.begin(), buffer.end(), 'x');
    SetLastError(0);
    // The text has 19 characters, so 20 bytes were enough above and 19 leave no room for the
    // terminator. The call must then fail as a whole and not return a shortened text.
    EXPECT_EQ(FormatMessageA(kSystem, nullptr, ERROR_ACCESS_DENIED, 0, buffer.data(),
                             static_cast<DWORD>(expected.size()), nullptr),
              0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(buffer[expected.size()], 'x');  // nothing written past the given size

    // The allocated block is at least the minimum size asked for.
    char* block = nullptr;
    // The text needs only 20 bytes, so a block sized by the text alone would be too small for the
    // 200 requested.
    ASSERT_NE(FormatMessageA(kSystem | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, ERROR_ACCESS_DENIED,
                             0, reinterpret_cast<LPSTR>(&block), 200, nullptr),
              0u);
    std::memset(block, 'y', 200);  // ASan checks the size
    LocalFree(block);

    // The width mask 0xFF gives the text without its line end.
    ASSERT_EQ(
        FormatMessageA(kSystem | 0xFF, nullptr, ERROR_ACCESS_DENIED, 0, buffer.data(), 64, nullptr),
        expected.size() - 2);
    // Of the 19 characters 17 remain: the mask drops the CR and LF.
    EXPECT_STREQ(buffer.data(), "Access is denied.");
}

TEST(LocalMemory, ZeroInitAndZeroSizeAndBadFrees) {
    constexpr SIZE_T kSize = 4096;
    // Dirties and frees a block first, so that the zeroed requests of the same size below are
    // likely to get used memory back. Fresh pages from the system would be zero anyway and prove
    // nothing.
    auto* dirty = static_cast<unsigned char*>(LocalAlloc(LMEM_FIXED, kSize));
    ASSERT_NE(dirty, nullptr);
    std::memset(dirty, 0xAB, kSize);
    ASSERT_EQ(LocalFree(dirty), nullptr);
    for (int round = 0; round < 4; ++round) {
        auto* block = static_cast<unsigned char*>(LocalAlloc(LPTR, kSize));
        ASSERT_NE(block, nullptr);
        for (SIZE_T i = 0; i < kSize; ++i) ASSERT_EQ(block[i], 0) << i;
        // Dirties the block again for the next round.
        std::memset(block, 0xCD, kSize);
        EXPECT_EQ(LocalFree(block), nullptr);
    }

    // A request for zero bytes still gives a real block with an address of its own, which has to
    // be freed like the others.
    HLOCAL a = LocalAlloc(LPTR, 0), b = LocalAlloc(LMEM_FIXED, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(LocalFree(a), nullptr);
    EXPECT_EQ(LocalFree(b), nullptr);

    // LocalFree reports success by returning null, so freeing null counts as a success.
    EXPECT_EQ(LocalFree(nullptr), nullptr);
    SetLastError(0);
    // On failure the argument itself comes back. The stale pointer is only compared here and not
    // read through.
    EXPECT_EQ(LocalFree(a), a);  // freed already
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    int onStack = 0;
    // An address that LocalAlloc never returned is refused in the same way.
    EXPECT_EQ(LocalFree(&onStack), &onStack);

    SetLastError(0);
    EXPECT_EQ(LocalAlloc(0x0002 /* movable */, 16), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// The blocks outlive the thread that allocated them and are freed by another, so the record of
// live blocks cannot belong to one thread. The join comes first, so the vector is complete before
// it is read.
TEST(LocalMemory, BlocksCrossThreads) {
    std::vector<HLOCAL> blocks(1000);
    std::thread([&] {
        for (auto& b : blocks) b = LocalAlloc(LPTR, 32);
    }).join();
    for (auto b : blocks) EXPECT_EQ(LocalFree(b), nullptr);
}

// Several errno values share one code, so the translation cannot be reversed. Each row is checked
// twice: through the function that returns the code and through the one that stores it as the last
// error.
TEST(Errno, TableGivesTheWin32Codes) {
    struct Case {
        int err;
        DWORD code;
    };
    const Case cases[] = {
        {0, ERROR_SUCCESS},
        {ENOENT, ERROR_FILE_NOT_FOUND},
        {ENXIO, ERROR_FILE_NOT_FOUND},
        {ENODEV, ERROR_FILE_NOT_FOUND},
        {EACCES, ERROR_ACCESS_DENIED},
        {EPERM, ERROR_ACCESS_DENIED},
        {EBUSY, ERROR_ACCESS_DENIED},
        {EWOULDBLOCK, ERROR_ACCESS_DENIED},
        {EBADF, ERROR_INVALID_HANDLE},
        {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
        {EINVAL, ERROR_INVALID_PARAMETER},
        {EIO, ERROR_GEN_FAILURE},
        {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
        {ENOTTY, ERROR_INVALID_FUNCTION},
        {EEXIST, ERROR_FILE_EXISTS},
        {EPIPE, ERROR_BROKEN_PIPE},
        {ETIMEDOUT, ERROR_TIMEOUT},
        {EOPNOTSUPP, ERROR_NOT_SUPPORTED},
        {EHOSTDOWN, ERROR_GEN_FAILURE},  // anything unlisted
    };
    for (const auto& c : cases) {
        EXPECT_EQ(win32impl::ErrorFromErrno(c.err), c.code) << c.err;
        win32impl::SetLastErrorFromErrno(c.err);
        EXPECT_EQ(GetLastError(), c.code);
    }
}

class DebugOutput : public ::testing::Test {
protected:
    // The handler and the environment variable belong to the whole process. A handler may also
    // refer to a test's locals, so it must not stay installed for the next test.
    void TearDown() override {
        win32ext::SetDebugOutputHandler({});
        unsetenv("WIN32_DEBUG_OUTPUT");
    }
};

TEST_F(DebugOutput, HandlerGetsEveryLineAndLastErrorSurvives) {
    std::mutex m;
    std::vector<std::string> lines;
    // The handler captures the mutex and the vector by reference, so it may be called only while
    // this test body runs.
    win32ext::SetDebugOutputHandler([&](const char* s) {
        std::lock_guard lock(m);
        lines.emplace_back(s);
    });
    SetLastError(ERROR_IO_PENDING);
    OutputDebugStringA("Time to Exit");
    // A null string never reaches the handler, which is why exactly one line is expected below.
    OutputDebugStringA(nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Time to Exit");
}

TEST_F(DebugOutput, FileGetsWholeLinesFromManyThreads) {
    char path[] = "/tmp/core_debug_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Only the unique name is needed, because the output goes to the file by path.
    close(fd);
    // Set before the threads start, since changing the environment while other threads read it is
    // not safe.
    setenv("WIN32_DEBUG_OUTPUT", path, 1);
    // All threads write the same line, so their order does not matter, but a torn or mixed line
    // differs from this string.
    const std::string line(300, 'q');
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) OutputDebugStringA(line.c_str());
        });
    // With all the threads joined, the line written next must be the last in the file.
    for (auto& t : threads) t.join();
    OutputDebugStringA("last\n");  // an own line end is not doubled

    std::ifstream in(path);
    std::string got;
    int count = 0;
    while (std::getline(in, got)) {
        if (count < 200) {
            EXPECT_EQ(got, line);
        } else {
            EXPECT_EQ(got, "last");
        }
        ++count;
    }
    // Four threads with 50 lines each make 200, and the line written after them is number 201. A
    // doubled line end would add an empty line and raise the count.
    EXPECT_EQ(count, 201);
    unlink(path);

    // Unset: dropped without effect.
    unsetenv("WIN32_DEBUG_OUTPUT");
    OutputDebugStringA("nowhere");
}

}  // namespace
