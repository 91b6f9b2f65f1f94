// The JSON forms of the configuration: the strict text reader, the reader of parsed
// values, both encoders and the settings.json writer, against real files.
#include "corvane_common/config_json.hpp"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <limits>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "corvane_test/temp_dir.hpp"

namespace corvane_common::config {
namespace {

// The exact bytes the writer must produce for AppConfig::defaults(): two spaces of indent per
// depth, `": "` after each key, empty lists written inline as `[]`, absent optional texts written
// as null, and no newline after the closing brace. The compact-form test strips this text's white
// space to get its expected value, so this constant checks both encoders.
constexpr std::string_view kDefaultFile = R"({
  "general": {
    "theme": "system",
    "language": "en",
    "auto_launch": false,
    "minimize_to_tray": true,
    "show_notifications": true,
    "crash_reporting": true,
    "record_sessions": false,
    "setup_complete": true
  },
  "network": {
    "signaling_url": "wss://203.0.113.10:8443/ws",
    "stun_servers": [
      "stun:stun.corvane.example:19302"
    ],
    "turn_servers": [],
    "bandwidth_limit_kbps": 0,
    "auto_reconnect": true,
    "reconnect_interval_secs": 5,
    "max_reconnect_attempts": 10,
    "connection_timeout_secs": 30,
    "wake_on_lan": true,
    "signaling_cert_sha256": null
  },
  "security": {
    "unattended_access": false,
    "unattended_password_hash": null,
    "require_password": true,
    "enable_otp": true,
    "otp_validity_secs": 300,
    "default_permissions": 127,
    "approval_timeout_secs": 45,
    "e2e_encryption": true,
    "tls_enabled": true
  },
  "display": {
    "target_fps": 30,
    "quality_preset": "high",
    "adaptive_bitrate": true,
    "compression": "jpeg",
    "image_quality": 85,
    "capture_cursor": true,
    "monitor_index": -1,
    "hardware_encoding": true
  },
  "audio": {
    "enabled": true,
    "sample_rate": 48000,
    "bitrate_kbps": 128,
    "codec": "opus"
  },
  "notifications": {
    "connection_requests": true,
    "connections": true,
    "disconnections": true,
    "transfers": true,
    "chat_messages": true,
    "sound_enabled": true
  },
  "updates": {
    "auto_check": true,
    "check_interval_hours": 24,
    "update_url": "https://updates.corvane.example/latest.json",
    "auto_download": true,
    "auto_install": false,
    "installed_version": "0.2.0"
  }
})";

// Reads in binary mode so the comparisons below see the bytes exactly as written. If the file
// cannot be opened, the stream buffer reports end at once and the result is empty.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates, so an earlier, longer content leaves nothing behind. Binary mode keeps the bytes as
// given.
void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A failed stat records a test failure and returns 0 from the zero-initialised struct. The 0777
// mask drops the setuid, setgid and sticky bits, so the 0600 and 0700 checks compare permission
// bits only.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

// Every string that an encoder has to escape or must leave alone.
std::string tricky_text() {
  // The quote and the backslash must be escaped. The slash must be left alone, as
  // StringsAreEscapedExactly expects it unescaped.
  std::string text = "quote \" backslash \\ slash / ";
  // Adds all 32 control characters, NUL included. The loop stops when c reaches 0x20, so the space
  // is not added here.
  for (char c = 0; c < 0x20; ++c) text.push_back(c);
  text += "\x7f é — \xF0\x9F\x98\x80 end";
  return text;
}

