// Identifier helpers that need no template.
#include "corvane_common/ids.hpp"

namespace corvane_common::ids {

std::string short_form(const Uuid& uuid) { return uuid.to_string().substr(0, 8); }

}  // namespace corvane_common::ids
