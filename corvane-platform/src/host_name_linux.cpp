// The host name from gethostname(2).
#include "corvane_platform/host_name.hpp"

#include <unistd.h>

#include <cstdint>
#include <string_view>

#include "os_error.hpp"

namespace corvane_platform {
namespace {

// Copies valid UTF-8 through and replaces each maximal invalid subpart by U+FFFD, so
// the name can go into JSON and the UI unchanged.
std::string to_valid_utf8(std::string_view in) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto lead = static_cast<std::uint8_t>(in[i]);
    if (lead < 0x80) {
      out.push_back(in[i++]);
      continue;
    }
    // Continuation bytes needed, and the allowed range of the first one (which rules
    // out overlong forms, surrogates and values above U+10FFFF).
    std::size_t need = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    std::size_t end = i + 1;
    bool valid = need > 0;
    for (std::size_t k = 0; k < need; ++k, ++end) {
      if (end >= in.size()) {
        valid = false;
        break;
      }
      const auto byte = static_cast<std::uint8_t>(in[end]);
      if (byte < (k == 0 ? low : 0x80) || byte > (k == 0 ? high : 0xBF)) {
        valid = false;
        break;
      }
    }
    if (valid) {
      out.append(in.substr(i, end - i));
    } else {
      out.append(kReplacement);
    }
    i = end;
  }
  return out;
}

}  // namespace

corvane_core::Result<std::string> host_name() {
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return last_os_error();
  std::string_view name(buffer);
  name = name.substr(0, name.find('.'));
  if (name.empty()) {
    return corvane_core::CoreError::io(corvane_core::IoError::with_message(
        corvane_core::IoErrorKind::InvalidData, "the host name is empty"));
  }
  return to_valid_utf8(name);
}

}  // namespace corvane_platform
