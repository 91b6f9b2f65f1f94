// Logging as a process sees it. Set-up happens once per process, so every case runs its
// scenario in a process of its own, with its own environment and data folder, and checks
// what reached its standard output and error and the log file.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include "corvane_common/logging.hpp"
#include "corvane_test/logged_records.hpp"
#include "corvane_test/subprocess.hpp"
#include "corvane_test/temp_dir.hpp"

namespace corvane_common::logging {
namespace {

namespace fs = std::filesystem;
using L = LogLevel;
using Clock = std::chrono::system_clock;

// The two targets the scenarios log under; by default the app target shows INFO and up and the
// library target only WARN and up (kDefaultTails).
constexpr const char* kApp = "corvane_services::app";
constexpr const char* kLibrary = "some_library::net";

// ---- Child processes ---------------------------------------------------------------

// Variables to set in the child; nullopt removes one.
using Environment = std::map<std::string, std::optional<std::string>>;

// The folders as a program resolves them from the scenario's environment, if it can.
std::optional<paths::AppPaths> resolved_paths() {
  // Any failed resolution becomes nullopt and its error is dropped, so init receives either
  // folders or nothing at all.
  auto resolved = paths::AppPaths::resolve();
  return resolved ? std::optional(*resolved) : std::nullopt;
}

// Result of one child; exit_code stays -1 when the child missed its deadline, so the exit-code
// assertions also fail then.
struct ChildRun {
  int exit_code = -1;  // -1: killed, or did not exit normally
  std::string out;
  std::string err;
};

// Reads the whole file as bytes; a file that cannot be opened yields an empty string, which
// tails() then turns into no lines.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Logging is set up once per process, so every scenario runs in a process of its own.
ChildRun run_scenario(const Environment& environment, const std::string& scenario) {
  // A missed deadline is recorded as a failure but the run still returns, so whatever output
  // arrived can still be compared in the failure message.
  const auto outcome = corvane_test::run_scenario(
      scenario, corvane_test::ChildOptions{.environment = environment, .deadline = std::chrono::seconds(60)});
  if (!outcome.finished) ADD_FAILURE() << "child missed its deadline";
  ChildRun run;
  if (outcome.finished) run.exit_code = outcome.exit_code;
  run.out = outcome.stdout_text;
  run.err = outcome.stderr_text;
  return run;
}

// ---- Lines --------------------------------------------------------------------------

std::vector<std::string> split_lines(const std::string& text) {
  // getline drops each '\n'; a final line without a newline is kept, and a trailing newline adds
  // no empty entry, so "" gives no lines.
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A text line: UTC stamp with six digits of microseconds and a Z, a level padded to five
// characters (" INFO", " WARN"), the target ending in a colon, then the rest.
const std::regex kTextLine(
    R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.(\d{6})Z (TRACE|DEBUG| INFO| WARN|ERROR) \S+: .*$)");
// Stamp length: 10 date characters, T, 8 time characters, a dot, 6 digits and Z make 27.
constexpr std::size_t kTimestampLength = 27;

// Each text line without its time stamp and the blank after it; a line that is not a
// well-formed text line fails the test.
std::vector<std::string> tails(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& line : split_lines(text)) {
    EXPECT_TRUE(std::regex_match(line, kTextLine)) << "not a text line: " << line;
    // Skips the stamp and the blank after it (27 + 1 characters); a line too short to have them is
    // kept whole, already flagged by the check above.
    out.push_back(line.size() > kTimestampLength ? line.substr(kTimestampLength + 1) : line);
  }
  return out;
}

// Parses a line's stamp back to a time point with timegm, so the stamp is read as UTC whatever the
// test process's own zone is; a line that does not match gives the epoch, which fails any later
// lower-bound check.
Clock::time_point line_time(const std::string& line) {
  std::smatch m;
  if (!std::regex_match(line, m, kTextLine)) return {};
  tm parts{};
  parts.tm_year = std::stoi(m[1]) - 1900;
  parts.tm_mon = std::stoi(m[2]) - 1;
  parts.tm_mday = std::stoi(m[3]);
  parts.tm_hour = std::stoi(m[4]);
  parts.tm_min = std::stoi(m[5]);
  parts.tm_sec = std::stoi(m[6]);
  // tm holds only whole seconds, so the six-digit fraction is added afterwards as microseconds.
  return Clock::from_time_t(::timegm(&parts)) + std::chrono::microseconds(std::stol(m[7]));
}

// The UTC date in the form the log file names use; gmtime_r keeps the test's local zone out of it,
// and 16 bytes hold the 10 characters plus the terminator.
std::string utc_date_of(Clock::time_point time) {
  const time_t t = Clock::to_time_t(time);
  tm parts{};
  ::gmtime_r(&t, &parts);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
  return text;
}

// Removes colour sequences (ESC, '[', digits and semicolons, 'm'), so a coloured console stream
// can be compared byte for byte with the plain file.
std::string strip_escapes(const std::string& text) {
  return std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), "");
}

