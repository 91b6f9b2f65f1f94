/*
 * Sets up the two-machine fixture and the user-action helpers. The constructor starts the
 * signalling server in A's namespace, reads its port and certificate pin from its log, and then
 * starts A and B pointed at it; the destructor stops both programs before the server. The firewall
 * methods add nftables rules in A's namespace that drop session-port traffic, and they read back
 * the input rule's packet counter. The free functions drive a program's page through its
 * WebDriver, built on wait_in_page, click and type_into, and each polling loop here stops at a
 * deadline.
 */
#include "two_programs.hpp"

#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/json/serialize.hpp>

#include "corvane_test/network_namespace.hpp"

namespace corvane_test {

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// The TCP port that every filter rule below matches, by destination on input and by source on
// output.
constexpr std::uint16_t kSessionPort = 47900;
constexpr const char* kFilterTable = "corvane_test";

// Throws when the command did not finish or exited non-zero; the message holds the whole command
// line followed by the program's error output.
void run_checked(const std::vector<std::string>& argv) {
  const auto outcome = run_program(argv);
  if (!outcome.finished || outcome.exit_code != 0) {
    std::string command;
    for (const auto& word : argv) command += word + " ";
    throw std::runtime_error(command + "failed: " + outcome.error_output);
  }
}

// A literal for page scripts.
std::string js(const std::string& text) { return json::serialize(json::value(text)); }

}  // namespace

// Needs the base program and veth requirements, plus an `nft` that answers `--version` with exit
// status 0.
bool TwoPrograms::available() {
  if (!RealProgram::available() || !VethPair::available()) return false;
  const auto nft = run_program({"nft", "--version"});
  return nft.finished && nft.exit_code == 0;
}

// pair_ and dir_ are built before this body runs, so the server can start inside A's namespace and
// log into the temporary directory; each of the two log lines is waited for up to 120 s.
TwoPrograms::TwoPrograms(const TwoProgramsOptions& options) {
  std::vector<std::string> server = pair_.in_a({options.signaling_server.string(), "--address", VethPair::kAddressA,
                                                 "--tls", "--relay", "--report-registrations"});
  signaling_.emplace(server, (dir_ / "signaling.log").string());
  const auto port = wait_for_line(dir_ / "signaling.log", "port=", 120s);
  const auto pin = wait_for_line(dir_ / "signaling.log", "pin=", 120s);
  if (!port || !pin) throw std::runtime_error("the signalling server did not start: " + read_text(dir_ / "signaling.log"));
  const std::string url = "wss://" + std::string(VethPair::kAddressA) + ":" + *port;

  auto machine = [&](const std::string& name, int width, int height) {
    return std::make_unique<RealProgram>(RealProgramOptions{.program = options.program,
                                                            .network_namespace = name,
                                                            .signaling_url = url,
                                                            .signaling_cert_sha256 = *pin,
                                                            .screen_width = width,
                                                            .screen_height = height});
  };
  a_ = machine(pair_.name_a(), options.a_width, options.a_height);
  // Only A's screen size comes from the options; B always gets 1600x1000.
  b_ = machine(pair_.name_b(), 1600, 1000);
  a_->start();
  b_->start();
}

TwoPrograms::~TwoPrograms() {
  // The programs end before the server they are registered with.
  b_.reset();
  a_.reset();
  // The server goes before dir_ and pair_ are destroyed, so its log directory and namespace
  // outlive it.
  signaling_.reset();
}

// The arguments are taken by value so "nft" can be put in front without copying again.
void TwoPrograms::nft_in_a(std::vector<std::string> arguments) const {
  arguments.insert(arguments.begin(), "nft");
  run_checked(pair_.in_a(std::move(arguments)));
}

void TwoPrograms::block_direct_sessions() {
  nft_in_a({"add", "table", "inet", kFilterTable});
  // The chain specification is passed as a single argument word, so nft parses the braces itself.
  nft_in_a({"add", "chain", "inet", kFilterTable, "input", "{ type filter hook input priority 0 ; }"});
  // The counter lets dropped_session_packets read how many packets this rule dropped.
  nft_in_a({"add", "rule", "inet", kFilterTable, "input", "tcp", "dport", std::to_string(kSessionPort), "counter", "drop"});
}

