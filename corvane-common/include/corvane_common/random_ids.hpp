// Fresh identifiers drawn from the operating system's secure random generator.
#pragma once

#include <concepts>

#include "corvane_common/ids.hpp"
#include "corvane_core/result.hpp"
#include "corvane_core/uuid.hpp"

namespace corvane_common::ids {

// A random version-4 UUID. Fails with the generator's Io error: an identifier is never
// made from anything weaker.
corvane_core::Result<Uuid> new_random_uuid();

// A fresh identifier of one kind: new_random<DeviceId>().
template <class IdType>
  requires std::constructible_from<IdType, const Uuid&>
corvane_core::Result<IdType> new_random() {
  CORVANE_TRY_ASSIGN(const Uuid uuid, new_random_uuid());
  return IdType(uuid);
}

}  // namespace corvane_common::ids
