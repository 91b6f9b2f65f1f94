/*
 * Speaks the WebDriver HTTP protocol to a driver at a fixed host and port, using JSON bodies. Each
 * driver call goes through request, which opens a fresh connection, optionally from a socket made
 * in another network namespace, and sends one HTTP/1.1 request. request returns the answer's value
 * member, turning transport failures into runtime_error and non-200 answers into WebDriverError.
 * new_session stores the session id that command puts in front of every path, and the destructor
 * deletes that session. Element calls address elements by the id that element_id extracts, and the
 * wait helpers poll with short sleeps until their limit.
 */
#include "corvane_test/webdriver_client.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace corvane_test {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = boost::asio::ip::tcp;

// The key under which WebDriver names an element.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// A TCP socket of the namespace at `path`, opened on a thread that enters it: a socket
// stays in the namespace it was made in, whichever thread uses it afterwards.
int socket_in(const std::filesystem::path& path) {
  int result = -1;
  int error = 0;
  // setns moves only the calling thread, so a short-lived thread enters the namespace while the
  // caller's namespace stays as it was. join orders the thread's writes to result and error before
  // they are read.
  std::thread([&] {
    const int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
      error = errno;
      if (ns >= 0) ::close(ns);
      return;
    }
    ::close(ns);
    result = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (result < 0) error = errno;
  }).join();
  // errno is captured on the worker thread, because each thread has its own errno.
  if (result < 0) throw std::system_error(error, std::generic_category(), "socket in " + path.string());
  return result;
}

std::string element_id(const json::value& value) {
  const auto* object = value.if_object();
  const json::value* id = object ? object->if_contains(kElementKey) : nullptr;
  // Anything other than an object with a string under kElementKey is rejected, and the offending
  // value goes into the message.
  if (!id || !id->is_string()) throw std::runtime_error("not an element: " + json::serialize(value));
  return std::string(id->as_string());
}

std::string path_of(const WebElement& element) { return "/element/" + element.id; }

}  // namespace