// A configuration that differs from the defaults everywhere a type can.
AppConfig unusual_config() {
  // Starts from the defaults and then changes at least one field in every section, each to an edge
  // of its type.
  AppConfig config;
  config.general.theme = tricky_text();
  // An empty text must round-trip as `""`.
  config.general.language = "";
  config.general.auto_launch = true;
  config.general.setup_complete = false;
  config.network.signaling_url = "wss://signal.example:443/ws?a=1&b=\"2\"";
  // The defaults hold one STUN entry, so an empty list differs from them.
  config.network.stun_servers = {};
  // The fields are listed in the order url, username, credential. The second entry has an empty
  // username and a credential full of characters that need escapes.
  config.network.turn_servers = {{"turn:a.example:3478", "user", "pa\\ss\"word"},
                                 {"turns:b.example", "", tricky_text()}};
  // 4294967295 is the largest u32, so it must not be written in a way that wraps or turns
  // negative.
  config.network.bandwidth_limit_kbps = std::numeric_limits<std::uint32_t>::max();
  // An empty string is present, not null. It must read back as an empty text, not as the absent
  // value the defaults hold.
  config.network.signaling_cert_sha256 = "";
  config.security.unattended_password_hash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA";
  config.security.otp_validity_secs = 0;
  // 255 is the top of the u8 range that the reader enforces for image_quality.
  config.display.image_quality = 255;
  // -2147483648 is the lowest i32, and the reader's limit cases accept it exactly.
  config.display.monitor_index = std::numeric_limits<std::int32_t>::min();
  // Non-ASCII bytes written as escapes in the source. They must come back unchanged.
  config.audio.codec = "\xE4\xB8\xAD\xE6\x96\x87";
  config.notifications.sound_enabled = false;
  config.updates.installed_version = "9.9.9-beta+1";
  return config;
}

}  // namespace

// Failed comparisons show the configuration as its JSON text.
void PrintTo(const AppConfig& config, std::ostream* out) {
  // Kept outside the unnamed namespace so that googletest's argument-dependent lookup finds it
  // beside AppConfig. If encoding fails, the error text is printed in place of the configuration.
  auto text = to_compact_json(config);
  *out << (text ? *text : text.error().to_string());
}

namespace {

std::string display_of(const corvane_core::Result<AppConfig>& result) {
  // A successful read prints only a placeholder, because the whole configuration would swamp the
  // message. A failure prints the full error, including its position.
  return result ? std::string("(read)") : result.error().to_string();
}

// ---- encoders and the file ----

TEST(ConfigFile, DefaultConfigIsWrittenByteForByte) {
  corvane_test::TempDir dir;
  const auto path = dir / "settings.json";
  // write_file returns a result that tests true on success.
  ASSERT_TRUE(write_file(AppConfig::defaults(), path));

  const std::string written = read_text(path);
  EXPECT_EQ(written, kDefaultFile);
  // Counts the newlines and adds one, because the last line has none. That gives 69 lines.
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n') + 1, 69);
  // The file ends at the closing brace, with no trailing newline.
  EXPECT_NE(written.back(), '\n');
}

TEST(ConfigFile, CompactFormIsThePrettyFormWithoutWhiteSpace) {
  auto compact = to_compact_json(AppConfig::defaults());
  ASSERT_TRUE(compact);
  std::string expected;
  bool in_string = false;
  for (std::size_t i = 0; i < kDefaultFile.size(); ++i) {
    const char c = kDefaultFile[i];
    // At i == 0 the character is `{`, so the short-circuit never reads index -1. A single
    // backslash check is enough here, since kDefaultFile holds no backslashes at all.
    if (c == '"' && kDefaultFile[i - 1] != '\\') in_string = !in_string;
    if (in_string || (c != ' ' && c != '\n')) expected.push_back(c);
  }
  EXPECT_EQ(*compact, expected);
  // A negative number keeps its sign with no space after the colon.
  EXPECT_NE(compact->find(R"("monitor_index":-1,)"), std::string::npos);
  // An empty list stays `[]`, with nothing written between the brackets.
  EXPECT_NE(compact->find(R"("turn_servers":[],)"), std::string::npos);
}

// The TURN objects sit at depth 3, so they are indented six spaces and their fields eight. The
// emptied STUN list is still written inline on one line.
TEST(ConfigFile, TurnEntriesAndEmptyListsAreLaidOutByDepth) {
  AppConfig config;
  config.network.stun_servers.clear();
  // Two entries check that the comma goes between objects and not after the last one.
  config.network.turn_servers = {{"turn:a", "u", "c"}, {"turn:b", "v", "d"}};
  auto pretty = to_pretty_json(config);
  ASSERT_TRUE(pretty);
  EXPECT_NE(pretty->find(R"(
    "stun_servers": [],
    "turn_servers": [
      {
        "url": "turn:a",
        "username": "u",
        "credential": "c"
      },
      {
        "url": "turn:b",
        "username": "v",
        "credential": "d"
      }
    ],
    "bandwidth_limit_kbps": 0,
)"),
            std::string::npos)
      << *pretty;
}

TEST(ConfigFile, StringsAreEscapedExactly) {
  AppConfig config;
  config.general.theme = tricky_text();
  auto compact = to_compact_json(config);
  ASSERT_TRUE(compact);
  EXPECT_NE(compact->find(
                R"("theme":"quote \" backslash \\ slash / )"
                R"(\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
                R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c)"
                R"(\u001d\u001e\u001f)"
                "\x7f é — \xF0\x9F\x98\x80 end\""),
            std::string::npos)
      << *compact;
}