// ---- The scenario used by most cases ------------------------------------------------

// Display texts as a server or peer might send them: quoted when they hold a blank, "=",
// a quote or a backslash, and escaped where they would end the line, steer a terminal or
// reorder what is shown (C0, DEL, C1, line and paragraph separators, invisible characters).
const std::string kAppInfo =
    R"( INFO corvane_services::app: app info count=3 name="a \"quoted\"\nline" ok=true said="x\nFORGED \x1b[31mred")"
    R"( relay_host="203.0.113.9 relay_port=443 role=viewer session_id=SES-forged" plain=10.0.0.1:47900)"
    R"( unseen="a\u{85}b\u{2028}c\u{2029}d\u{202e}e\u{3164}\x7f" marks="say \"hi\" \\o/" place=café)";

// Every level of an own target and of a library target, in this order.
const std::vector<std::string> kAllTails = {
    "TRACE corvane_services::app: app trace", "DEBUG corvane_services::app: app debug",
    kAppInfo,
    " WARN corvane_services::app: app warn",  "ERROR corvane_services::app: app error",
    "TRACE some_library::net: library trace", "DEBUG some_library::net: library debug",
    " INFO some_library::net: library info",  " WARN some_library::net: library warn",
    "ERROR some_library::net: library error",
};

// Picks entries of kAllTails by index; for example {1, 2, 3, 4} gives the app target from debug to
// error.
std::vector<std::string> pick(std::initializer_list<std::size_t> indexes) {
  std::vector<std::string> out;
  for (const auto i : indexes) out.push_back(kAllTails[i]);
  return out;
}

// Indexes 2, 3, 4 are the app target's info, warn and error, and 8, 9 the library's warn and
// error.
const std::vector<std::string> kDefaultTails = pick({2, 3, 4, 8, 9});

// Logs in the order of kAllTails; the info record carries values that must come out quoted or
// escaped as kAppInfo shows, e.g. relay_host holds blanks and "=" and must stay one quoted value,
// while plain has neither and stays bare.
void write_every_level() {
  CORVANE_LOG_AT(kApp, L::Trace, "app trace");
  CORVANE_LOG_AT(kApp, L::Debug, "app debug");
  CORVANE_LOG_AT(kApp, L::Info, "app info", field("count", 3),
                 debug_field("name", "a \"quoted\"\nline"), field("ok", true),
                 field("said", "x\nFORGED \x1b[31mred"),
                 field("relay_host", "203.0.113.9 relay_port=443 role=viewer session_id=SES-forged"),
                 field("plain", "10.0.0.1:47900"),
                 field("unseen", "a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9" "d\xE2\x80\xAE" "e\xE3\x85\xA4\x7f"),
                 field("marks", "say \"hi\" \\o/"), field("place", "caf\xC3\xA9"));
  CORVANE_LOG_AT(kApp, L::Warn, "app warn");
  CORVANE_LOG_AT(kApp, L::Error, "app error");
  CORVANE_LOG_AT(kLibrary, L::Trace, "library trace");
  CORVANE_LOG_AT(kLibrary, L::Debug, "library debug");
  CORVANE_LOG_AT(kLibrary, L::Info, "library info");
  CORVANE_LOG_AT(kLibrary, L::Warn, "library warn");
  CORVANE_LOG_AT(kLibrary, L::Error, "library error");
}

// Exit code 2 marks a failed init, so the parent's exit-code check tells it apart from a logging
// mismatch.
CORVANE_TEST_SCENARIO(every_level_after_startup_init) {
  if (!init(LogSettings{}, resolved_paths())) return 2;
  write_every_level();
  return 0;
}

// A zone far from UTC, so that local time and the local date differ from UTC now.
std::string zone_far_from_utc() {
  // POSIX TZ signs are inverted: "XXX-13" is 13 hours east of UTC. At UTC 14:00 it gives 03:00 the
  // next day, and before UTC noon "XXX+13" gives the previous day, so the local date always
  // differs from the UTC date.
  const time_t now = ::time(nullptr);
  tm parts{};
  ::gmtime_r(&now, &parts);
  return parts.tm_hour >= 12 ? "XXX-13" : "XXX+13";
}

