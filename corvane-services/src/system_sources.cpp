// The real wall clock.
#include "corvane_services/system_sources.hpp"

#include "corvane_platform/wall_clock.hpp"

namespace corvane_services {

corvane_core::Timestamp system_now() { return corvane_platform::wall_clock_now(); }

}  // namespace corvane_services
