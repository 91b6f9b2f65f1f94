// UpdateService: answers whether a newer version is known. Nothing fills the latest
// version and nothing is ever contacted, so every check answers "none known".
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "corvane_core/result.hpp"

namespace corvane_services::services::update {

class UpdateService {
public:
  // `update_url` as configured at start-up; later setting changes do not reach it.
  explicit UpdateService(std::string update_url) : update_url_(std::move(update_url)) {}

  // Logs the check with the held URL, which is only ever logged: never parsed or fetched.
  boost::asio::awaitable<corvane_core::Result<std::optional<std::string>>> check_for_updates() const;

  const std::string& update_url() const { return update_url_; }

private:
  const std::string update_url_;
  const std::optional<std::string> latest_version_;
};

}  // namespace corvane_services::services::update