// Each test gets its own temporary folder, and the child's data folder resolves to
// dir_/xdg/Corvane inside it.
class LoggingProcess : public testing::Test {
protected:
  fs::path data_dir() const { return dir_ / "xdg" / "Corvane"; }
  fs::path logs_dir() const { return data_dir() / "logs"; }
  // The day's file is named after the UTC date, never the child's local date.
  fs::path log_file(Clock::time_point time) const {
    return logs_dir() / ("corvane-" + utc_date_of(time) + ".log");
  }
  // The day's file as the child named it: the date before or after the child ran.
  fs::path written_log_file(Clock::time_point before, Clock::time_point after) const {
    // The child may have run across UTC midnight, so its file carries the date of either end of
    // the run; the earlier one is preferred when it exists.
    return fs::exists(log_file(before)) ? log_file(before) : log_file(after);
  }

  // Points the data and home folders into the temporary folder, removes the filter variable so the
  // caller's own setting cannot leak in, turns colour off and sets the far zone; entries in
  // changes replace these, and nullopt removes a variable.
  Environment environment(Environment changes = {}) const {
    Environment env = {{"XDG_DATA_HOME", (dir_ / "xdg").string()},
                       {"HOME", (dir_ / "home").string()},
                       {std::string(kFilterVariable), std::nullopt},
                       {"NO_COLOR", "1"},
                       {"TZ", zone_far_from_utc()}};
    for (auto& [name, value] : changes) env[name] = std::move(value);
    return env;
  }

  ChildRun run(const std::string& scenario, Environment changes = {}) {
    return run_scenario(environment(std::move(changes)), scenario);
  }

  // Owns the per-test folder the child writes into.
  corvane_test::TempDir dir_;
};

// ---- Filter -------------------------------------------------------------------------

TEST_F(LoggingProcess, StartUpSettingsWriteOwnInfoAndLibraryWarnInUtc) {
  // Stamps carry whole microseconds, so the start is floored to microseconds; otherwise a line
  // stamped in the same microsecond as the start could compare below it.
  const auto before = std::chrono::floor<std::chrono::microseconds>(Clock::now());
  const auto child = run("every_level_after_startup_init");
  const auto after = Clock::now();
  // The child's standard error goes into the message, since a failed scenario may say why there.
  ASSERT_EQ(child.exit_code, 0) << child.err;
  EXPECT_EQ(child.err, "");

  // Console and file must hold the same lines, in the same order.
  EXPECT_EQ(tails(child.out), kDefaultTails);
  const auto file_text = read_file(written_log_file(before, after));
  EXPECT_EQ(tails(file_text), kDefaultTails);

  // The child's zone is 13 hours off UTC: these catch local time in the lines.
  for (const auto& line : split_lines(child.out + file_text)) {
    // A line stamped in local time would be 13 hours outside the run's window and fail one of
    // these bounds.
    EXPECT_GE(line_time(line), before) << line;
    EXPECT_LE(line_time(line), after) << line;
  }
}

// One value of the filter variable; nullopt removes the variable, and expected lists the tails
// both outputs must show.
struct OverrideCase {
  const char* name;
  std::optional<std::string> value;
  std::vector<std::string> expected;
};

// Lets test output show a case by its name instead of its bytes.
void PrintTo(const OverrideCase& c, std::ostream* out) { *out << c.name; }

class LoggingOverride : public LoggingProcess,
                        public testing::WithParamInterface<OverrideCase> {};

// One filter value must decide the console and the file alike.
TEST_P(LoggingOverride, DecidesBothOutputs) {
  const auto before = Clock::now();
  const auto child =
      run("every_level_after_startup_init", {{std::string(kFilterVariable), GetParam().value}});
  const auto after = Clock::now();
  ASSERT_EQ(child.exit_code, 0) << child.err;
  EXPECT_EQ(child.err, "");
  EXPECT_EQ(tails(child.out), GetParam().expected);
  const auto file = written_log_file(before, after);
  // The file is created even when the filter passes nothing, as in the empty case.
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(tails(read_file(file)), GetParam().expected);
}

