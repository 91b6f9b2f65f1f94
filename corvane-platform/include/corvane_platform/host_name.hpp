// The name of this computer as other devices should see it.
#pragma once

#include <string>

#include "corvane_core/result.hpp"

namespace corvane_platform {

// The host name without its domain (cut at the first dot), as valid UTF-8: bytes that
// are not valid UTF-8 become U+FFFD. Fails when the system cannot tell it or it is empty.
corvane_core::Result<std::string> host_name();

}  // namespace corvane_platform
