/*
 * Finds compiled asset entries for request paths, decodes their Brotli bodies and picks a MIME
 * type from a path's suffix. A caller resolves a request path with find_asset, decodes the found
 * entry with decode_asset, then takes the type of that entry's path from mime_type_for. Because
 * the lookup falls back to the page entry, a path that matches nothing still yields that entry
 * when the table holds it.
 */
#include "corvane_shell/asset_table.hpp"

#include <array>
#include <memory>
#include <string>
#include <utility>

#include <brotli/decode.h>

namespace corvane_shell {

namespace {

// Linear scan where the first entry whose path equals the argument byte for byte wins, so case and
// trailing slashes matter; nullptr when nothing matches.
const Asset* exact(const AssetTable& table, std::string_view path) {
  for (const Asset& asset : table.assets) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

}  // namespace

const Asset* find_asset(const AssetTable& table, std::string_view request_path) {
  std::string_view path = request_path;
  // "/docs/" becomes "/docs" and is tried as "/docs", "/docs/index.html", "/docs.html" and finally
  // the page entry; a lone "/" keeps its slash.
  if (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  if (const Asset* found = exact(table, path)) return found;
  // For the root the base is empty, so the next try is "/index.html" rather than "//index.html".
  std::string base(path == "/" ? std::string_view{} : path);
  if (const Asset* found = exact(table, base + "/index.html")) return found;
  if (const Asset* found = exact(table, base + ".html")) return found;
  return exact(table, kPagePath);
}

std::optional<std::vector<std::uint8_t>> decode_asset(const Asset& asset) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::size_t available_in = asset.brotli.size();
  const std::uint8_t* next_in = asset.brotli.data();
  // Output is drained 64 KiB at a time and appended to out, so the decoded size needs no advance
  // knowledge.
  std::array<std::uint8_t, 64 * 1024> chunk;
  for (;;) {
    std::size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    BrotliDecoderResult result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                               &available_out, &next_out, nullptr);
    out.insert(out.end(), chunk.data(), next_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream mean the entry is not what the build wrote.
      if (available_in != 0) return std::nullopt;
      return out;
    }
    // A filled chunk only needs another pass. All input was handed over at the start, so any other
    // result is final.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // an error, or the stream ends early
  }
}

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  }};
  for (const auto& [extension, type] : kTypes) {
    // The first suffix in table order that matches wins. The test is case sensitive, so "LOGO.PNG"
    // gets the fallback type.
    if (path.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

}  // namespace corvane_shell