void TwoPrograms::cut_direct_sessions() {
  block_direct_sessions();
  // block_direct_sessions runs first so the table and input chain exist; this output rule has no
  // counter, so the drop count covers inbound packets only.
  nft_in_a({"add", "chain", "inet", kFilterTable, "output", "{ type filter hook output priority 0 ; }"});
  nft_in_a({"add", "rule", "inet", kFilterTable, "output", "tcp", "sport", std::to_string(kSessionPort), "drop"});
}

// Takes the first "counter packets N" in the input chain's listing; returns 0 when nothing
// matches, for example when the chain was never added.
std::uint64_t TwoPrograms::dropped_session_packets() const {
  const auto listed = run_program(pair_.in_a({"nft", "list", "chain", "inet", kFilterTable, "input"}));
  std::smatch found;
  static const std::regex counter("counter packets ([0-9]+)");
  if (!std::regex_search(listed.output, found, counter)) return 0;
  return std::stoull(found[1]);
}

// The try/catch in the script turns a JavaScript exception into false. The deadline is checked
// only after an attempt, so even a 1 ms limit asks once.
bool wait_in_page(RealProgram& program, const std::string& expression, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    try {
      if (program.driver().execute("try { return !!(" + expression + "); } catch (e) { return false; }") == true) {
        return true;
      }
    } catch (const WebDriverError&) {
      // The page is being replaced; ask again.
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(100ms);
  }
}

