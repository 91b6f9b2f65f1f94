// Which requests reach the command bridge, and which navigations stay in the application.
#include <gtest/gtest.h>

#include "corvane_shell/bridge_gate.hpp"

namespace {

using corvane_shell::BridgeRequest;

TEST(BridgeGate, OnlyTheOwnPageInTheMainWindowIsAnswered) {
  // Fields in order: method, request URI, Origin header, whether the request comes from the main
  // window, and the URI of that window's main frame.
  const BridgeRequest own{"POST", "corvane://app/__ipc/get_config", "corvane://app", true, "corvane://app/connect"};
  EXPECT_TRUE(corvane_shell::bridge_admits(own));
  // The engine sends no Origin on a same-origin call.
  EXPECT_TRUE(corvane_shell::bridge_admits({"POST", own.uri, "", true, own.main_frame_uri}));
  struct Case {
    const char* why;
    BridgeRequest request;
  };
  // Each case changes one field of the admitted request, so a refusal pins down which check it
  // hit.
  const Case refused[] = {
      {"a read", {"GET", own.uri, own.origin_header, true, own.main_frame_uri}},
      {"another window", {"POST", own.uri, own.origin_header, false, own.main_frame_uri}},
      {"another origin", {"POST", own.uri, "http://example.com", true, own.main_frame_uri}},
      {"an opaque origin (sandboxed frame, data:)", {"POST", own.uri, "null", true, own.main_frame_uri}},
      {"a look-alike origin", {"POST", own.uri, "corvane://app.evil", true, own.main_frame_uri}},
      {"a look-alike host", {"POST", "corvane://apple/__ipc/x", own.origin_header, true, own.main_frame_uri}},
      {"a main frame elsewhere", {"POST", own.uri, own.origin_header, true, "http://example.com/"}},
      {"a main frame on a look-alike", {"POST", own.uri, own.origin_header, true, "corvane://app:80/"}},
  };
  for (const auto& [why, request] : refused) EXPECT_FALSE(corvane_shell::bridge_admits(request)) << why;
}

TEST(BridgeGate, NavigationStaysInsideTheOrigin) {
  // Matching is exact on scheme and host and case-sensitive; a path, query or fragment may follow,
  // but a longer host, a port, user info or another scheme is outside.
  const std::pair<const char*, bool> cases[] = {
      {"corvane://app", true},          {"corvane://app/", true},        {"corvane://app/settings?x=1", true},
      {"corvane://app#top", true},      {"corvane://app.example/", false}, {"corvane://apps/", false},
      {"corvane://app@evil.example/", false}, {"http://app/", false},     {"about:blank", false},
      {"CORVANE://APP/", false},
  };
  for (const auto& [uri, own] : cases) EXPECT_EQ(corvane_shell::is_own_origin(uri), own) << uri;
}

}  // namespace
