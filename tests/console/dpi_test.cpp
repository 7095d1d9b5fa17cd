// The window on a screen of any density: designed at 96 pixels per inch, it
// measures in proportion to the screen's pixels per inch, keeps its font's
// size in points, and nothing in it is cut. Runs at the screen's own setting;
// when CONSOLE_TEST_PIXELS_PER_INCH is set, the run must see that density
// (under Wine the Windows build runs these tests again at 144).
#include "tests/console/fixture.h"

#if defined(_WIN32)
// clang-format off
#include <windows.h>
#include <commctrl.h>  // after windows.h, which it needs
// clang-format on
#endif

// A place as its four numbers in the failures' messages.
static void PrintTo(const TRect& Rect, std::ostream* Out) {
    *Out << "{" << Rect.Left << ", " << Rect.Top << ", " << Rect.Width << ", " << Rect.Height
         << "}";
}

namespace consoletest {
namespace {

// A design length at Ppi pixels per inch, rounded to the nearest pixel.
int At(int Ppi, int Value) { return (Value * Ppi + 48) / 96; }

// A design place at Ppi: each edge scaled, so that edges that meet in the
// design still meet.
TRect At(int Ppi, const TRect& Design) {
    const int left = At(Ppi, Design.Left), top = At(Ppi, Design.Top);
    return {left, top, At(Ppi, Design.Left + Design.Width) - left,
            At(Ppi, Design.Top + Design.Height) - top};
}

class DpiTest : public ConsoleTest {
protected:
    int Ppi() { return FormsTest::WindowFacts(*form).PixelsPerInch; }
    // The form and every control at ppi, each edge as the design scales;
    // with Points, the font's size in points too (by the screen's density).
    void ExpectInProportion(int ppi, bool Points = true);
};

TEST_F(DpiTest, TheRunSeesTheDensityItWasGiven) {
    const char* wanted = std::getenv("CONSOLE_TEST_PIXELS_PER_INCH");
    if (!wanted) GTEST_SKIP() << "the screen's own density: " << Ppi();
    EXPECT_EQ(Ppi(), std::atoi(wanted));
}

TEST_F(DpiTest, FormAndControlsMeasureInProportion) { ExpectInProportion(Ppi()); }

void DpiTest::ExpectInProportion(int ppi, bool Points) {
    const FormsTest::TWindowFacts facts = FormsTest::WindowFacts(*form);
    EXPECT_EQ(facts.Client.Width, At(ppi, 369));
    EXPECT_EQ(facts.Client.Height, At(ppi, 171));
    const std::pair<const char*, TRect> design[] = {
        {"txt1", {8, 8, 193, 92}},        {"lcom", {8, 106, 193, 21}},
        {"cmb", {8, 128, 89, 21}},        {"StatusBar1", {0, 152, 369, 19}},
        {"cb", {103, 128, 97, 20}},       {"Button10", {207, 8, 50, 20}},
        {"Button1", {260, 8, 50, 20}},    {"Button17", {313, 8, 50, 20}},
        {"Button2", {207, 32, 50, 20}},   {"Button7", {260, 32, 50, 20}},
        {"Button3", {313, 32, 50, 20}},   {"Button8", {207, 56, 50, 20}},
        {"Button4", {260, 56, 50, 20}},   {"Button9", {313, 56, 50, 20}},
        {"Button11", {207, 80, 50, 20}},  {"Button12", {260, 80, 50, 20}},
        {"Button18", {313, 80, 50, 20}},  {"Button5", {206, 104, 50, 20}},
        {"Button13", {260, 104, 50, 20}}, {"Button15", {313, 104, 50, 20}},
        {"Button6", {206, 128, 50, 20}},  {"Button14", {260, 128, 50, 20}},
        {"Button16", {313, 128, 50, 20}},
    };
    ASSERT_EQ(form->Controls().size(), std::size(design));
    for (const auto& [name, rect] : design) {
        auto* control = Find<TControl>(*form, name);
        ASSERT_NE(control, nullptr) << name;
        EXPECT_EQ(control->BoundsRect(), At(ppi, rect)) << name;
    }
    EXPECT_EQ(form->StatusBar1->PanelRect(0).Width, At(ppi, 200));
    EXPECT_EQ(form->StatusBar1->PanelRect(1).Left, At(ppi, 200));
    if (!Points) return;
    // The font keeps its size in points, so its pixels follow the density.
    for (TControl* control :
         {static_cast<TControl*>(form->Button1), static_cast<TControl*>(form->txt1),
          static_cast<TControl*>(form->cmb)}) {
        const FormsTest::TFontFacts font = FormsTest::FontOf(*control);
        EXPECT_GE(font.Points, 6.0) << control->Name();
        EXPECT_LE(font.Points, 8.0) << control->Name();
    }
}

TEST_F(DpiTest, ComboListItemHeightInProportion) {
    for (TComboBox* box : {form->cmb, form->lcom})
        EXPECT_EQ(FormsTest::ShownItemHeight(*box), At(Ppi(), 13)) << box->Name();
}

TEST_F(DpiTest, NothingIsCut) {
    const FormsTest::TWindowFacts facts = FormsTest::WindowFacts(*form);
    for (TControl* control : form->Controls()) {
        SCOPED_TRACE(control->Name());
        const TRect place = control->BoundsRect();
        EXPECT_GE(place.Left, 0);
        EXPECT_GE(place.Top, 0);
        EXPECT_LE(place.Left + place.Width, facts.Client.Width);
        EXPECT_LE(place.Top + place.Height, facts.Client.Height);
        const int line = FormsTest::FontOf(*control).Height;
        if (auto* button = dynamic_cast<TButton*>(control)) {
            EXPECT_LE(FormsTest::CaptionWidth(*button), FormsTest::CaptionRoom(*button));
            EXPECT_LE(line, place.Height);
        } else if (dynamic_cast<TComboBox*>(control)) {
            EXPECT_LT(line, place.Height);
        } else if (dynamic_cast<TMemo*>(control)) {
            EXPECT_LE(5 * line, place.Height);  // five lines of replies show
        } else {
            EXPECT_LT(line, place.Height);  // the status bar's own font
        }
    }
}

#if defined(_WIN32)
// Moved to a monitor of another density, the window scales as at its start,
// goes where the system suggests, and its font follows; and back again.
TEST_F(DpiTest, AMoveToAnotherDensityRescalesAsAtTheStart) {
    form->Show();
    const int start = Ppi();
    const HWND window = static_cast<HWND>(form->Handle());
    const int startFont = FormsTest::FontOf(*form->Button1).Height;
    for (const int ppi : {start * 3 / 2, start}) {
        SCOPED_TRACE(ppi);
        RECT now{};
        GetWindowRect(window, &now);
        RECT suggested{now.left + 10, now.top + 20, now.right + 10, now.bottom + 20};
        SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(ppi, ppi),
                     reinterpret_cast<LPARAM>(&suggested));
        EXPECT_EQ(Ppi(), ppi);
        ExpectInProportion(ppi, ppi == start);
        RECT moved{};
        GetWindowRect(window, &moved);
        EXPECT_EQ(moved.left, suggested.left);
        EXPECT_EQ(moved.top, suggested.top);
        const int font = FormsTest::FontOf(*form->Button1).Height;
        EXPECT_NEAR(font, startFont * ppi / start, 2 + startFont * ppi / start / 6);
    }
}

// Each combo box's dropped list, as it opens, shows its longest item whole
// in the box's font, with the list's scroll bar beside it.
TEST_F(DpiTest, DroppedListsShowTheirLongestItemWhole) {
    form->Show();
    for (TComboBox* box : {form->cmb, form->lcom}) {
        SCOPED_TRACE(box->Name());
        ASSERT_GT(box->Items().Count(), 0);
        const HWND window = static_cast<HWND>(box->Handle());
        HDC dc = GetDC(window);
        HGDIOBJ old =
            SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(window, WM_GETFONT, 0, 0)));
        int widest = 0;
        std::string longest;
        for (int i = 0; i < box->Items().Count(); ++i) {
            const std::string item = box->Items().Strings(i);
            wchar_t wide[256] = {};
            const int n = MultiByteToWideChar(CP_UTF8, 0, item.c_str(), -1, wide, 256) - 1;
            SIZE size{};
            GetTextExtentPoint32W(dc, wide, n, &size);
            if (size.cx > widest) widest = size.cx, longest = item;
        }
        SelectObject(dc, old);
        ReleaseDC(window, dc);
        const int needed = widest + GetSystemMetrics(SM_CXVSCROLL);
        EXPECT_GE(SendMessageW(window, CB_GETDROPPEDWIDTH, 0, 0), needed) << longest;
        SendMessageW(window, CB_SHOWDROPDOWN, TRUE, 0);
        COMBOBOXINFO info{};
        info.cbSize = sizeof info;
        ASSERT_TRUE(GetComboBoxInfo(window, &info));
        RECT list{};
        GetWindowRect(info.hwndList, &list);
        SendMessageW(window, CB_SHOWDROPDOWN, FALSE, 0);
        EXPECT_GE(list.right - list.left, needed) << longest;
    }
}

