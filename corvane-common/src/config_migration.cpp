// The repair of stored configurations: stale signalling URLs and retired STUN servers.
#include <algorithm>
#include <string>

#include "corvane_common/config.hpp"
#include "corvane_common/logging.hpp"

CORVANE_LOG_TARGET("corvane_common::config");

namespace corvane_common::config {

// A URL counts as stale when any entry of kStaleSignalingParts occurs anywhere in it, so a part
// also matches inside a longer host or path. It also counts as stale when it begins with
// kDefaultSignalingPlainUrl.
bool is_stale_signaling_url(std::string_view url) {
  return std::ranges::any_of(kStaleSignalingParts,
                             [url](std::string_view part) { return url.find(part) != url.npos; }) ||
         url.starts_with(kDefaultSignalingPlainUrl);
}

// Repairs the network settings in place and returns true when anything changed, so the caller can
// tell whether the stored file needs rewriting.
bool AppConfig::migrate() {
  bool changed = false;
  if (is_stale_signaling_url(network.signaling_url)) {
    CORVANE_INFO("Migrating stale signaling URL", field("old_url", network.signaling_url),
                 field("new_url", kDefaultSignalingUrl));
    network.signaling_url = std::string(kDefaultSignalingUrl);
    changed = true;
  }
  // Drops every STUN entry that contains kRetiredSignalingHost; erase_if returns how many were
  // removed.
  const auto retired = std::erase_if(network.stun_servers, [](const std::string& entry) {
    return entry.find(kRetiredSignalingHost) != std::string::npos;
  });
  if (retired != 0) changed = true;
  // Runs after the removal, so a list that held only retired hosts, or was empty to begin with,
  // gets the default STUN servers.
  if (network.stun_servers.empty()) {
    network.stun_servers = NetworkConfig::defaults().stun_servers;
    changed = true;
  }
  return changed;
}

}  // namespace corvane_common::config
