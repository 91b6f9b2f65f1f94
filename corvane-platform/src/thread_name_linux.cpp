// Thread names through pthread_setname_np.
#include "corvane_platform/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace corvane_platform {

void set_current_thread_name(std::string_view name) {
  // Linux refuses names of 16 bytes or more instead of cutting them.
  const std::string cut(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace corvane_platform
