// The host name from gethostname(2).
#include "corvane_platform/host_name.hpp"

#include <unistd.h>

#include <cstdint>
#include <string_view>

#include "corvane_core/utf8.hpp"
#include "os_error.hpp"

namespace corvane_platform {

corvane_core::Result<std::string> host_name() {
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return last_os_error();
  std::string_view name(buffer);
  name = name.substr(0, name.find('.'));
  if (name.empty()) {
    return corvane_core::CoreError::io(corvane_core::IoError::with_message(
        corvane_core::IoErrorKind::InvalidData, "the host name is empty"));
  }
  // The name goes into JSON and the UI unchanged.
  return corvane_core::to_valid_utf8(name);
}

}  // namespace corvane_platform