// The program's manifest as the system reads it: aware of the system's
// pixels per inch, and the common controls of version 6. The test programs
// carry the manifest of the console.
TEST_F(DpiTest, ManifestDeclaresAwarenessAndCommonControls6) {
    wchar_t value[32] = {};
    SIZE_T written = 0;
    ASSERT_TRUE(QueryActCtxSettingsW(0, nullptr,
                                     L"http://schemas.microsoft.com/SMI/2005/WindowsSettings",
                                     L"dpiAware", value, std::size(value), &written))
        << GetLastError();
    EXPECT_STREQ(value, L"true/pm");  // per monitor, and the system's density before 8.1
    ASSERT_TRUE(QueryActCtxSettingsW(0, nullptr,
                                     L"http://schemas.microsoft.com/SMI/2016/WindowsSettings",
                                     L"dpiAwareness", value, std::size(value), &written))
        << GetLastError();
    EXPECT_STREQ(value, L"PerMonitorV2, PerMonitor");
    // Only the buttons of version 6 answer for their ideal size.
    SIZE ideal{};
    EXPECT_TRUE(SendMessageW(static_cast<HWND>(form->Button1->Handle()), BCM_GETIDEALSIZE, 0,
                             reinterpret_cast<LPARAM>(&ideal)));
    EXPECT_GT(ideal.cx, 0);
}
#endif

}  // namespace
}  // namespace consoletest