// Each configuration takes three paths: the file's pretty text, the compact text, and a value
// parsed by boost::json. All three must give back the original.
TEST(ConfigFile, EveryFormReadsBackUnchanged) {
  corvane_test::TempDir dir;
  const auto path = dir / "settings.json";
  for (const AppConfig& config : {AppConfig::defaults(), unusual_config()}) {
    ASSERT_TRUE(write_file(config, path));
    auto from_file = read_json(read_text(path));
    ASSERT_TRUE(from_file) << display_of(from_file);
    EXPECT_EQ(*from_file, config);

    auto compact = to_compact_json(config);
    ASSERT_TRUE(compact);
    auto from_row = read_json(*compact);
    ASSERT_TRUE(from_row) << display_of(from_row);
    EXPECT_EQ(*from_row, config);

    // boost::json::parse throws on text that is not JSON. Here it only sees the encoder's own
    // output.
    auto from_value = read_json_value(boost::json::parse(*compact));
    ASSERT_TRUE(from_value) << display_of(from_value);
    EXPECT_EQ(*from_value, config);
  }
}

TEST(ConfigFile, IsOwnerOnlyInNewOwnerOnlyFoldersAndReplacedWhole) {
  corvane_test::TempDir dir;
  // Neither data nor config exists yet, so write_file has to create both parents.
  const auto path = dir / "data" / "config" / "settings.json";
  ASSERT_TRUE(write_file(unusual_config(), path));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir / "data" / "config"), 0700u);
  EXPECT_EQ(mode_of(dir / "data"), 0700u);

  // A shorter configuration leaves nothing of the longer one behind, and no temporary file.
  ASSERT_TRUE(write_file(AppConfig::defaults(), path));
  EXPECT_EQ(read_text(path), kDefaultFile);
  // Exactly one entry remains: settings.json, with no temporary or backup file beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(ConfigFile, FolderThatCannotBeCreatedIsAnIoErrorAndWritesNothing) {
  corvane_test::TempDir dir;
  // A regular file stands where a folder is needed, so creating blocker/config has to fail.
  write_text(dir / "blocker", "not a folder");
  auto written = write_file(AppConfig::defaults(), dir / "blocker" / "config" / "settings.json");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), corvane_core::CoreError::Kind::Io);
  // The blocking file keeps its content, so the failed write changed nothing there.
  EXPECT_EQ(read_text(dir / "blocker"), "not a folder");
}

