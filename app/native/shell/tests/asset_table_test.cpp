// The compiled asset table: what the build-time compiler writes for a small build folder,
// the lookup the asset server follows, and the table compiled from the real front end.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_shell/asset_table.hpp"
#include "corvane_shell/compiled_front_end.hpp"
#include "corvane_shell/shell.hpp"
#include "corvane_test/page_policy.hpp"
#include "corvane_test/subprocess.hpp"

namespace corvane_shell_test {
// Defined elsewhere in the test sources; each test here builds its table from the small build
// folder that fixture_dir points at.
corvane_shell::AssetTable fixture_front_end();
}

namespace {

using corvane_shell::AssetTable;

// With CORVANE_SOURCE_DIR unset, the folder is looked up relative to the current working
// directory.
std::filesystem::path fixture_dir() {
  const char* root = std::getenv("CORVANE_SOURCE_DIR");
  return std::filesystem::path(root ? root : ".") / "app/native/shell/tests/fixture_dist";
}

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A failed decode is recorded against the asset's path and yields an empty string, so the caller's
// comparisons still run and report the mismatch.
std::string decoded_text(const corvane_shell::Asset& asset) {
  auto bytes = corvane_shell::decode_asset(asset);
  EXPECT_TRUE(bytes) << asset.path;
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TEST(AssetCompiler, EveryFileOfTheBuildFolderDecodesToItsBytesUnderItsPath) {
  const AssetTable table = corvane_shell_test::fixture_front_end();
  std::vector<std::string> expected;
  for (const auto& item : std::filesystem::recursive_directory_iterator(fixture_dir())) {
    if (item.is_regular_file()) expected.push_back("/" + item.path().lexically_relative(fixture_dir()).generic_string());
  }
  // Directory iteration order is unspecified, so the expected paths are sorted; the assertion
  // below therefore also requires the table to list its assets in sorted path order.
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> stored;
  for (const auto& asset : table.assets) stored.emplace_back(asset.path);
  ASSERT_EQ(stored, expected);
  for (const auto& asset : table.assets) {
    // The leading slash is dropped first, since joining an absolute path with operator/ would
    // replace fixture_dir instead of extending it.
    EXPECT_EQ(decoded_text(asset), read_text(fixture_dir() / std::string(asset.path.substr(1)))) << asset.path;
  }
}

TEST(AssetCompiler, RecordsTheScriptHashAsTheOpensslToolComputesIt) {
  const AssetTable table = corvane_shell_test::fixture_front_end();
  // The file path goes in as $0 so the shell never re-splits it; base64 -A writes one line with no
  // trailing newline, so the output compares directly.
  auto digest = corvane_test::run_program(
      {"sh", "-c", "openssl dgst -sha256 -binary \"$0\" | openssl base64 -A", (fixture_dir() / "assets/app-x1.js").string()});
  ASSERT_EQ(digest.exit_code, 0) << digest.error_output;
  ASSERT_EQ(table.script_hashes.size(), 1u);
  EXPECT_EQ(table.script_hashes[0], "'sha256-" + digest.output + "'");
  // A SHA-256 digest is 32 bytes, which is 44 base64 characters; adding the quoted sha256- prefix
  // (8) and closing quote (1) gives 53.
  EXPECT_EQ(table.script_hashes[0].size(), 53u);
  EXPECT_EQ(corvane_shell::content_security_policy(table), corvane_test::expected_page_policy(table.script_hashes));
}

TEST(AssetTable, LookupFollowsExactThenIndexThenHtmlThenThePage) {
  const AssetTable table = corvane_shell_test::fixture_front_end();
  struct Case {
    const char* request;
    const char* served;
  };
  const Case cases[] = {
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/app-x1.js", "/assets/app-x1.js"},
      {"/assets/nested/mark.svg", "/assets/nested/mark.svg"},
      {"/assets/nested/mark.svg/", "/assets/nested/mark.svg"},
      {"/guide", "/guide/index.html"},
      {"/guide/", "/guide/index.html"},
      {"/settings", "/settings.html"},
      {"/settings/", "/settings.html"},
      // Client-side routes and anything unknown load the page; matching is case-sensitive.
      {"/connect", "/index.html"},
      {"/Settings", "/index.html"},
      {"/assets/APP-x1.js", "/index.html"},
      {"/assets/nested", "/index.html"},
      {"", "/index.html"},
  };
  // No case may yield null: lookup always lands on some asset, with the page as its last resort.
  for (const auto& [request, served] : cases) {
    const auto* asset = corvane_shell::find_asset(table, request);
    ASSERT_NE(asset, nullptr) << request;
    EXPECT_EQ(asset->path, served) << request;
  }
}

TEST(AssetTable, ADamagedStreamIsReportedNotServedInPart) {
  const AssetTable table = corvane_shell_test::fixture_front_end();
  const auto* script = corvane_shell::find_asset(table, "/assets/app-x1.js");
  ASSERT_NE(script, nullptr);
  std::vector<std::uint8_t> stream(script->brotli.begin(), script->brotli.end());
  // Dropping only the final byte checks that an unfinished stream fails as a whole rather than
  // handing back the bytes decoded so far.
  const corvane_shell::Asset truncated{"/t.js", std::span(stream).first(stream.size() - 1)};
  EXPECT_FALSE(corvane_shell::decode_asset(truncated));
  // A byte past the stream's end must also fail, so decoding requires the data to end exactly
  // where the stream does.
  std::vector<std::uint8_t> trailing = stream;
  trailing.push_back(0);
  EXPECT_FALSE(corvane_shell::decode_asset({"/t.js", trailing}));
  std::vector<std::uint8_t> garbage(stream.size(), 0xff);
  EXPECT_FALSE(corvane_shell::decode_asset({"/t.js", garbage}));
}

TEST(CompiledFrontEnd, HoldsThePageAndEverythingItNames) {
  const AssetTable table = corvane_shell::compiled_front_end();
  const auto* page = corvane_shell::find_asset(table, "/");
  ASSERT_NE(page, nullptr);
  ASSERT_EQ(page->path, "/index.html");
  const std::string html = decoded_text(*page);
  // Only an attribute-free script tag is matched; scripts loaded by src begin with a different
  // text.
  EXPECT_EQ(html.find("<script>"), std::string::npos) << "the page holds no inline script";
  std::size_t named = 0;
  // Each match is an attribute value beginning with a slash; the path runs from just after the
  // opening quote to the next quote, and the search resumes one character on.
  for (std::size_t at = html.find("=\"/"); at != std::string::npos; at = html.find("=\"/", at + 1)) {
    const std::string path = html.substr(at + 2, html.find('"', at + 2) - at - 2);
    ++named;
    const auto* asset = corvane_shell::find_asset(table, path);
    ASSERT_NE(asset, nullptr);
    // Unknown paths fall back to the page, so a non-null result is not enough; only an exact path
    // match shows the file is really in the table.
    EXPECT_EQ(asset->path, path) << "the page names a file the table lacks";
  }
  EXPECT_GE(named, 4u);  // icon, theme script, bundle, style sheet
  // Checking the served path rather than null-ness tells the icon apart from the page fallback.
  EXPECT_NE(corvane_shell::find_asset(table, "/corvane-mark.svg")->path.find("mark"), std::string::npos);
  EXPECT_EQ(table.script_hashes.size(), 2u);  // the theme script and the bundle
}

TEST(AssetTable, ContentTypesFollowTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},        {"/assets/a.js", "text/javascript"},
      {"/assets/a.css", "text/css"},       {"/corvane.svg", "image/svg+xml"},
      {"/x.bin", "application/octet-stream"}, {"/svg", "application/octet-stream"},
  };
  // The extension needs a dot: "/svg" ends in the letters svg yet gets the generic type.
  for (const auto& [path, type] : cases) EXPECT_EQ(corvane_shell::mime_type_for(path), type) << path;
}

}  // namespace
