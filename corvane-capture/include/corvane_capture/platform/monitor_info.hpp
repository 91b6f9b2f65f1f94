// One display of the virtual screen, as the monitor list reports it.
#pragma once

#include <cstdint>
#include <string>

namespace corvane_capture::platform {

struct MonitorInfo {
  // Position in the enumeration: 0, 1, 2 ...
  std::uint32_t index = 0;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Top-left corner in virtual-screen coordinates.
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool is_primary = false;
  std::uint32_t refresh_rate = 60;
  double scale_factor = 1.0;

  bool operator==(const MonitorInfo&) const = default;
};

}  // namespace corvane_capture::platform
