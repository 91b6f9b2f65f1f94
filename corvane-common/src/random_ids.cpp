// Fresh identifiers from corvane-platform's secure random generator.
#include "corvane_common/random_ids.hpp"

#include "corvane_platform/secure_random.hpp"

namespace corvane_common::ids {

corvane_core::Result<Uuid> new_random_uuid() {
  CORVANE_TRY_ASSIGN(const auto bytes, corvane_platform::random_array<16>());
  return Uuid::from_random_bytes(bytes);
}

}  // namespace corvane_common::ids
