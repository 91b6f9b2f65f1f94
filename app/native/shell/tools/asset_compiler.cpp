// Build-time tool: turns the front end's build output into a C++ source holding the asset
// table (path -> Brotli stream) and the script hashes of the page's content security policy.
//
//   corvane-asset-compiler <build output folder> <output .cpp> <namespace::function>
//
// The output defines `corvane_shell::AssetTable <namespace::function>()`.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>

namespace fs = std::filesystem;

namespace {

// One entry per regular file under the build output folder; `path` is rooted at "/" with forward
// slashes, and `brotli` holds the compressed file, so the table never stores the raw bytes.
struct Entry {
  std::string path;
  std::vector<std::uint8_t> brotli;
  std::string script_hash;  // empty unless a script
};

// Reads the whole file as bytes and throws if it cannot be opened; `main` turns the throw into
// exit code 1.
std::vector<std::uint8_t> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& data) {
  // The buffer starts at Brotli's worst-case size plus 16 bytes, so the compressor always has
  // room. `size` goes in as the capacity and comes back as the bytes written, which `resize` then
  // keeps.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 16);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             data.data(), &size, out.data())) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

// Hashes the uncompressed bytes, because the page's security policy checks a script as the browser
// receives it. The result is in the quoted source form the policy uses, `'sha256-<base64>'`.
std::string sha256_source(const std::vector<std::uint8_t>& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (!EVP_Digest(data.data(), data.size(), digest, &digest_size, EVP_sha256(), nullptr)) {
    throw std::runtime_error("sha-256 failed");
  }
  // `EVP_EncodeBlock` writes 4 characters per 3 input bytes plus a closing NUL. For SHA-256's 32
  // bytes that is 4 * 11 + 1 = 45 bytes, and the resize keeps the 44 written characters.
  std::string encoded(4 * ((digest_size + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, static_cast<int>(digest_size));
  encoded.resize(static_cast<std::size_t>(written));
  return "'sha256-" + encoded + "'";
}

// A path is written into a C++ string literal; keep the table to plain names.
void check_path(const std::string& path) {
  for (char c : path) {
    // A quote or backslash would end or change the generated literal, and control bytes below 0x20
    // cannot appear in it raw. Bytes from 0x80 up are accepted.
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
      throw std::runtime_error("unsupported character in asset path " + path);
    }
  }
}

std::string render(const std::vector<Entry>& entries, const std::string& qualified_name) {
  std::string ns, name = qualified_name;
  // The name is split at its last "::": "a::b::assets" gives namespace "a::b" and function
  // "assets". A name without "::" defines the function in the global namespace.
  if (auto split = qualified_name.rfind("::"); split != std::string::npos) {
    ns = qualified_name.substr(0, split);
    name = qualified_name.substr(split + 2);
  }
  std::ostringstream out;
  out << "// Generated at build time from the front end's build output; not edited by hand.\n"
      << "#include <cstdint>\n#include <string_view>\n\n#include \"corvane_shell/asset_table.hpp\"\n\n"
      << "namespace {\n\n";
  // Each entry gets an array named by its index, written 24 bytes to a line. `kAssets` below
  // refers to these arrays by the same index.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out << "constexpr std::uint8_t kData" << i << "[] = {";
    const auto& bytes = entries[i].brotli;
    for (std::size_t b = 0; b < bytes.size(); ++b) {
      if (b % 24 == 0) out << "\n   ";
      char hex[8];
      std::snprintf(hex, sizeof hex, " 0x%02x,", bytes[b]);
      out << hex;
    }
    out << "\n};\n\n";
  }
  out << "constexpr corvane_shell::Asset kAssets[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out << "    {\"" << entries[i].path << "\", {kData" << i << ", sizeof kData" << i << "}},\n";
  }
  out << "};\n\n";
  std::vector<std::string> hashes;
  for (const auto& entry : entries) {
    if (!entry.script_hash.empty()) hashes.push_back(entry.script_hash);
  }
  // `kScriptHashes` is only written when at least one script exists, since C++ has no empty array;
  // otherwise the table gets `{}`.
  if (!hashes.empty()) {
    out << "constexpr std::string_view kScriptHashes[] = {\n";
    for (const auto& hash : hashes) out << "    \"" << hash << "\",\n";
    out << "};\n\n";
  }
  out << "}  // namespace\n\n";
  if (!ns.empty()) out << "namespace " << ns << " {\n\n";
  out << "corvane_shell::AssetTable " << name << "() {\n"
      << "  return {kAssets, " << (hashes.empty() ? "{}" : "kScriptHashes") << "};\n}\n";
  if (!ns.empty()) out << "\n}  // namespace " << ns << "\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <build output folder> <output .cpp> <namespace::function>\n", argv[0]);
    return 2;
  }
  try {
    const fs::path root = argv[1];
    std::vector<Entry> entries;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
      if (!item.is_regular_file()) continue;
      // The path is relative to the folder and written with forward slashes, then given a leading
      // "/": "assets/app.js" becomes "/assets/app.js".
      std::string path = "/" + item.path().lexically_relative(root).generic_string();
      check_path(path);
      auto data = read_file(item.path());
      Entry entry{path, compress(data), {}};
      if (path.ends_with(".js") || path.ends_with(".mjs")) entry.script_hash = sha256_source(data);
      entries.push_back(std::move(entry));
    }
    // An empty folder is treated as a build failure rather than producing an empty table.
    if (entries.empty()) throw std::runtime_error("no files in " + root.string());
    // The same output for the same input, whatever order the folder lists.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
    const std::string source = render(entries, argv[3]);
    // Rewrite only on change, so an unchanged front end recompiles nothing.
    const fs::path output = argv[2];
    // If the existing file matches byte for byte, the tool returns without touching it, so its
    // timestamp stays unchanged.
    if (fs::exists(output)) {
      auto existing = read_file(output);
      if (std::string(existing.begin(), existing.end()) == source) return 0;
    }
    fs::create_directories(output.parent_path());
    std::ofstream(output, std::ios::binary | std::ios::trunc) << source;
    return 0;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "asset compiler: %s\n", failure.what());
    return 1;
  }
}
