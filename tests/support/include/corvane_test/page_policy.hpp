// The content security policy the application's page must be served with, written out
// directive by directive, so a test compares what the page receives with this list and not
// with the output of the function that builds it.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace corvane_test {

// `script_hashes`: the "'sha256-...'" sources of the page's compiled scripts.
inline std::string expected_page_policy(std::span<const std::string_view> script_hashes) {
  std::string scripts = "'self'";
  for (std::string_view hash : script_hashes) {
    scripts += ' ';
    scripts += hash;
  }
  return "default-src 'self'; "
         "script-src " + scripts + "; "
         "style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: blob:; "
         "connect-src 'self'; "
         "object-src 'none'; "
         "base-uri 'self'; "
         "frame-ancestors 'none'";
}

}  // namespace corvane_test