WebDriverClient::WebDriverClient(WebDriverEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

// delete_session can throw on a network failure or an error answer, and the destructor must not
// let that escape.
WebDriverClient::~WebDriverClient() {
  try {
    delete_session();
  } catch (const std::exception&) {
    // The driver may already be gone; its program ends with it.
  }
}

json::value WebDriverClient::request(const std::string& method, const std::string& target, const json::value* body,
                                     std::chrono::milliseconds deadline) {
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  // With an empty path, async_connect opens an ordinary socket itself. Otherwise the stream takes
  // over the descriptor from socket_in, which already lives in the namespace.
  if (!endpoint_.network_namespace.empty()) {
    stream.socket().assign(tcp::v4(), socket_in(endpoint_.network_namespace));
  }
  // 11 is HTTP/1.1 in Beast's numbering. Connection: close fits a client that builds a new
  // connection for every call.
  http::request<http::string_body> out{http::string_to_verb(method), target, 11};
  out.set(http::field::host, endpoint_.host + ":" + std::to_string(endpoint_.port));
  out.set(http::field::connection, "close");
  if (body) {
    out.set(http::field::content_type, "application/json; charset=utf-8");
    out.body() = json::serialize(*body);
  }
  out.prepare_payload();

  http::response_parser<http::string_body> parser;
  parser.body_limit(256 * 1024 * 1024);  // screenshots of a large window
  beast::flat_buffer buffer;
  beast::error_code failure;
  const char* step = "connect";
  // One expiry covers connect, write and read together, so deadline bounds the whole exchange; on
  // expiry, the pending step fails with a timeout.
  stream.expires_after(deadline);
  const tcp::endpoint where(boost::asio::ip::make_address(endpoint_.host), endpoint_.port);
  // Each handler starts the next step only on success. step names the last step started and
  // failure keeps the first error, since nothing runs after it.
  stream.async_connect(where, [&](beast::error_code error) {
    if (error) {
      failure = error;
      return;
    }
    step = "write";
    http::async_write(stream, out, [&](beast::error_code error, std::size_t) {
      if (error) {
        failure = error;
        return;
      }
      step = "read";
      http::async_read(stream, buffer, parser, [&](beast::error_code error, std::size_t) { failure = error; });
    });
  });
  // Returns once the chain ends, either with the read done or at the first failure.
  io.run();
  if (failure) {
    throw std::runtime_error("WebDriver " + method + " " + target + ": " + step + " failed: " + failure.message());
  }
  const auto& answer = parser.get();
  json::value parsed;
  try {
    // A body that is not JSON fails with the HTTP status and the raw body in the message.
    parsed = json::parse(answer.body());
  } catch (const std::exception&) {
    throw std::runtime_error("WebDriver " + method + " " + target + ": answer " +
                             std::to_string(answer.result_int()) + " is not JSON: " + answer.body());
  }
  // The result is the answer's value member, or null when the answer is not an object or lacks
  // one.
  json::value value = parsed.is_object() && parsed.as_object().contains("value") ? parsed.as_object()["value"]
                                                                                  : json::value(nullptr);
  if (answer.result_int() != 200) {
    const auto* object = value.if_object();
    auto text_of = [&](const char* key) {
      const json::value* found = object ? object->if_contains(key) : nullptr;
      return found && found->is_string() ? std::string(found->as_string()) : std::string();
    };
    std::string error = text_of("error");
    // The error string becomes the kind, falling back to "HTTP" and the status, e.g. "HTTP 404"
    // for a 404 with none. The message member goes into the detail.
    throw WebDriverError(error.empty() ? "HTTP " + std::to_string(answer.result_int()) : error,
                         method + " " + target + ": " + text_of("message"));
  }
  return value;
}

bool WebDriverClient::ready() {
  try {
    // Any failure, including a refused connection or the 2 s timeout, reads as not ready, as does
    // a missing or non-boolean ready member.
    json::value status = request("GET", "/status", nullptr, std::chrono::seconds(2));
    const auto* object = status.if_object();
    const json::value* ready = object ? object->if_contains("ready") : nullptr;
    return ready && ready->is_bool() && ready->as_bool();
  } catch (const std::exception&) {
    return false;
  }
}

bool WebDriverClient::wait_until_ready(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // ready is tried before the clock is checked, so even a zero limit makes one attempt; after that
  // it retries every 20 ms.
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void WebDriverClient::new_session(const BrowserLaunch& launch, std::chrono::milliseconds deadline) {
  if (has_session()) throw std::logic_error("a WebDriver session is already open");
  // The driver passes no environment of its own: `env` sets it up for the program.
  json::array arguments;
  // Example: binary /opt/app with environment A=1 and argument --x becomes binary /usr/bin/env
  // with args A=1, /opt/app, --x.
  std::string binary = launch.binary;
  if (!launch.environment.empty()) {
    binary = "/usr/bin/env";
    for (const auto& [name, value] : launch.environment) arguments.emplace_back(name + "=" + value);
    arguments.emplace_back(launch.binary);
  }
  for (const auto& argument : launch.arguments) arguments.emplace_back(argument);
  json::value body = {
      {"capabilities",
       {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", std::move(arguments)}}}}}}}};
  // The answer's value must carry a string sessionId, which is kept in session_ for command.
  json::value value = request("POST", "/session", &body, deadline);
  const auto* object = value.if_object();
  const json::value* id = object ? object->if_contains("sessionId") : nullptr;
  if (!id || !id->is_string()) throw std::runtime_error("new session without an id: " + json::serialize(value));
  session_ = std::string(id->as_string());
}

void WebDriverClient::delete_session() {
  if (!has_session()) return;
  // session_ is cleared before the request, so the destructor does not retry a DELETE that failed.
  const std::string session = std::exchange(session_, {});
  request("DELETE", "/session/" + session, nullptr, deadline_);
}

json::value WebDriverClient::command(const std::string& method, const std::string& path, const json::value& body) {
  if (!has_session()) throw std::logic_error("no WebDriver session");
  // Only POST sends body; other methods send none, whatever is passed.
  const bool sends = method == "POST";
  return request(method, "/session/" + session_ + path, sends ? &body : nullptr, deadline_);
}

void WebDriverClient::navigate(const std::string& url) { command("POST", "/url", json::object{{"url", url}}); }

std::string WebDriverClient::current_url() { return std::string(command("GET", "/url").as_string()); }

std::string WebDriverClient::title() { return std::string(command("GET", "/title").as_string()); }

std::optional<WebElement> WebDriverClient::find(const std::string& css) {
  std::vector<WebElement> all = find_all(css);
  if (all.empty()) return std::nullopt;
  return all.front();
}

std::vector<WebElement> WebDriverClient::find_all(const std::string& css) {
  json::value found = command("POST", "/elements", json::object{{"using", "css selector"}, {"value", css}});
  std::vector<WebElement> elements;
  // Keeps the driver's order, and find takes the first entry; any entry without an element id
  // throws.
  for (const auto& item : found.as_array()) elements.push_back({element_id(item)});
  return elements;
}

WebElement WebDriverClient::wait_for(const std::string& css, std::chrono::milliseconds limit) {
  return poll_for(css, limit, false);
}

WebElement WebDriverClient::wait_for_shown(const std::string& css, std::chrono::milliseconds limit) {
  return poll_for(css, limit, true);
}

WebElement WebDriverClient::poll_for(const std::string& css, std::chrono::milliseconds limit, bool shown) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    try {
      // When shown is set, a match that is not displayed counts as no match. Two requests are made
      // here, and the element can go stale between them.
      if (auto element = find(css); element && (!shown || displayed(*element))) return *element;
    } catch (const WebDriverError& error) {
      // The page rendered the element anew between the two requests: look again.
      if (error.error() != "stale element reference") throw;
    }
    // The clock is checked after each attempt, so at least one lookup runs. The message reflects
    // only whether shown was asked, not what was found.
    if (std::chrono::steady_clock::now() >= end) {
      throw std::runtime_error(shown ? "no element matching " + css + " is shown" : "no element matches " + css);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void WebDriverClient::click(const WebElement& element) { command("POST", path_of(element) + "/click", json::object{}); }

void WebDriverClient::send_keys(const WebElement& element, const std::string& text) {
  command("POST", path_of(element) + "/value", json::object{{"text", text}});
}

void WebDriverClient::clear(const WebElement& element) { command("POST", path_of(element) + "/clear", json::object{}); }

std::string WebDriverClient::text(const WebElement& element) {
  return std::string(command("GET", path_of(element) + "/text").as_string());
}

std::optional<std::string> WebDriverClient::attribute(const WebElement& element, const std::string& name) {
  json::value value = command("GET", path_of(element) + "/attribute/" + name);
  if (value.is_null()) return std::nullopt;
  // Null means the attribute is absent; other non-string values come back as JSON text, e.g. true
  // as "true".
  return value.is_string() ? std::string(value.as_string()) : json::serialize(value);
}

bool WebDriverClient::displayed(const WebElement& element) {
  return command("GET", path_of(element) + "/displayed").as_bool();
}

json::value WebDriverClient::execute(const std::string& script, json::array arguments) {
  return command("POST", "/execute/sync", json::object{{"script", script}, {"args", std::move(arguments)}});
}

json::value WebDriverClient::execute_async(const std::string& script, json::array arguments) {
  return command("POST", "/execute/async", json::object{{"script", script}, {"args", std::move(arguments)}});
}

WindowRect WebDriverClient::window_rect() {
  json::object rect = command("GET", "/window/rect").as_object();
  // Each number is read as a double and truncated, e.g. 10.7 becomes 10; a missing or non-numeric
  // member throws.
  auto number = [&](const char* key) { return static_cast<int>(rect[key].to_number<double>()); };
  return {number("x"), number("y"), number("width"), number("height")};
}

std::vector<std::uint8_t> WebDriverClient::screenshot() {
  const std::string encoded(command("GET", "/screenshot").as_string());
  // decoded_size gives an upper bound, and the vector is then cut to the bytes decode actually
  // wrote.
  std::vector<std::uint8_t> png(beast::detail::base64::decoded_size(encoded.size()));
  const auto [written, read] = beast::detail::base64::decode(png.data(), encoded.data(), encoded.size());
  png.resize(written);
  return png;
}

void WebDriverClient::save_screenshot(const std::filesystem::path& png) {
  const std::vector<std::uint8_t> bytes = screenshot();
  // Missing parent folders are created and an existing file is truncated; a failed write throws.
  std::filesystem::create_directories(png.parent_path());
  std::ofstream out(png, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + png.string());
}

}  // namespace corvane_test