TEST(ConfigFile, TextThatWouldNotReadBackIsASerializationError) {
  corvane_test::TempDir dir;
  const auto path = dir / "settings.json";
  // Earlier content that a failed write must leave in place.
  write_text(path, "previous");
  AppConfig config;
  // Bytes that are not valid UTF-8, as the expected error states.
  config.general.language = "bad \xC3\x28 utf-8";
  auto written = write_file(config, path);
  ASSERT_FALSE(written);
  // The text is checked before the file is touched. That is why the previous content survives and
  // the error is of the serialization kind, not the I/O kind.
  EXPECT_EQ(written.error().to_string(), "Serialization error: invalid UTF-8 in a string");
  EXPECT_EQ(read_text(path), "previous");
  // The compact encoder refuses the same configuration.
  EXPECT_FALSE(to_compact_json(config));
}

// ---- the text reader: what reads ----

struct ReadCase {
  // The label shown through SCOPED_TRACE when a case fails.
  const char* name;
  std::string text;
  std::function<void(AppConfig&)> expected_change;  // applied to the defaults
};

// Both readers read every lenient form alike.
TEST(ConfigReaders, LenientFormsRead) {
  // Unknown keys are skipped at any depth. Keys match only after escapes are decoded and only in
  // exact case, so "General" and "Theme" are unknown and change nothing. A case with no change
  // expects plain defaults, and monitor_index -1 already equals the default.
  const ReadCase cases[] = {
      {"empty object", "{}", {}},
      {"empty array", "[]", {}},
      {"surrounding white space", " \t\r\n{}\n\r\t ", {}},
      {"unknown key only", R"({"eighth": {"a": [1, {"b": null}], "c": "d"}})", {}},
      {"unknown keys at every level, repeated too",
       R"({"x": 1, "x": 2, "general": {"y": [], "y": {}}, "network": {"turn_servers": [
           {"url": "u", "username": "n", "credential": "c", "z": [[[]]]}]}})",
       [](AppConfig& c) { c.network.turn_servers = {{"u", "n", "c"}}; }},
      {"empty sections", R"({"general": {}, "network": [], "updates": {}})", {}},
      {"general without setup_complete and auto_launch",
       R"({"general": {"theme": "dark", "record_sessions": true}})",
       [](AppConfig& c) {
         // Fields missing from a present section keep their defaults.
         c.general.theme = "dark";
         c.general.record_sessions = true;
       }},
      {"network with only an empty STUN list", R"({"network": {"stun_servers": []}})",
       [](AppConfig& c) { c.network.stun_servers.clear(); }},
      {"STUN list replaces the default", R"({"network": {"stun_servers": ["stun:a", "stun:b"]}})",
       [](AppConfig& c) { c.network.stun_servers = {"stun:a", "stun:b"}; }},
      {"section as a short array", R"({"general": ["dark", "sq"]})",
       [](AppConfig& c) {
         // A section given as an array fills its fields by position: theme first, then language,
         // as in kDefaultFile.
         c.general.theme = "dark";
         c.general.language = "sq";
       }},
      {"config as an array of sections", R"([{"theme": "dark"}, {"wake_on_lan": false}])",
       [](AppConfig& c) {
         // A top-level array gives the sections by position: the first element is general and the
         // second is network.
         c.general.theme = "dark";
         c.network.wake_on_lan = false;
       }},
      {"TURN entry as an array", R"({"network": {"turn_servers": [["u", "n", "c"]]}})",
       [](AppConfig& c) { c.network.turn_servers = {{"u", "n", "c"}}; }},
      {"null optional texts", R"({"network": {"signaling_cert_sha256": null},
                                  "security": {"unattended_password_hash": null}})",
       {}},
      {"present optional texts", R"({"network": {"signaling_cert_sha256": ""},
                                     "security": {"unattended_password_hash": "h"}})",
       [](AppConfig& c) {
         // Present but empty is kept apart from null.
         c.network.signaling_cert_sha256 = "";
         c.security.unattended_password_hash = "h";
       }},
      {"integer limits", R"({"display": {"monitor_index": -2147483648, "image_quality": 0,
                             "target_fps": 4294967295}, "audio": {"sample_rate": -0}})",
       [](AppConfig& c) {
         // Each value sits exactly on a type bound: i32 minimum, u8 zero, u32 maximum.
         c.display.monitor_index = std::numeric_limits<std::int32_t>::min();
         c.display.image_quality = 0;
         c.display.target_fps = std::numeric_limits<std::uint32_t>::max();
         // `-0` reads as the integer 0, so the u32 sample_rate accepts it.
         c.audio.sample_rate = 0;
       }},
      {"monitor_index -1 and 2147483647",
       R"({"display": {"monitor_index": -1}, "security": {"default_permissions": 2147483647}})",
       [](AppConfig& c) { c.security.default_permissions = 2147483647; }},
      {"escaped keys match after decoding", R"({"gen\u0065ral": {"th\u0065me": "d\u00e9j\u00e0"}})",
       [](AppConfig& c) { c.general.theme = "d\xC3\xA9j\xC3\xA0"; }},
      {"keys match case and all", R"({"General": {"theme": "x"}, "general": {"Theme": "y"}})", {}},
  };
  // Each case runs through both the text reader and the reader of parsed values, and the two must
  // agree.
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Keys absent from the text keep their defaults, so every expected value starts from them.
    AppConfig expected = AppConfig::defaults();
    // An empty std::function means the case expects the defaults unchanged.
    if (c.expected_change) c.expected_change(expected);
    auto from_text = read_json(c.text);
    ASSERT_TRUE(from_text) << display_of(from_text);
    EXPECT_EQ(*from_text, expected);
    auto from_value = read_json_value(boost::json::parse(c.text));
    ASSERT_TRUE(from_value) << display_of(from_value);
    EXPECT_EQ(*from_value, expected);
  }
}

