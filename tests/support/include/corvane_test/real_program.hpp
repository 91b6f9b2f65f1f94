// The real `corvane` program for end-to-end tests: run inside a network namespace, on an X
// server of its own, with its own data folder and a configured signalling server, and driven
// through its window by WebKitWebDriver started in the same namespace. start() opens a
// WebDriver session, which starts the program; stop() ends the session, which closes the
// window and ends the program. The data folder outlives a stop, so a start after it is a
// restart on warm data. Lives on the test's thread; needs root (namespaces).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane_test/text_file.hpp"
#include "corvane_test/webdriver_client.hpp"

namespace corvane_test {

struct RealProgramOptions {
  // The program; normally the build's `corvane`.
  std::filesystem::path program;
  // A named namespace (`ip netns`) to run in, such as a VethPair side; empty: a fresh one of
  // the fixture's own with only loopback up, removed with everything in it at the end.
  std::string network_namespace;
  // The program's XDG_DATA_HOME (its data folder is <data_home>/Corvane); empty: a temporary
  // folder of the fixture.
  std::filesystem::path data_home;
  // Stored into the configuration before the first start. Unset: the fixture runs
  // `signaling_server` inside the namespace on 127.0.0.2 and stores its ws:// URL.
  std::optional<std::string> signaling_url;
  std::optional<std::string> signaling_cert_sha256;
  std::filesystem::path signaling_server;
  // false: the program is started without `--automation`, so a session cannot drive it.
  bool automation = true;
  std::vector<std::string> extra_arguments;
  // Added to the program's environment.
  std::map<std::string, std::string> environment;
  std::uint16_t driver_port = 4444;
  int screen_width = 1600;
  int screen_height = 1000;
};

class RealProgram {
public:
  // Prepares the namespace, the X server, the data folder with its configuration and the
  // driver; the program itself starts with start(). Throws std::runtime_error on failure.
  explicit RealProgram(RealProgramOptions options);
  ~RealProgram();
  RealProgram(const RealProgram&) = delete;
  RealProgram& operator=(const RealProgram&) = delete;

  // Whether this process can run the fixture (root, `ip`, Xvfb, WebKitWebDriver).
  static bool available();

  // Starts the program under a new session; WebDriverError when the driver gets none. Either
  // failure carries the end of the program's and the driver's output.
  void start(std::chrono::milliseconds deadline = std::chrono::seconds(60));
  // Ends the session and waits until the program has exited.
  void stop();

  WebDriverClient& driver() { return *driver_; }
  // ":N" of the program's X server.
  const std::string& display() const;
  // <data_home>/Corvane.
  std::filesystem::path data_dir() const;
  const std::string& network_namespace() const { return namespace_; }
  const std::string& signaling_url() const { return signaling_url_; }
  // What the driver and the program wrote, in order.
  std::filesystem::path log_path() const;
  std::string log() const;
  // The signalling server's output ("port=N", "registered ADDRESS" lines); empty without one.
  std::string signaling_log() const;

  // Processes of the program now running in the namespace.
  std::vector<int> program_pids() const;
  // The title of the program's visible top-level window, as the X server holds it; empty
  // when none is shown.
  std::string window_title() const;
  // What the X server shows of that window, written to `png` (its folder is made); the
  // window's width and height. WebKit's own screenshot cannot serve here: it never answers
  // for a view drawn without hardware acceleration, as the program's is.
  std::pair<int, int> save_window_screenshot(const std::filesystem::path& png) const;
  // Waits until the window's title is `title`; false when `limit` passed first.
  bool wait_for_window_title(const std::string& title, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  // Runs `async_body` as the body of an async function in the page and returns its result;
  // std::runtime_error with the page's exception text when it throws.
  boost::json::value evaluate(const std::string& async_body);
  // Calls a bridge command from the page as the front end does: {status, body} with the
  // body parsed as JSON when the answer is JSON, else as text.
  boost::json::value invoke(const std::string& command, const boost::json::value& arguments = boost::json::object());

private:
  std::string output_tail() const;
  // The X id of the program's visible top-level window, in decimal; empty when none.
  std::string main_window() const;

  struct State;
  std::unique_ptr<State> state_;
  RealProgramOptions options_;
  std::string namespace_;
  std::string signaling_url_;
  std::unique_ptr<WebDriverClient> driver_;
};

}  // namespace corvane_test