// A single invalid entry or a value that is not UTF-8 leaves the defaults; an empty value passes
// nothing; "corvane_services=trace,error" shows every app level plus library errors; "off"
// silences the library while the app shows DEBUG and up.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoggingOverride,
    testing::Values(
        OverrideCase{"Absent", std::nullopt, kDefaultTails},
        OverrideCase{"OneInvalidEntryDiscardsAll", "corvane=trace,bogus,warn", kDefaultTails},
        OverrideCase{"NotUnicodeIgnored", "corvane=trace,\xff", kDefaultTails},
        OverrideCase{"EmptyPassesNothing", "", {}},
        OverrideCase{"ValidReplacesDefault", "corvane_services=trace,error",
                     pick({0, 1, 2, 3, 4, 9})},
        OverrideCase{"OffSilencesATarget", "some_library=off,corvane=DEBUG", pick({1, 2, 3, 4})}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Colour -------------------------------------------------------------------------

// Runs every level with standard output on the kind of output CORVANE_TEST_LOG_OUTPUT names
// ("terminal": a pseudo-terminal in raw mode, "pipe", or "file") and reports the bytes that
// arrived there.
CORVANE_TEST_REPORTING_SCENARIO(every_level_to_an_output) {
  // The parent chooses the output kind through this variable; any value other than "terminal" or
  // "pipe" means a file.
  const std::string kind = corvane_test::scenario_variable("CORVANE_TEST_LOG_OUTPUT");
  int reader = -1, writer = -1;
  // Raw mode turns off output processing, so "\n" is not turned into "\r\n" and the bytes read
  // back equal what was written, which the comparison with the file needs.
  if (kind == "terminal") {
    reader = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (reader < 0 || ::grantpt(reader) != 0 || ::unlockpt(reader) != 0) throw std::runtime_error("no terminal");
    writer = ::open(::ptsname(reader), O_RDWR | O_NOCTTY);
    termios raw{};
    ::tcgetattr(writer, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(writer, TCSANOW, &raw);
  } else if (kind == "pipe") {
    // Both pipe ends stay in this process; the read end is drained after logging.
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("no pipe");
    reader = ends[0];
    writer = ends[1];
  } else {
    // Separate write and read descriptors on one path; the reader starts at offset 0 and sees
    // everything written through the writer.
    const std::string path = corvane_test::scenario_variable("CORVANE_TEST_LOG_FILE");
    writer = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    reader = ::open(path.c_str(), O_RDONLY);
  }
  // Any output that could not be opened ends the scenario with an exception instead of a
  // misleading report.
  if (reader < 0 || writer < 0) throw std::runtime_error("output not opened");
  // Flushes stdio's buffer before standard output is switched, so nothing written earlier lands in
  // the chosen output.
  std::fflush(stdout);
  ::dup2(writer, STDOUT_FILENO);
  // init runs only after the switch, so this process's console lines go to the chosen output.
  if (!init(LogSettings{}, resolved_paths())) throw std::runtime_error("init failed");
  write_every_level();
  // Flushes again so every line is in the output before it is read.
  std::fflush(stdout);
  // Five short lines fit every kind's buffer, so all of them are there to read now.
  ::fcntl(reader, F_SETFL, O_NONBLOCK);
  // The writer is still open, so a pipe or terminal never reports end of input; the non-blocking
  // reader makes read return -1 once drained, which ends the loop, and a file ends with 0.
  std::string arrived;
  char chunk[4096];
  for (ssize_t got; (got = ::read(reader, chunk, sizeof chunk)) > 0;) arrived.append(chunk, static_cast<std::size_t>(got));
  // The reported text reaches the parent as the child's output.
  return arrived;
}

// no_color nullopt removes NO_COLOR; coloured is whether any escape byte is expected on the
// output.
struct ColourCase {
  const char* name;
  const char* output;
  std::optional<std::string> no_color;
  bool coloured;
};

void PrintTo(const ColourCase& c, std::ostream* out) { *out << c.name; }

class LoggingColour : public LoggingProcess, public testing::WithParamInterface<ColourCase> {};

// Colour must appear only on a terminal, and there only when NO_COLOR is absent or unusable.
TEST_P(LoggingColour, ColoursOnlyATerminalAndFollowsNoColorThere) {
  const auto before = Clock::now();
  // Calls the shared runner directly because a reporting scenario returns its text in output
  // rather than stdout_text.
  const auto child = corvane_test::run_scenario(
      "every_level_to_an_output",
      {.environment = environment({{"NO_COLOR", GetParam().no_color},
                                   {"CORVANE_TEST_LOG_OUTPUT", GetParam().output},
                                   {"CORVANE_TEST_LOG_FILE", (dir_ / "stdout.txt").string()}})});
  const auto after = Clock::now();
  // Both the reported text and standard error go into the failure message.
  ASSERT_EQ(child.exit_code, 0) << child.output << child.stderr_text;
  const std::string& out = child.output;

  // A single ESC byte anywhere counts as colour.
  EXPECT_EQ(out.find('\x1b') != std::string::npos, GetParam().coloured) << out;
  const auto file_text = read_file(written_log_file(before, after));
  // The file never gets colour, whatever the console gets.
  EXPECT_EQ(file_text.find('\x1b'), std::string::npos);
  // Colour adds escapes and nothing else.
  EXPECT_EQ(strip_escapes(out), file_text);
  // Dim stamp, level coloured by severity (green INFO, yellow WARN, red ERROR), dim target and a
  // dim "=" between key and value.
  if (GetParam().coloured) {
    const auto lines = split_lines(out);
    // The five default lines, as kDefaultTails.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex("\x1b\\[2m[0-9T:.-]{26}Z\x1b\\[0m \x1b\\[32m INFO\x1b\\[0m "
                             "\x1b\\[2mcorvane_services::app:\x1b\\[0m app info "
                             "count\x1b\\[2m=\x1b\\[0m3 .*")))
        << lines[0];
    EXPECT_NE(lines[1].find("\x1b[33m WARN\x1b[0m"), std::string::npos);
    EXPECT_NE(lines[2].find("\x1b[31mERROR\x1b[0m"), std::string::npos);
  }
}