// The from_value field is left empty where boost::json::parse would throw, or where a parsed value
// cannot show the fault, as with repeated keys.
struct FailCase {
  const char* name;
  std::string text;
  // The text reader's message, which ends in the position of the last byte it read.
  std::string from_text;
  // The value reader's message, without position; empty where the text is not JSON.
  std::string from_value;
};

// Where the readers differ: the text reader stops at the first fault in the text, the
// value reader visits keys in byte order and counts elements of too long arrays.
TEST(ConfigReaders, FailuresNameTheFault) {
  // Positions count lines from 1 and point at the last byte read. For example `{} x` fails at
  // column 4, the x, and an empty text at column 0. An array of eight sections is one more than
  // the seven sections: the text reader stops after seven and calls the rest trailing characters,
  // while the value reader counts all eight.
  const FailCase cases[] = {
      // Text level.
      {"empty text", "", "EOF while parsing a value at line 1 column 0", ""},
      {"white space only", " \n ", "EOF while parsing a value at line 2 column 1", ""},
      {"unclosed object", "{", "EOF while parsing an object at line 1 column 1", ""},
      {"unclosed array", R"({"general": [)", "EOF while parsing a list at line 1 column 13", ""},
      {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1", ""},
      {"trailing text", "{} x", "trailing characters at line 1 column 4", ""},
      {"second value", "{}\n{}", "trailing characters at line 2 column 1", ""},
      {"trailing NUL", std::string("{}\0", 3), "trailing characters at line 1 column 3", ""},
      {"not UTF-8", "{\"general\": {\"theme\": \"\xFF\"}}", "syntax error at line 1 column 24", ""},
      // Repeated keys, named whatever the level; a parsed value cannot hold them.
      {"section twice", R"({"general": {}, "general": {}})", "duplicate field `general` at line 1 column 25", ""},
      {"key twice in a section", R"({"general":{"theme":"a","theme":"b"}})",
       "duplicate field `theme` at line 1 column 31", ""},
      {"key twice in a TURN entry", R"({"network":{"turn_servers":[{"url":"a","url":"b"}]}})",
       "duplicate field `url` at line 1 column 44", ""},
      // Wrong types.
      {"config as a number", "5", "invalid type: integer `5`, expected struct AppConfig at line 1 column 1",
       "invalid type: integer `5`, expected struct AppConfig"},
      {"section as null", R"({"general": null})",
       "invalid type: null, expected struct GeneralConfig at line 1 column 16",
       "invalid type: null, expected struct GeneralConfig"},
      {"section as a string", R"({"updates": "x"})",
       "invalid type: string \"x\", expected struct UpdateConfig at line 1 column 15",
       "invalid type: string \"x\", expected struct UpdateConfig"},
      {"text as null", R"({"general": {"theme": null}})", "invalid type: null, expected a string at line 1 column 26",
       "invalid type: null, expected a string"},
      {"text as a flag", R"({"general": {"theme": false}})",
       "invalid type: boolean `false`, expected a string at line 1 column 27",
       "invalid type: boolean `false`, expected a string"},
      {"text as a number", R"({"audio": {"codec": 1}})",
       "invalid type: integer `1`, expected a string at line 1 column 21",
       "invalid type: integer `1`, expected a string"},
      {"flag as 1", R"({"general": {"auto_launch": 1}})",
       "invalid type: integer `1`, expected a boolean at line 1 column 29",
       "invalid type: integer `1`, expected a boolean"},
      {"flag as 0", R"({"general": {"auto_launch": 0}})",
       "invalid type: integer `0`, expected a boolean at line 1 column 29",
       "invalid type: integer `0`, expected a boolean"},
      {"flag as a string", R"({"general": {"auto_launch": "true"}})",
       "invalid type: string \"true\", expected a boolean at line 1 column 34",
       "invalid type: string \"true\", expected a boolean"},
      {"fraction", "{\n  \"display\": {\n    \"target_fps\": 30.0\n  }\n}",
       "invalid type: floating point `30.0`, expected u32 at line 3 column 22",
       "invalid type: floating point `30.0`, expected u32"},
      {"exponent", R"({"display": {"target_fps": 3e1}})",
       "invalid type: floating point `30.0`, expected u32 at line 1 column 30",
       "invalid type: floating point `30.0`, expected u32"},
      {"negative unsigned", R"({"display": {"target_fps": -1}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 29",
       "invalid value: integer `-1`, expected u32"},
      {"beyond u32", R"({"network": {"bandwidth_limit_kbps": 4294967296}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 47",
       "invalid value: integer `4294967296`, expected u32"},
      {"beyond i64", R"({"network": {"bandwidth_limit_kbps": 18446744073709551615}})",
       "invalid value: integer `18446744073709551615`, expected u32 at line 1 column 57",
       "invalid value: integer `18446744073709551615`, expected u32"},
      {"beyond u8", R"({"display": {"image_quality": 256}})",
       "invalid value: integer `256`, expected u8 at line 1 column 33",
       "invalid value: integer `256`, expected u8"},
      {"below i32", R"({"display": {"monitor_index": -2147483649}})",
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 41",
       "invalid value: integer `-2147483649`, expected i32"},
      {"beyond i32", R"({"display": {"monitor_index": 2147483648}})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 40",
       "invalid value: integer `2147483648`, expected i32"},
      // Numbers no JSON text could write back: the parser's infinity, and its NaN for a zero
      // with an exponent past a double's; refused wherever they stand.
      {"number too large for a double under an unknown key",
       R"({"geeeral":9999999999999999999.999999999999e9999999})", "number out of range at line 1 column 51",
       "number out of range"},
      {"zero the parser makes NaN", R"({"display": {"target_fps": 0e400}})", "number out of range at line 1 column 32",
       "number out of range"},
      {"quoted number", R"({"display": {"monitor_index": "0"}})",
       "invalid type: string \"0\", expected i32 at line 1 column 33",
       "invalid type: string \"0\", expected i32"},
      {"number as an object", R"({"display": {"target_fps": {}}})",
       "invalid type: map, expected u32 at line 1 column 28", "invalid type: map, expected u32"},
      {"list as null", R"({"network": {"stun_servers": null}})",
       "invalid type: null, expected a sequence at line 1 column 33", "invalid type: null, expected a sequence"},
      {"list as an object", R"({"network": {"stun_servers": {}}})",
       "invalid type: map, expected a sequence at line 1 column 30", "invalid type: map, expected a sequence"},
      {"list element of the wrong type", R"({"network": {"stun_servers": ["a", 1]}})",
       "invalid type: integer `1`, expected a string at line 1 column 36",
       "invalid type: integer `1`, expected a string"},
      {"optional text as a number", R"({"security": {"unattended_password_hash": 5}})",
       "invalid type: integer `5`, expected a string at line 1 column 43",
       "invalid type: integer `5`, expected a string"},
      // Arrays for structs.
      {"too many sections", "[{},{},{},{},{},{},{},{}]", "trailing characters at line 1 column 23",
       "invalid length 8, expected fewer elements in array"},
      {"too many section values", R"({"audio": [true, 1, 2, "opus", 5]})", "trailing characters at line 1 column 32",
       "invalid length 5, expected fewer elements in array"},
      {"element fault before length fault", R"({"audio": [1, 1, 2, "opus", 5]})",
       "invalid type: integer `1`, expected a boolean at line 1 column 12",
       "invalid type: integer `1`, expected a boolean"},
      {"TURN entry too short", R"({"network": {"turn_servers": [["u", "n"]]}})",
       "invalid length 2, expected struct TurnServerConfig with 3 elements at line 1 column 40",
       "invalid length 2, expected struct TurnServerConfig with 3 elements"},
      {"TURN entry too long", R"({"network": {"turn_servers": [["u", "n", "c", "x"]]}})",
       "trailing characters at line 1 column 49", "invalid length 4, expected fewer elements in array"},
      {"TURN entry without credential", R"({"network": {"turn_servers": [{"url": "u", "username": "n"}]}})",
       "missing field `credential` at line 1 column 59", "missing field `credential`"},
      {"TURN entry without url names url first", R"({"network": {"turn_servers": [{"credential": "c"}]}})",
       "missing field `url` at line 1 column 49", "missing field `url`"},
      {"TURN entry as a string", R"({"network": {"turn_servers": ["turn:x"]}})",
       "invalid type: string \"turn:x\", expected struct TurnServerConfig at line 1 column 38",
       "invalid type: string \"turn:x\", expected struct TurnServerConfig"},
      // Several faults: text order against key order.
      {"theme before auto_launch", R"({"general": {"theme": 1, "auto_launch": "x"}})",
       "invalid type: integer `1`, expected a string at line 1 column 23",
       "invalid type: string \"x\", expected a boolean"},
      {"general before display", R"({"general": null, "display": null})",
       "invalid type: null, expected struct GeneralConfig at line 1 column 16",
       "invalid type: null, expected struct DisplayConfig"},
      {"type fault before a syntax fault", R"({"general": {"theme": 1}} x)",
       "invalid type: integer `1`, expected a string at line 1 column 23", ""},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto from_text = read_json(c.text);
    ASSERT_FALSE(from_text);
    // Every text-reader error carries the kind prefix and the position.
    EXPECT_EQ(from_text.error().to_string(), "Serialization error: " + c.from_text);
    // Skips cases that only the text reader can see, because parsing them would throw or would
    // silently merge repeated keys.
    if (c.from_value.empty()) continue;

    auto from_value = read_json_value(boost::json::parse(c.text));
    ASSERT_FALSE(from_value);
    ASSERT_NE(from_value.error().json_error(), nullptr);
    EXPECT_EQ(from_value.error().json_error()->line, 0u);
    EXPECT_EQ(from_value.error().to_string(), "Serialization error: " + c.from_value);
  }
}

TEST(ConfigTextReader, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  // Ten megabytes of nesting under a key that would otherwise be skipped.
  std::string text = R"({"x":)" + std::string(10 * 1024 * 1024, '[');
  auto read = read_json(text);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(), "Serialization error: recursion limit exceeded at line 1 column 133");

  // Unknown values nested well beyond the model's own depth are skipped.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  auto skipped = read_json(R"({"x":)" + deep + R"(, "general": {"theme": "dark"}})");
  ASSERT_TRUE(skipped) << display_of(skipped);
  EXPECT_EQ(skipped->general.theme, "dark");
}

