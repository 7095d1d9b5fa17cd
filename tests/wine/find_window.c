/* Exits 0 when a top-level window with the title given as the argument
 * exists in the Wine session, 1 otherwise. scripts/test-windows waits with it
 * until keep_alive.exe holds its window. */
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 2;
    return FindWindowW(NULL, argv[1]) != NULL ? 0 : 1;
}