// Only a non-empty NO_COLOR that is valid text turns colour off; an empty or non-UTF-8 value
// leaves it on, and a pipe or file is never coloured.
INSTANTIATE_TEST_SUITE_P(Cases, LoggingColour,
                         testing::Values(ColourCase{"TerminalUnset", "terminal", std::nullopt, true},
                                         ColourCase{"TerminalEmpty", "terminal", "", true},
                                         ColourCase{"TerminalNonEmpty", "terminal", "1", false},
                                         ColourCase{"TerminalNotUnicode", "terminal", "\xff", true},
                                         ColourCase{"Pipe", "pipe", std::nullopt, false},
                                         ColourCase{"File", "file", std::nullopt, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- JSON ---------------------------------------------------------------------------

CORVANE_TEST_SCENARIO(json_console) {
  // JSON console at level Info with the file on; the debug record below must be dropped.
  if (!init(LogSettings{.log_to_file = true, .json = true, .level = L::Info}, resolved_paths())) return 2;
  CORVANE_LOG_AT(kApp, L::Info, "json info", field("count", 3), field("ratio", 0.5), field("ok", true),
                 debug_field("name", "a \"q\"\nb"), field("peer", "10.0.0.1:47900"));
  CORVANE_LOG_AT(kApp, L::Debug, "json debug");
  return 0;
}

// NO_COLOR is removed so that nothing but the json setting shapes the console.
TEST_F(LoggingProcess, JsonConsoleKeepsTextFile) {
  const auto before = Clock::now();
  const auto child = run("json_console", {{"NO_COLOR", std::nullopt}});
  const auto after = Clock::now();
  ASSERT_EQ(child.exit_code, 0) << child.err;

  const auto lines = split_lines(child.out);
  // One line: the debug record did not pass the Info level.
  ASSERT_EQ(lines.size(), 1u) << child.out;
  const auto line = boost::json::parse(lines[0]).as_object();
  std::vector<std::string> keys;
  for (const auto& entry : line) keys.emplace_back(entry.key());
  // Keys must come in this order, not only be present.
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
  EXPECT_TRUE(std::regex_match(std::string(line.at("timestamp").as_string()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")));
  EXPECT_EQ(line.at("level"), "INFO");
  EXPECT_EQ(line.at("target"), kApp);
  const auto& fields = line.at("fields").as_object();
  std::vector<std::string> field_names;
  for (const auto& entry : fields) field_names.emplace_back(entry.key());
  // The message comes first, then the fields in the order they were given.
  EXPECT_EQ(field_names,
            (std::vector<std::string>{"message", "count", "ratio", "ok", "name", "peer"}));
  // A debug field's JSON value is a string holding its quoted and escaped text form, not the raw
  // value.
  EXPECT_EQ(line.at("fields"), boost::json::parse(R"({"message":"json info","count":3,"ratio":0.5,)"
                                       R"("ok":true,"name":"\"a \\\"q\\\"\\nb\"",)"
                                       R"("peer":"10.0.0.1:47900"})"));

  // The file stays in text form while the console writes JSON.
  EXPECT_EQ(tails(read_file(written_log_file(before, after))),
            std::vector<std::string>{
                R"( INFO corvane_services::app: json info count=3 ratio=0.5 ok=true )"
                R"(name="a \"q\"\nb" peer=10.0.0.1:47900)"});
}

// ---- The file -----------------------------------------------------------------------

mode_t mode_of(const fs::path& path) {
  // Keeps the permission and special bits and drops the file type; a path that cannot be stat'ed
  // gives 0, so a missing folder fails the 0700 check.
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// The zone puts the child's local date a day away, so a file named by local date would make a
// second entry or a missing one.
TEST_F(LoggingProcess, FileIsNamedAfterUtcDateInOwnerOnlyFolders) {
  // The child's zone puts its local date a day away from the UTC date.
  const auto before = Clock::now();
  const auto child = run("every_level_after_startup_init");
  const auto after = Clock::now();
  ASSERT_EQ(child.exit_code, 0) << child.err;

  const auto file = written_log_file(before, after);
  ASSERT_TRUE(fs::exists(file));
  // Exactly one entry: no second file named by another date.
  EXPECT_EQ(std::distance(fs::directory_iterator(logs_dir()), fs::directory_iterator()), 1);
  // Every folder the child creates under the data folder must be owner-only.
  for (const auto& dir : {data_dir(), logs_dir(), data_dir() / "config", data_dir() / "cache"}) {
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }
  // The log file itself is readable and writable by its owner only.
  EXPECT_EQ(mode_of(file), 0600u);
}

// With XDG_DATA_HOME removed, the data folder must be HOME/.local/share/Corvane.
TEST_F(LoggingProcess, DataFolderFallsBackToHome) {
  const auto before = Clock::now();
  const auto child = run("every_level_after_startup_init", {{"XDG_DATA_HOME", std::nullopt}});
  const auto after = Clock::now();
  ASSERT_EQ(child.exit_code, 0) << child.err;
  const auto logs = dir_ / "home" / ".local" / "share" / "Corvane" / "logs";
  const auto name = [](Clock::time_point t) { return "corvane-" + utc_date_of(t) + ".log"; };
  // Picks the file by the date at either end of the run, as written_log_file does for the usual
  // folder.
  const auto file = fs::exists(logs / name(before)) ? logs / name(before) : logs / name(after);
  EXPECT_EQ(tails(read_file(file)), kDefaultTails);
}

// A second run on the same UTC day must add its lines after the first run's, not replace them.
TEST_F(LoggingProcess, SecondProcessAppendsToTheDaysFile) {
  const auto before = Clock::now();
  ASSERT_EQ(run("every_level_after_startup_init").exit_code, 0);
  ASSERT_EQ(run("every_level_after_startup_init").exit_code, 0);
  const auto after = Clock::now();
  // Runs on either side of midnight write different files, so the doubled expectation would not
  // hold.
  if (utc_date_of(before) != utc_date_of(after)) GTEST_SKIP() << "ran across midnight UTC";

  auto expected = kDefaultTails;
  expected.insert(expected.end(), kDefaultTails.begin(), kDefaultTails.end());
  EXPECT_EQ(tails(read_file(log_file(before))), expected);
}

// A case builds an obstacle to writing the file before the child starts.
struct UnavailableCase {
  const char* name;
  // Prepares the obstacle inside the test's data folder base.
  void (*prepare)(const fs::path& xdg, Clock::time_point now);
};

// Lets test output show a case by its name.
void PrintTo(const UnavailableCase& c, std::ostream* out) { *out << c.name; }

class LoggingFileUnavailable : public LoggingProcess,
                               public testing::WithParamInterface<UnavailableCase> {};

// The child must still log to the console with the default filter and report nothing on standard
// error.
TEST_P(LoggingFileUnavailable, ConsoleGoesOnAndNothingIsReported) {
  // The obstacle is built from the parent's clock, before the child starts.
  GetParam().prepare(dir_ / "xdg", Clock::now());
  const auto child = run("every_level_after_startup_init");
  ASSERT_EQ(child.exit_code, 0) << child.err;
  EXPECT_EQ(tails(child.out), kDefaultTails);
  EXPECT_EQ(child.err, "");
}

// A file where the data folder base should be stops every folder below it from being made; a
// folder under the day's file name stops the file from being opened.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoggingFileUnavailable,
    testing::Values(
        UnavailableCase{"DataPathIsAFile",
                        [](const fs::path& xdg, Clock::time_point) {
                          // dir_/xdg does not exist yet, so this creates a plain file in its
                          // place.
                          std::ofstream(xdg) << "not a folder";
                        }},
        UnavailableCase{"DaysFileIsAFolder",
                        [](const fs::path& xdg, Clock::time_point now) {
                          // Today and tomorrow, should the child start after midnight.
                          for (const auto t : {now, now + std::chrono::hours(1)}) {
                            // One hour ahead covers a child that starts after UTC midnight within
                            // the hour.
                            fs::create_directories(xdg / "Corvane" / "logs" /
                                                   ("corvane-" + utc_date_of(t) + ".log"));
                          }
                        }}),
    [](const auto& info) { return std::string(info.param.name); });

// Eight threads of 200 lines make 1600 lines in each output.
constexpr int kThreads = 8;
constexpr int kLines = 200;

// Exit code 2 marks a failed init.
CORVANE_TEST_SCENARIO(lines_of_many_threads) {
  if (!init(LogSettings{}, resolved_paths())) return 2;
  std::vector<std::jthread> threads;
  // All threads wait at the latch, so their writes overlap as much as possible.
  std::latch start(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &start] {
      // 300 bytes of one letter per thread ('a' to 'h') make lines long, so a line mixing two
      // threads shows in its padding.
      const std::string padding(300, static_cast<char>('a' + t));
      start.arrive_and_wait();
      for (int i = 0; i < kLines; ++i) {
        CORVANE_LOG_AT(kApp, L::Info, "thread line", field("thread", t), field("line", i),
                       field("padding", padding));
      }
    });
  }
  // The jthreads join when threads is destroyed on return, so every line is logged before the
  // process exits.
  return 0;
}

// Both outputs must hold every line once, each line whole.
TEST_F(LoggingProcess, LinesOfManyThreadsStayWhole) {
  const auto before = Clock::now();
  const auto child = run("lines_of_many_threads");
  const auto after = Clock::now();
  ASSERT_EQ(child.exit_code, 0) << child.err;
  EXPECT_EQ(child.err, "");

  // A torn or interleaved line fails this match.
  const std::regex line_form(
      R"( INFO corvane_services::app: thread line thread=(\d) line=(\d+) padding=([a-h]{300}))");
  // The same checks run on the file and on the console.
  for (const auto& text : {read_file(written_log_file(before, after)), child.out}) {
    std::set<std::pair<int, int>> seen;
    for (const auto& tail : tails(text)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(tail, m, line_form)) << tail;
      const int thread = std::stoi(m[1]);
      // The padding must be the letter of the thread named in the same line.
      EXPECT_EQ(m[3].str(), std::string(300, static_cast<char>('a' + thread)));
      // Each thread and line pair may appear only once.
      EXPECT_TRUE(seen.emplace(thread, std::stoi(m[2])).second);
    }
    // 8 times 200 is 1600 pairs: no line lost.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
  }
}

// ---- Set-up -------------------------------------------------------------------------

CORVANE_TEST_SCENARIO(second_init) {
  // The second call must succeed even with different settings.
  if (!init(LogSettings{}, resolved_paths())) return 2;
  if (!init(LogSettings{.log_to_file = false, .json = true, .level = L::Trace}, resolved_paths())) return 3;
  // With default settings the debug record is dropped; if the second settings had taken effect it
  // would show, in JSON, and no file would be written.
  CORVANE_LOG_AT(kApp, L::Debug, "debug after second init");
  CORVANE_LOG_AT(kApp, L::Info, "info after second init");
  return 0;
}

// Only the info line, as text, on both outputs, proves the first settings stay.
TEST_F(LoggingProcess, SecondInitChangesNothing) {
  const auto before = Clock::now();
  const auto child = run("second_init");
  const auto after = Clock::now();
  ASSERT_EQ(child.exit_code, 0) << child.err;
  const std::vector<std::string> expected = {
      " INFO corvane_services::app: info after second init"};
  EXPECT_EQ(tails(child.out), expected);
  // The file is still written, though the second settings turned it off.
  EXPECT_EQ(tails(read_file(written_log_file(before, after))), expected);
}

// Eight first calls at once with mixed settings; each must succeed.
CORVANE_TEST_SCENARIO(concurrent_first_calls) {
  constexpr int kCallers = 8;
  std::atomic<int> failures = 0;
  {
    std::latch start(kCallers);
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([i, &start, &failures] {
        // Settings differ by caller; an ERROR record passes every one of these levels, so one line
        // is expected whichever caller's settings took effect.
        const LogSettings settings{.log_to_file = i % 3 != 0,
                                   .json = i % 2 == 0,
                                   .level = i % 2 == 0 ? L::Trace : L::Warn};
        start.arrive_and_wait();
        if (!init(settings, resolved_paths())) ++failures;
      });
    }
  }
  CORVANE_LOG_AT(kApp, L::Error, "after concurrent init");
  // Exit code 3 means at least one caller failed.
  return failures == 0 ? 0 : 3;
}

// The line's form is not checked, since which caller's settings won is not fixed.
TEST_F(LoggingProcess, ConcurrentFirstCallsAllSucceed) {
  const auto child = run("concurrent_first_calls");
  ASSERT_EQ(child.exit_code, 0) << child.err;
  EXPECT_EQ(child.err, "");
  const auto lines = split_lines(child.out);
  ASSERT_EQ(lines.size(), 1u) << child.out;
  EXPECT_NE(lines[0].find("after concurrent init"), std::string::npos);
}

// The same statement runs before init (pass 0) and after it (pass 1).
CORVANE_TEST_SCENARIO(records_before_and_after_init) {
  int evaluated = 0;
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1 && !init(LogSettings{}, resolved_paths())) return 2;
    CORVANE_LOG_AT(kApp, L::Info, "same statement", field("pass", pass),
                   field("evaluated", ++evaluated));
  }
  // evaluated ends at 1 only if the pass before init did not evaluate its fields.
  return evaluated == 1 ? 0 : 3;
}

