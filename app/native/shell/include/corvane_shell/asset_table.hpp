// The front end's built files, compiled into the program as Brotli streams keyed by request
// path, and the lookup the asset server follows. The table is read-only data; nothing is read
// from disk at run time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace corvane_shell {

struct Asset {
  // A leading "/", forward slashes; matched exactly and case-sensitively.
  std::string_view path;
  // One complete Brotli stream of the file as the front-end build wrote it.
  std::span<const std::uint8_t> brotli;
};

struct AssetTable {
  std::span<const Asset> assets;
  // "'sha256-<base64>'" of every script, for the page's script-src.
  std::span<const std::string_view> script_hashes;
};

inline constexpr std::string_view kPagePath = "/index.html";

// The asset for a request path: the path itself (a trailing "/" dropped), then the path
// with "/index.html", then with ".html", and otherwise the page, so that the client-side
// routes all load it. Null only when the table has no page either.
const Asset* find_asset(const AssetTable& table, std::string_view request_path);

// The decoded bytes; nullopt when the stream is damaged (a build defect).
std::optional<std::vector<std::uint8_t>> decode_asset(const Asset& asset);

// The content type the asset server sends for a path, by its extension.
std::string_view mime_type_for(std::string_view path);

}  // namespace corvane_shell