// Retries for up to 20 s, but only on the three transient errors listed; any other WebDriver
// error, or any error after the deadline, is rethrown.
void click(RealProgram& program, const std::string& css) {
  auto& driver = program.driver();
  const auto end = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    try {
      driver.click(driver.wait_for(css));
      return;
    } catch (const WebDriverError& error) {
      // A re-render between finding and clicking leaves a stale element, and an animation
      // in progress an element not yet hit; both settle.
      if (std::chrono::steady_clock::now() >= end) throw;
      if (error.error() != "stale element reference" && error.error() != "element click intercepted" &&
          error.error() != "element not interactable") {
        throw;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
}

void type_into(RealProgram& program, const std::string& css, const std::string& text) {
  auto& driver = program.driver();
  const auto field = driver.wait_for(css);
  // A page that keeps the field's value in its own state does not hear of a driver's clear
  // and puts the old text back; emptied as an input event, the page's state empties too.
  driver.execute(
      "const f = document.querySelector(arguments[0]);"
      "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(f, '');"
      "f.dispatchEvent(new Event('input', {bubbles: true})); return null;",
      json::array{json::value(css)});
  // The selector is embedded as a JSON string literal, so quotes inside it do not break the
  // script.
  if (!wait_in_page(program, "document.querySelector(" + js(css) + ").value === ''", 5s)) {
    throw std::runtime_error("could not empty " + css);
  }
  driver.send_keys(field, text);
  // A mismatch reports the field's actual value, read back from the page.
  if (!wait_in_page(program, "document.querySelector(" + js(css) + ").value === " + js(text), 5s)) {
    throw std::runtime_error("typing into " + css + " left it at " +
                             json::serialize(driver.execute("return document.querySelector(arguments[0]).value;",
                                                            json::array{json::value(css)})));
  }
}

// `next` matches only an enabled footer button. The loop waits for step dots 1 to 3 to become
// active in turn, then the name, password and summary steps follow.
void finish_wizard(RealProgram& program, const std::string& name, const std::string& password) {
  const std::string next = ".wizard-footer-actions button:not([disabled])";
  const auto step = [&](const std::string& shown) {
    if (!wait_in_page(program, "document.querySelector(" + js(shown) + ")")) {
      throw std::runtime_error("the wizard did not show " + shown);
    }
  };
  const auto dots = [&](int active) {
    return ".wizard-step-dot:nth-child(" + std::to_string(active) + ").active";
  };
  for (int shown = 1; shown <= 3; ++shown) {
    step(dots(shown));
    click(program, next);
  }
  step("#wizard-device-name");
  type_into(program, "#wizard-device-name", name);
  click(program, next);
  step("#wizard-password-confirm");
  type_into(program, "#wizard-password", password);
  type_into(program, "#wizard-password-confirm", password);
  click(program, next);
  step(".wizard-finish-summary");
  click(program, next);
  // The wizard counts as done only when the sidebar exists and the overlay has gone.
  if (!wait_in_page(program, "document.querySelector('.sidebar-nav') && !document.querySelector('.wizard-overlay')",
                    30s)) {
    throw std::runtime_error("the wizard did not finish: " + program.log());
  }
}

void open_screen(RealProgram& program, const std::string& path) {
  // The settings are behind the header's button, every other screen in the sidebar.
  click(program, path == "/settings" ? ".app-header-actions > .app-header-btn[aria-label='Settings']"
                                     : "a.sidebar-link[href=" + js(path) + "]");
  // Navigation is confirmed through the page's path, not through the click.
  if (!wait_in_page(program, "location.pathname === " + js(path))) {
    throw std::runtime_error("the sidebar did not open " + path);
  }
}

// Reads body.address from the native get_local_device answer.
std::string address_of(RealProgram& program) {
  const json::value device = program.invoke("get_local_device");
  return std::string(device.at("body").at("address").as_string());
}

void request_session(RealProgram& viewer, const std::string& address, const std::string& password) {
  // With a 1 ms limit this is a single check whether B is already on the connect screen.
  if (!wait_in_page(viewer, "location.pathname === '/connect'", 1ms)) open_screen(viewer, "/connect");
  type_into(viewer, ".lan-remote input", address);
  // Enabled once this side is registered.
  if (!wait_in_page(viewer, "document.querySelector('.lan-remote button:not([disabled])')", 60s)) {
    // The screen's status comes from the connection state; a program without that command
    // shows none.
    throw std::runtime_error("connecting stayed disabled; the screen says: " +
                             viewer.driver().text(viewer.driver().wait_for_shown(".lan-signaling-status")) +
                             "\nget_connection_state answers " +
                             json::serialize(viewer.invoke("get_connection_state")) + "\n" + viewer.log());
  }
  click(viewer, ".lan-remote button:not([disabled])");
  type_into(viewer, "#connect-password", password);
  // The primary button is the password dialog's confirm button.
  click(viewer, ".modal-footer .btn-primary:not([disabled])");
}

void answer_request(RealProgram& host, bool accept) {
  const std::string dialog = ".connection-request-overlay .modal-footer ";
  // Accepting clicks the primary button; refusing clicks the danger button.
  click(host, dialog + (accept ? ".btn-primary" : ".btn-danger"));
  if (!wait_in_page(host, "!document.querySelector('.connection-request-overlay')")) {
    throw std::runtime_error("the incoming-request dialog stayed open");
  }
}

// A complete image with a non-zero natural width means a frame was actually decoded.
bool wait_for_remote_frame(RealProgram& viewer, std::chrono::milliseconds limit) {
  return wait_in_page(viewer,
                      "(() => { const i = document.querySelector('.session-viewport img');"
                      " return i && i.complete && i.naturalWidth > 0; })()",
                      limit);
}

std::string wait_for_connect_error(RealProgram& viewer, std::chrono::milliseconds limit) {
  // An empty string means no error appeared within `limit`.
  if (!wait_in_page(viewer, "document.querySelector('.lan-connect-error')", limit)) return {};
  return viewer.driver().text(viewer.driver().wait_for_shown(".lan-connect-error"));
}

// Only the body of the native answer; the tests treat null there as no connection.
json::value connection_state(RealProgram& program) { return program.invoke("get_connection_state").at("body"); }

}  // namespace corvane_test
