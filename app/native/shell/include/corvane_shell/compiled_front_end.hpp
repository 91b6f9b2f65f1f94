// The front end's build output, compiled into the program (library corvane-shell-front-end).
#pragma once

#include "corvane_shell/asset_table.hpp"

namespace corvane_shell {

AssetTable compiled_front_end();

}  // namespace corvane_shell
