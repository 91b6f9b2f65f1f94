// Two real programs on two "machines": network namespaces A and B joined by a veth pair, each
// program under its own X server, both registered with one signalling server (TLS, trusted
// through its pin) that also offers a relay, running in A's namespace on A's link address.
// The helpers below act on a program's window as its user does: clicks, typing, screens
// chosen from the sidebar. Every wait is bounded. Lives on the test's thread; needs root.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "corvane_test/real_program.hpp"
#include "corvane_test/subprocess.hpp"
#include "corvane_test/temp_dir.hpp"
#include "corvane_test/veth_pair.hpp"

namespace corvane_test {

struct TwoProgramsOptions {
  std::filesystem::path program;
  std::filesystem::path signaling_server;
  int a_width = 1600;
  int a_height = 1000;
};

class TwoPrograms {
public:
  // Sets up both machines and starts both programs; throws std::runtime_error on failure.
  explicit TwoPrograms(const TwoProgramsOptions& options);
  ~TwoPrograms();
  TwoPrograms(const TwoPrograms&) = delete;
  TwoPrograms& operator=(const TwoPrograms&) = delete;

  // Whether this process can run them (root, `ip`, `nft`, WebKitWebDriver).
  static bool available();

  RealProgram& a() { return *a_; }
  RealProgram& b() { return *b_; }

  // Drops, in A's namespace, every TCP packet to the session port, so a viewer can reach A
  // only through the relay; the packets dropped so far.
  void block_direct_sessions();
  std::uint64_t dropped_session_packets() const;
  // Drops, in A's namespace, every TCP packet to or from the session port: A's direct
  // sessions go silent without a word, as when its network is gone.
  void cut_direct_sessions();

private:
  // Runs `nft` with these arguments in A's namespace; throws on failure.
  void nft_in_a(std::vector<std::string> arguments) const;

  VethPair pair_;
  TempDir dir_;
  std::optional<BackgroundProgram> signaling_;
  std::unique_ptr<RealProgram> a_;
  std::unique_ptr<RealProgram> b_;
};

// --- A user's actions on one program's window.

// Polls the page until the JavaScript expression is true; false when `limit` passed first.
bool wait_in_page(RealProgram& program, const std::string& expression,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));
// Waits for the element and clicks it, again when the page replaced it meanwhile.
void click(RealProgram& program, const std::string& css);
// Clears the field and types `text` into it.
void type_into(RealProgram& program, const std::string& css, const std::string& text);
// Goes through every step of the set-up wizard and finishes it with this name and password.
void finish_wizard(RealProgram& program, const std::string& name, const std::string& password);
// Chooses the screen at `path` ("/chat") from the sidebar.
void open_screen(RealProgram& program, const std::string& path);
// The nine-digit address the program shows for itself.
std::string address_of(RealProgram& program);
// On the connect screen: types the address, asks to connect and enters the password.
void request_session(RealProgram& viewer, const std::string& address, const std::string& password);
// Waits for the incoming-request dialog and answers it.
void answer_request(RealProgram& host, bool accept);
// Waits until the remote view shows a frame; false when none came within `limit`.
bool wait_for_remote_frame(RealProgram& viewer, std::chrono::milliseconds limit = std::chrono::seconds(30));
// What the connect screen reports as the failure of the last attempt, once it does.
std::string wait_for_connect_error(RealProgram& viewer, std::chrono::milliseconds limit = std::chrono::seconds(60));
// The connection the native side reports (get_connection_state); null without one.
boost::json::value connection_state(RealProgram& program);

}  // namespace corvane_test
