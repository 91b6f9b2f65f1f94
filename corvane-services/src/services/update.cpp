/*
 * Answers an update check by logging the update URL with the running version, then returning the
 * latest version the service already holds.
 */
#include "corvane_services/services/update.hpp"

#include "corvane_common/config_endpoints.hpp"
#include "corvane_common/logging.hpp"

CORVANE_LOG_TARGET("corvane_services::services::update");

namespace corvane_services::services::update {

boost::asio::awaitable<corvane_core::Result<std::optional<std::string>>> UpdateService::check_for_updates() const {
  CORVANE_INFO("Checking for updates", field("url", update_url_),
               field("current", corvane_common::config::kAppVersion));
  co_return latest_version_;
}

}  // namespace corvane_services::services::update
