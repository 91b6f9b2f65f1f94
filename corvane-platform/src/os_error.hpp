// Io errors from OS error numbers.
#pragma once

#include <cerrno>

#include "corvane_core/error.hpp"

namespace corvane_platform {

inline corvane_core::CoreError os_error(int code) { return corvane_core::CoreError::from_errno(code); }

// The error of the system call that just failed.
inline corvane_core::CoreError last_os_error() { return os_error(errno); }

}  // namespace corvane_platform