// Only pass 1 appears, with evaluated=1.
TEST_F(LoggingProcess, RecordsBeforeInitAreDroppedAndTheStatementWorksAfter) {
  const auto child = run("records_before_and_after_init");
  ASSERT_EQ(child.exit_code, 0) << child.err;
  EXPECT_EQ(tails(child.out),
            std::vector<std::string>{
                " INFO corvane_services::app: same statement pass=1 evaluated=1"});
}

// The app's trace and the library's info both fall below the default filter.
CORVANE_TEST_SCENARIO(disabled_statement) {
  if (!init(LogSettings{}, resolved_paths())) return 2;
  int evaluated = 0;
  for (int i = 0; i < 3; ++i) {
    CORVANE_LOG_AT(kApp, L::Trace, "hidden", field("n", ++evaluated));
    CORVANE_LOG_AT(kLibrary, L::Info, "hidden", field("n", ++evaluated));
  }
  CORVANE_LOG_AT(kApp, L::Info, "shown", field("n", ++evaluated));
  // Only "shown" evaluates its field, so evaluated ends at 1; any evaluation by a hidden statement
  // gives exit code 3.
  return evaluated == 1 ? 0 : 3;
}

// A hidden statement's fields would have pushed n above 1.
TEST_F(LoggingProcess, DisabledStatementDoesNotEvaluateItsFields) {
  const auto child = run("disabled_statement");
  ASSERT_EQ(child.exit_code, 0) << child.err;
  EXPECT_EQ(tails(child.out), std::vector<std::string>{" INFO corvane_services::app: shown n=1"});
}

