// The notification-area icon's image (app/native/icons/icon.png), compiled into the program
// as 512 x 512 RGBA pixels (library corvane-shell-tray-icon).
#pragma once

#include "corvane_shell/shell.hpp"

namespace corvane_shell {

RgbaImage compiled_tray_icon();

}  // namespace corvane_shell
