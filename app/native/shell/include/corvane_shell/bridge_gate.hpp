// Who may reach the command bridge: the application's own page, in the main frame of the
// window "main". Everything else gets no answer at all.
#pragma once

#include <string_view>

namespace corvane_shell {

struct BridgeRequest {
  std::string_view method;
  // The request's own address (scheme://host/__ipc/<name>).
  std::string_view uri;
  // The Origin header the engine set on the request; empty when none (same-origin).
  std::string_view origin_header;
  // Whether the request came from the web view of the window "main".
  bool from_main_window = false;
  // What that web view shows in its main frame.
  std::string_view main_frame_uri;
};

bool bridge_admits(const BridgeRequest& request);

// Whether a navigation to `uri` stays inside the application's origin.
bool is_own_origin(std::string_view uri);

}  // namespace corvane_shell
