// AllocateHWnd/DeallocateHWnd: hidden windows whose messages go to a method.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/vcl/vcl.h"

namespace {

// Takes the next message for wnd from this thread's queue and dispatches it.
bool PumpOne(HWND wnd, LRESULT* result = nullptr) {
    MSG msg;
    // Peeking never blocks, so a message that did not arrive shows as false instead of a hang, and
    // result is then left untouched. The message is off the queue before it is dispatched.
    if (!PeekMessageA(&msg, wnd, 0, 0, PM_REMOVE)) return false;
    const LRESULT r = DispatchMessageA(&msg);
    if (result) *result = r;
    return true;
}

TEST(AllocateHWnd, PostedMessagesReachTheMethodWithItsResult) {
    std::vector<TMessage> seen;
    HWND wnd = AllocateHWnd([&](TMessage& m) {
        seen.push_back(m);  // Result as it came in
        // The answer depends on the message: WM_USER + 1 with 40 and 2 gives 42, and other
        // messages give 0.
        m.Result = m.Msg == WM_USER + 1 ? static_cast<LRESULT>(m.WParam + m.LParam) : 0;
    });
    ASSERT_NE(wnd, nullptr);
    EXPECT_TRUE(IsWindow(wnd));
    EXPECT_EQ(GetWindowThreadProcessId(wnd, nullptr), GetCurrentThreadId());

    ASSERT_TRUE(PostMessageA(wnd, WM_USER + 1, 40, 2));
    ASSERT_TRUE(PostMessageA(wnd, WM_USER + 2, 7, -1));
    // Neither expected answer is -5, so the checks prove that the dispatch result was really
    // written.
    LRESULT result = -5;
    ASSERT_TRUE(PumpOne(wnd, &result));
    EXPECT_EQ(result, 42);
    ASSERT_TRUE(PumpOne(wnd, &result));
    EXPECT_EQ(result, 0);

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].Msg, WM_USER + 1u);
    EXPECT_EQ(seen[0].WParam, 40u);
    EXPECT_EQ(seen[0].LParam, 2);
    // The copy was taken before the method answered 42, so this 0 is the value the message arrived
    // with.
    EXPECT_EQ(seen[0].Result, 0);
    EXPECT_EQ(seen[1].Msg, WM_USER + 2u);
    EXPECT_EQ(seen[1].LParam, -1);
    EXPECT_EQ(seen[1].Result, 0);
    DeallocateHWnd(wnd);
}

TEST(AllocateHWnd, EachWindowHasItsOwnMethod) {
    int first = 0, second = 0;
    HWND a = AllocateHWnd([&](TMessage&) { ++first; });
    HWND b = AllocateHWnd([&](TMessage&) { ++second; });
    ASSERT_NE(a, b);
    PostMessageA(b, WM_USER, 0, 0);
    PostMessageA(b, WM_USER, 0, 0);
    PostMessageA(a, WM_USER, 0, 0);
    // Empties a first, because b is only tried when a has nothing. The passes here take one
    // message from a, then two from b, and the loop ends when both are empty.
    while (PumpOne(a) || PumpOne(b)) {
    }
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
    DeallocateHWnd(a);
    DeallocateHWnd(b);
}

TEST(DeallocateHWnd, DestroysTheWindowAndReleasesTheMethod) {
    auto token = std::make_shared<int>(0);
    HWND wnd = AllocateHWnd([token](TMessage& m) { ++*token, m.Result = 1; });
    // One reference is the test's own and one belongs to the stored method. A higher count would
    // mean that a further copy was left behind.
    EXPECT_EQ(token.use_count(), 2);
    DeallocateHWnd(wnd);
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_FALSE(IsWindow(wnd));
    EXPECT_FALSE(PostMessageA(wnd, WM_USER, 0, 0));
    EXPECT_EQ(*token, 0);  // WM_DESTROY and the like never reached it
}

TEST(DeallocateHWnd, AfterTheWindowWasClosedByTheDefaultProcedure) {
    auto token = std::make_shared<int>(0);
    std::vector<UINT> seen;
    // The handle is captured by reference because it is assigned only after AllocateHWnd has
    // returned, while the method needs it later, during dispatch.
    HWND wnd = AllocateHWnd([&seen, token, &wnd](TMessage& m) {
        seen.push_back(m.Msg);
        m.Result = DefWindowProcA(wnd, m.Msg, m.WParam, m.LParam);
    });
    PostMessageA(wnd, WM_CLOSE, 0, 0);
    ASSERT_TRUE(PumpOne(wnd));
    EXPECT_FALSE(IsWindow(wnd));
    // A single dispatch gives both entries: the default procedure destroys the window on WM_CLOSE,
    // and that calls the method again with WM_DESTROY before the first call has returned.
    EXPECT_EQ(seen, (std::vector<UINT>{WM_CLOSE, WM_DESTROY}));
    EXPECT_EQ(token.use_count(), 1);  // the method went with the window
    DeallocateHWnd(wnd);              // harmless now
    EXPECT_EQ(token.use_count(), 1);
}

TEST(DeallocateHWnd, FromInsideTheMethod) {
    HWND wnd = nullptr;
    auto token = std::make_shared<int>(0);
    wnd = AllocateHWnd([&wnd, token](TMessage& m) {
        DeallocateHWnd(wnd);
        ++*token;  // the method's state lives until its call is over
        m.Result = 9;
    });
    PostMessageA(wnd, WM_USER, 0, 0);
    LRESULT result = 0;
    ASSERT_TRUE(PumpOne(wnd, &result));
    // The window is already gone when the method sets 9, yet the result must still reach the
    // caller of DispatchMessageA.
    EXPECT_EQ(result, 9);
    EXPECT_EQ(*token, 1);
    // Once the dispatch is over the method and its copy of the token must be released, which
    // leaves the test's own reference.
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_FALSE(IsWindow(wnd));
}

TEST(AllocateHWnd, ExceptionFromTheMethodReachesDispatchMessagesCaller) {
    int calls = 0;
    HWND wnd = AllocateHWnd([&](TMessage& m) {
        // The counter goes up before the throw, so the second message takes the normal path and
        // answers 3.
        if (++calls == 1) throw Exception("Неверный указатель. ");
        m.Result = 3;
    });
    // Both messages are queued before the first dispatch, so the second one shows whether the
    // queue outlives the exception.
    PostMessageA(wnd, WM_USER, 0, 0);
    PostMessageA(wnd, WM_USER, 0, 0);
    MSG msg;
    // Kept outside the try block, so that only the dispatch can be the source of the exception
    // caught below.
    ASSERT_TRUE(PeekMessageA(&msg, wnd, 0, 0, PM_REMOVE));
    try {
        DispatchMessageA(&msg);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Неверный указатель. ");
    }
    // The window and the queue still work.
    LRESULT result = 0;
    ASSERT_TRUE(PumpOne(wnd, &result));
    EXPECT_EQ(result, 3);
    DeallocateHWnd(wnd);
}

TEST(Exception, MessageAndWhatGiveTheText) {
    const EInOutError e("I/O error 13", 13);
    const Exception& base = e;
    EXPECT_EQ(base.Message(), "I/O error 13");
    // The text must be the same through the Exception reference and through std::exception, the
    // type that general handlers catch.
    EXPECT_STREQ(static_cast<const std::exception&>(e).what(), "I/O error 13");
    EXPECT_EQ(e.ErrorCode, 13);
}

}  // namespace
