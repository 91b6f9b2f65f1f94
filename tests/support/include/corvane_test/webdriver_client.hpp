// A small WebDriver client for tests that drive a real program's window through
// WebKitWebDriver: one session at a time, the commands a user's actions need, each request
// bounded by a deadline. A driver that runs inside a network namespace is reached through
// that namespace (the client opens its sockets there). Not thread-safe: one thread drives.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace corvane_test {

// A command the driver answered with an error: `error` is the WebDriver error code
// ("no such element", "session not created", ...), what() adds the driver's message.
class WebDriverError : public std::runtime_error {
public:
  WebDriverError(std::string error, const std::string& message)
      : std::runtime_error(error + ": " + message), error_(std::move(error)) {}
  const std::string& error() const { return error_; }

private:
  std::string error_;
};

// The program a session starts: the driver runs `binary` with `arguments`, in the driver's
// own environment with `environment` added.
struct BrowserLaunch {
  std::string binary;
  std::vector<std::string> arguments;
  std::map<std::string, std::string> environment;
};

struct WebDriverEndpoint {
  std::string host = "127.0.0.1";
  std::uint16_t port = 4444;
  // The network namespace the driver listens in, as a path (/run/netns/NAME); empty: the
  // calling thread's own.
  std::filesystem::path network_namespace;
};

struct WindowRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const WindowRect&) const = default;
};

// An element of the current page, as the driver names it.
struct WebElement {
  std::string id;
};

class WebDriverClient {
public:
  explicit WebDriverClient(WebDriverEndpoint endpoint);
  ~WebDriverClient();
  WebDriverClient(const WebDriverClient&) = delete;
  WebDriverClient& operator=(const WebDriverClient&) = delete;

  // Every request ends within this or throws std::runtime_error.
  void set_request_deadline(std::chrono::milliseconds deadline) { deadline_ = deadline; }

  // Whether the driver answers its status request (it may not have started listening yet).
  bool ready();
  // Waits until ready() holds; false when `limit` passed first.
  bool wait_until_ready(std::chrono::milliseconds limit);

  // Starts the program and a session on its window; throws WebDriverError when the driver
  // cannot create one (the program refuses automation, or never answers).
  void new_session(const BrowserLaunch& launch, std::chrono::milliseconds deadline = std::chrono::seconds(60));
  // Ends the session; the driver closes the window and the program ends. No-op without one.
  void delete_session();
  bool has_session() const { return !session_.empty(); }

  void navigate(const std::string& url);
  std::string current_url();
  // The page's document title.
  std::string title();

  // The first element matching the CSS selector; nullopt when none does.
  std::optional<WebElement> find(const std::string& css);
  std::vector<WebElement> find_all(const std::string& css);
  // Polls find() until an element matches; throws std::runtime_error after `limit`.
  WebElement wait_for(const std::string& css, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // As wait_for, until the element is also displayed: an element fading in is at first
  // neither displayed nor has rendered text.
  WebElement wait_for_shown(const std::string& css, std::chrono::milliseconds limit = std::chrono::seconds(20));

  void click(const WebElement& element);
  void send_keys(const WebElement& element, const std::string& text);
  void clear(const WebElement& element);
  // The element's rendered text.
  std::string text(const WebElement& element);
  // The attribute's value; nullopt when the element has none.
  std::optional<std::string> attribute(const WebElement& element, const std::string& name);
  bool displayed(const WebElement& element);

  // Runs `script` as a function body in the page with `arguments`; its return value.
  boost::json::value execute(const std::string& script, boost::json::array arguments = {});
  // As execute, with a callback as the last argument that the script calls with its result
  // (for promises: `arguments[arguments.length - 1]`).
  boost::json::value execute_async(const std::string& script, boost::json::array arguments = {});

  WindowRect window_rect();
  // The window's viewport as PNG bytes. WebKitGTK answers it only for a view drawn with
  // hardware acceleration.
  std::vector<std::uint8_t> screenshot();
  // Writes screenshot() to `png`, creating its folder.
  void save_screenshot(const std::filesystem::path& png);

  // One raw command on the current session (path after /session/ID); its "value".
  boost::json::value command(const std::string& method, const std::string& path,
                             const boost::json::value& body = nullptr);

private:
  WebElement poll_for(const std::string& css, std::chrono::milliseconds limit, bool shown);
  boost::json::value request(const std::string& method, const std::string& target, const boost::json::value* body,
                             std::chrono::milliseconds deadline);

  WebDriverEndpoint endpoint_;
  std::chrono::milliseconds deadline_ = std::chrono::seconds(30);
  std::string session_;
};

}  // namespace corvane_test
