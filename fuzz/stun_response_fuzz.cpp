// Feeds arbitrary datagrams to the STUN response reader. Each datagram is read as the
// answer to its own transaction id (bytes 8 to 19), so that the attribute walk runs, and
// to a fixed one. An address it finds is dotted decimal; bytes past the header's message
// length change nothing; another id is refused as a mismatch, or for a reason found before.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "corvane_network/stun/message.hpp"
#include "fuzz_check.hpp"

namespace stun = corvane_network::stun;
using corvane_fuzz::require;

namespace {

bool is_dotted_quad(const std::string& text) {
  int parts = 0;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find('.', at), text.size());
    const std::string part = text.substr(at, end - at);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    if (std::stoi(part) > 255) return false;
    ++parts;
    at = end + 1;
  }
  return parts == 4;
}

std::string outcome(const corvane_core::Result<std::string>& read) {
  return read ? "ok " + *read : std::string(read.error().text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> datagram(data, size);
  stun::TransactionId own{};
  if (size >= stun::kHeaderSize) std::copy(data + 8, data + 20, own.begin());
  const auto read = stun::parse_binding_response(datagram, own);
  if (size < stun::kHeaderSize) {
    require(!read && read.error().text() == "STUN response too short");
    return 0;
  }
  if (read) require(is_dotted_quad(*read));

  const std::size_t limit = stun::kHeaderSize + (static_cast<std::size_t>(data[2]) << 8 | data[3]);
  if (limit < size) require(outcome(stun::parse_binding_response(datagram.first(limit), own)) == outcome(read));

  stun::TransactionId other = own;
  other[0] ^= 0x01;
  const auto refused = stun::parse_binding_response(datagram, other);
  require(!refused);
  const std::string reason(refused.error().text());
  require(reason == "STUN transaction mismatch" || (!read && reason == read.error().text()));
  return 0;
}
