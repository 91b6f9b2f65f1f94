// The X11 input backend, made by the Linux factory.
#pragma once

#include <memory>
#include <string>

#include "corvane_input/platform/input.hpp"

namespace corvane_input::platform::x11 {

corvane_core::Result<std::unique_ptr<InputBackend>> open_x11_input(const std::string& display);

}  // namespace corvane_input::platform::x11