// What a stored text that the strict reader refuses still says about the password.
TEST(ConfigPasswordHashReader, TakesTheHashOnlyWhenTheTextSaysItPlainly) {
  // The reader returns the hash text, an explicit absence, or an error when the text leaves the
  // hash in doubt.
  const std::string hash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaGhhc2g";
  struct Case {
    std::string text;
    std::optional<std::string> hash;  // when the reader succeeds
    // When true, the reader must fail instead of guessing.
    bool in_doubt;
  };
  const Case cases[] = {
      // A wrong type elsewhere leaves the hash readable, in either form of a struct.
      {R"({"general":{"theme":5},"security":{"unattended_password_hash":")" + hash + R"("}})", hash, false},
      {R"({"security":{"unattended_access":"yes","unattended_password_hash":")" + hash + R"("},"x":[{"security":1}]})",
       hash, false},
      {R"([{"theme":5},{},[false,")" + hash + R"("]])", hash, false},
      {R"({"security":[true,")" + hash + R"(",1],"display":{"target_fps":30.0}})", hash, false},
      {R"({"security":{"unattended_password_hash":"\u0024x\"y"}})", "$x\"y", false},
      // No hash, said plainly.
      {R"({"general":{"theme":5}})", std::nullopt, false},
      {R"({"general":5,"security":{"unattended_password_hash":null}})", std::nullopt, false},
      {R"({"security":{"require_password":"no"}})", std::nullopt, false},
      {"[1]", std::nullopt, false},
      {R"([{},{}])", std::nullopt, false},
      // Not JSON, or the hash in doubt.
      {R"({"security":{"unattended_password_hash":")" + hash + R"("}} x)", std::nullopt, true},
      {R"({"security":{"unattended_password_hash":")" + hash.substr(0, 20), std::nullopt, true},
      {"", std::nullopt, true},
      {"5", std::nullopt, true},
      {"\"text\"", std::nullopt, true},
      {R"({"security":null})", std::nullopt, true},
      {R"({"security":"off"})", std::nullopt, true},
      {R"({"security":{"unattended_password_hash":5}})", std::nullopt, true},
      {R"({"security":{"unattended_password_hash":false}})", std::nullopt, true},
      {R"({"security":{"unattended_password_hash":[")" + hash + R"("]}})", std::nullopt, true},
      {R"({"security":{"unattended_password_hash":"a","unattended_password_hash":"b"}})", std::nullopt, true},
      {R"({"security":{"unattended_password_hash":"a"},"security":{}})", std::nullopt, true},
      {R"([{},{},[false,{}]])", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = read_password_hash(c.text);
    // Success must match not being in doubt exactly. The message shows the error when it does not.
    ASSERT_EQ(read.ok(), !c.in_doubt) << (read ? "read" : read.error().to_string());
    if (read) {
      // Compares the optional itself, so nullopt and an empty hash are told apart.
      EXPECT_EQ(*read, c.hash);
    } else {
      // Doubt is reported as a serialization error, the same kind the strict readers give.
      EXPECT_EQ(read.error().kind(), corvane_core::CoreError::Kind::Serialization);
    }
  }
}

}  // namespace
}  // namespace corvane_common::config
