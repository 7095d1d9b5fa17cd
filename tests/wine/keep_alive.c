/* Kept running under Wine for the whole test run, so the Wine session and
 * its desktop stay up between the short test processes (without it,
 * parallel starts now and then fail to set up their windows). It holds a
 * window, never shown, and serves its messages, so that broadcasts to every
 * top-level window are answered. Ends when its parent kills it. */
#include <windows.h>

int main(void) {
    HWND window = CreateWindowExW(0, L"STATIC", L"keep_alive", WS_POPUP, 0, 0, 1, 1, NULL, NULL,
                                  GetModuleHandleW(NULL), NULL);
    if (window == NULL) return 1;
    MSG msg;
    while (GetMessageW(&msg, NULL, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}
