// Writes the fuzzer's starting corpus into the folder given as the only argument: one file
// per kind of well-formed frame, and one stream of several frames.
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "corvane_network/lan_session/wire.hpp"

namespace ls = corvane_network::lan_session;

namespace {

// encode_frame_header receives the kind and the body length cast to 32 bits; the header bytes are
// followed by the body as given.
ls::Bytes frame(std::uint8_t kind, const ls::Bytes& body) {
  const auto header = ls::encode_frame_header(kind, static_cast<std::uint32_t>(body.size()));
  ls::Bytes out(header.begin(), header.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Returns false when the file cannot be opened, the write is short or the close fails; the close
// always runs once the file is open.
bool write_seed(const std::string& folder, const std::string& name, const ls::Bytes& bytes) {
  std::FILE* file = std::fopen((folder + "/" + name).c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  // Exits with 2 unless exactly one folder is given, 1 when a seed cannot be written, and 0 once
  // every file exists.
  if (argc != 2) return 2;
  const std::string folder = argv[1];
  // The key is filled with one fixed byte, so every run writes the same seeds.
  std::array<std::uint8_t, ls::kHelloKeySize> key{};
  key.fill(0x42);
  const std::vector<std::pair<std::string, ls::Bytes>> seeds = {
      {"hello", frame(16, ls::HandshakeHello::encode(2, key, "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ"))},
      {"tag", frame(19, ls::Bytes(32, 7))},
      {"move", frame(2, ls::encode_mouse_move(-1, 300))},
      {"button", frame(3, ls::encode_mouse_button(1, true))},
      {"key", frame(4, ls::encode_key(0x41, true, 0x1e, true))},
      {"scroll", frame(5, ls::encode_scroll(0, -2))},
      {"request", frame(17, ls::encode_connection_request("Desk PC \xc3\xa9", "123456789"))},
      {"decision", frame(18, ls::encode_approval_decision(false, " Connection request expired "))},
  };
  // The stream joins the frames in list order and is written last; the first seed that fails to
  // write ends the run before the stream exists.
  ls::Bytes stream;
  for (const auto& [name, bytes] : seeds) {
    if (!write_seed(folder, name, bytes)) return 1;
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  }
  return write_seed(folder, "stream", stream) ? 0 : 1;
}