// ---- spdlog's default logger ---------------------------------------------------------

CORVANE_TEST_SCENARIO(spdlog_default_logger) {
  // spdlog's free functions log through the default logger after init.
  if (!init(LogSettings{}, resolved_paths())) return 2;
  spdlog::debug("spdlog debug");
  spdlog::info("spdlog info");
  spdlog::warn("spdlog warn {}", 7);
  spdlog::critical("spdlog critical");
  return 0;
}

TEST_F(LoggingProcess, SpdlogDefaultLoggerFollowsTheFilter) {
  const auto before = Clock::now();
  const auto child = run("spdlog_default_logger");
  const auto after = Clock::now();
  ASSERT_EQ(child.exit_code, 0) << child.err;
  // Lines under target "spdlog" show only WARN and up, like a library's, and critical is shown as
  // ERROR.
  const std::vector<std::string> expected = {" WARN spdlog: spdlog warn 7",
                                             "ERROR spdlog: spdlog critical"};
  EXPECT_EQ(tails(child.out), expected);
  EXPECT_EQ(tails(read_file(written_log_file(before, after))), expected);
}

// A default spdlog logger installed by someone else before init.
CORVANE_TEST_SCENARIO(foreign_spdlog_logger) {
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("someone-else"));
  auto first = init(LogSettings{}, resolved_paths());
  // Exit code 2 means the first call wrongly succeeded.
  if (first) return 2;
  std::fprintf(stderr, "%s\n", first.error().to_string().c_str());
  // The failure must be of kind Internal.
  if (first.error().kind() != corvane_core::CoreError::Kind::Internal) return 3;
  // The second call must succeed.
  if (!init(LogSettings{}, resolved_paths())) return 4;
  // This record must not appear on standard output.
  CORVANE_LOG_AT(kApp, L::Error, "not set up");
  return 0;
}

TEST_F(LoggingProcess, ForeignSpdlogLoggerFailsTheFirstCallOnly) {
  const auto child = run("foreign_spdlog_logger");
  ASSERT_EQ(child.exit_code, 0) << child.err;
  // Standard error holds only the error the scenario printed itself, so logging reported nothing
  // there.
  EXPECT_EQ(child.err, "Internal error: a default spdlog logger is already installed\n");
  // Nothing is written to standard output: logging was not set up by the successful second call.
  EXPECT_EQ(child.out, "");
}

}  // namespace
}  // namespace corvane_common::logging
