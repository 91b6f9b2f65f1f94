// The page's content security policy and the checks that keep the bridge to its own page.
#include <string>

#include "corvane_shell/bridge_gate.hpp"
#include "corvane_shell/shell.hpp"

namespace corvane_shell {

std::string content_security_policy(const AssetTable& assets) {
  // Every exchange of the page goes through its own origin; the release policy names no
  // development server.
  std::string script_src = "'self'";
  for (std::string_view hash : assets.script_hashes) {
    script_src += ' ';
    script_src += hash;
  }
  return "default-src 'self'; script-src " + script_src +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; connect-src 'self'; "
         "object-src 'none'; base-uri 'self'; frame-ancestors 'none'";
}

bool is_own_origin(std::string_view uri) {
  // The origin ends at the host: nothing but a path, query or fragment may follow.
  if (!uri.starts_with(kOrigin)) return false;
  std::string_view rest = uri.substr(kOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool bridge_admits(const BridgeRequest& request) {
  // The engine names the origin of every cross-origin request (an opaque one as "null") and
  // may leave it out on a same-origin one; a named origin must be ours.
  const bool origin_ours = request.origin_header.empty() || request.origin_header == kOrigin;
  return request.method == "POST" && request.from_main_window && origin_ours && is_own_origin(request.uri) &&
         is_own_origin(request.main_frame_uri);
}

}  // namespace corvane_shell
