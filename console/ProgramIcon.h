// The program's icon (the desktop entry's, drawn at 64 pixels) as PNG, for
// the title bar of the main window. Made by the build from the icon in
// packaging/.
#pragma once

#include <string_view>

namespace console {

std::string_view ProgramIcon();

}  // namespace console
