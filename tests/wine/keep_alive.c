/* Kept running under Wine for the whole test run, so the Wine session stays
 * up between the short test processes (without it, parallel starts now and
 * then fail to set up their windows). Ends when its parent kills it. */
#include <windows.h>

int main(void) {
    Sleep(INFINITE);
    return 0;
}
