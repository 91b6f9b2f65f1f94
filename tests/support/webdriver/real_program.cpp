/*
 * Runs the program under test through WebKitWebDriver inside a network namespace, with its own
 * Xvfb display and a temporary data folder configured with a signalling URL. The constructor sets
 * these up in order: namespace, display, data folder, an optional signalling server whose port is
 * read from its log, configuration, and then the driver. If any step throws, the processes started
 * so far and any namespace it created are torn down. `start` opens a WebDriver session that
 * launches the program, `stop` ends the session and waits for the program's processes to go, and
 * the destructor kills whatever remains. The other helpers read logs, find the window with
 * xdotool, take screenshots through Xlib and gdk-pixbuf, and run page scripts or IPC requests
 * through the session.
 */
#include "corvane_test/real_program.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "corvane_common/paths.hpp"
#include "corvane_db/db_pool.hpp"
#include "corvane_db/migrations.hpp"
#include "corvane_services/services/settings.hpp"
#include "corvane_test/network_namespace.hpp"
#include "corvane_test/subprocess.hpp"
#include "corvane_test/temp_dir.hpp"
#include "corvane_test/xvfb.hpp"

namespace corvane_test {

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// `available` requires this path to be executable.
constexpr const char* kDriver = "/usr/bin/WebKitWebDriver";

// Each nonblank line of `ip netns pids` is read as one process id.
std::vector<int> namespace_pids(const std::string& name) {
  std::vector<int> pids;
  std::istringstream lines(run_program({"ip", "netns", "pids", name}).output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) pids.push_back(std::stoi(line));
  }
  return pids;
}

// The data folder below `data_home` as a user who configured a signalling server leaves it;
// the first-start state (the set-up wizard still to run) stays as it is.
void configure(const fs::path& data_home, const std::string& signaling_url,
               const std::optional<std::string>& pin) {
  // The same "Corvane" folder below `data_home` that `data_dir` returns.
  const auto paths = corvane_common::paths::AppPaths::under(data_home / "Corvane");
  // Throws with the failing step named, e.g. "configuring the data folder: migrations: <error>".
  auto fail = [](const std::string& step, const auto& error) {
    std::ostringstream text;
    text << "configuring the data folder: " << step << ": " << error;
    throw std::runtime_error(text.str());
  };
  if (auto made = corvane_common::paths::create_dirs(paths); !made.ok()) fail("folders", made.error());
  auto pool = corvane_db::DbPool::open(paths.db_path);
  if (!pool.ok()) fail("database", pool.error());
  if (auto migrated = corvane_db::migrations::run(*pool); !migrated.ok()) fail("migrations", migrated.error());
  auto settings = corvane_services::services::settings::SettingsService::load(*pool, paths);
  if (!settings.ok()) fail("settings", settings.error());
  // Only the two signalling fields change; the rest of the loaded configuration is written back as
  // it was, and an empty `pin` stores no pin.
  auto config = (*settings)->get();
  config.network.signaling_url = signaling_url;
  config.network.signaling_cert_sha256 = pin;
  if (auto updated = (*settings)->update(config); !updated.ok()) fail("update", updated.error());
  // The pool is closed before the program under test opens the same database.
  pool->close();
}

}  // namespace

// Members are destroyed in reverse order: the driver stops before the signalling server, both stop
// before Xvfb, and the temporary folder goes last.
struct RealProgram::State {
  TempDir dir;
  bool own_namespace = false;
  std::optional<Xvfb> xvfb;
  std::optional<BackgroundProgram> signaling;
  std::optional<BackgroundProgram> driver;
  fs::path data_home;
};

bool RealProgram::available() {
  if (::geteuid() != 0 || ::access(kDriver, X_OK) != 0) return false;
  const auto outcome = run_program({"ip", "-V"});
  return outcome.finished && outcome.exit_code == 0;
}

RealProgram::RealProgram(RealProgramOptions options) : state_(std::make_unique<State>()), options_(std::move(options)) {
  State& state = *state_;
  namespace_ = options_.network_namespace;
  if (namespace_.empty()) {
    static std::atomic<int> counter{0};
    namespace_ = "cvp" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    ip({"netns", "add", namespace_});
    state.own_namespace = true;
    ip({"-n", namespace_, "link", "set", "lo", "up"});
  }
  const std::vector<std::string> inside = {"ip", "netns", "exec", namespace_};
  try {
    state.xvfb.emplace(Xvfb::Options{.width = options_.screen_width, .height = options_.screen_height});
    // Without a `data_home` option, the data lives in the temporary folder's "data" subfolder.
    state.data_home = options_.data_home.empty() ? state.dir / "data" : options_.data_home;

    signaling_url_ = options_.signaling_url.value_or("");
    if (!options_.signaling_url) {
      std::vector<std::string> server = inside;
      server.insert(server.end(),
                    {options_.signaling_server.string(), "--address", "127.0.0.2", "--report-registrations"});
      state.signaling.emplace(server, (state.dir / "signaling.log").string());
      const auto port = wait_for_line(state.dir / "signaling.log", "port=", 120s);
      if (!port) throw std::runtime_error("the signalling server did not start: " + signaling_log());
      signaling_url_ = "ws://127.0.0.2:" + *port;
    }
    // Runs only after the URL is known, since the URL is written into the settings.
    configure(state.data_home, signaling_url_, options_.signaling_cert_sha256);

    std::vector<std::string> driver = inside;
    driver.insert(driver.end(), {"env", "DISPLAY=" + state.xvfb->display(),
                                 "XDG_DATA_HOME=" + state.data_home.string(),
                                 "XDG_CONFIG_HOME=" + (state.dir / "config").string(),
                                 "XDG_CACHE_HOME=" + (state.dir / "cache").string(),
                                 // No desktop session here: nothing to reach on a session bus.
                                 "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/corvane-test-bus", "NO_AT_BRIDGE=1",
                                 kDriver, "--port=" + std::to_string(options_.driver_port)});
    // The driver's output goes to the same log that `log` and `output_tail` read.
    state.driver.emplace(driver, log_path().string());
    // The client is given the port together with the namespace's /run/netns path, because the
    // driver listens inside that namespace.
    driver_ = std::make_unique<WebDriverClient>(
        WebDriverEndpoint{.port = options_.driver_port, .network_namespace = "/run/netns/" + namespace_});
    if (!driver_->wait_until_ready(120s)) throw std::runtime_error("WebKitWebDriver did not start: " + log());
  } catch (...) {
    // Cleanup order is client, driver, then signalling server. Xvfb and the temporary folder are
    // released when `state_`, which is already built, is destroyed as the exception leaves the
    // constructor.
    driver_.reset();
    state.driver.reset();
    state.signaling.reset();
    if (state.own_namespace) {
      for (int pid : namespace_pids(namespace_)) ::kill(pid, SIGKILL);
      (void)run_program({"ip", "netns", "del", namespace_});
    }
    throw;
  }
}

// `stop` may throw if the program does not exit; that is swallowed here so teardown still runs.
RealProgram::~RealProgram() {
  try {
    stop();
  } catch (const std::exception&) {
    // What still runs is killed with the namespace below.
  }
  driver_.reset();
  state_->driver.reset();
  state_->signaling.reset();
  if (state_->own_namespace) {
    for (int pid : namespace_pids(namespace_)) ::kill(pid, SIGKILL);
    (void)run_program({"ip", "netns", "del", namespace_});
  } else {
    // In a namespace this object does not own, only processes whose executable is the program are
    // killed; other processes there are left alone.
    for (int pid : program_pids()) ::kill(pid, SIGKILL);
  }
}

void RealProgram::start(std::chrono::milliseconds deadline) {
  std::vector<std::string> arguments;
  // "--automation" comes before any extra arguments.
  if (options_.automation) arguments.push_back("--automation");
  arguments.insert(arguments.end(), options_.extra_arguments.begin(), options_.extra_arguments.end());
  try {
    driver_->new_session({.binary = fs::absolute(options_.program).string(),
                          .arguments = std::move(arguments),
                          .environment = options_.environment},
                         deadline);
  } catch (const WebDriverError& error) {
    // Keeps the error code, drops the code and the two characters after it from the front of the
    // message, and appends the program's output.
    throw WebDriverError(error.error(), std::string(error.what()).substr(error.error().size() + 2) + output_tail());
  } catch (const std::exception& error) {
    throw std::runtime_error(error.what() + output_tail());
  }
}

// How far the program got is the first thing to know about a start that failed.
std::string RealProgram::output_tail() const {
  // A log longer than 6000 bytes is cut to "…" plus its last 6000 bytes; for example, a 10000-byte
  // log keeps bytes 4000 onward.
  const std::string written = log();
  constexpr std::size_t kTail = 6000;
  return "\nprogram and driver output:\n" +
         (written.size() > kTail ? "…" + written.substr(written.size() - kTail) : written);
}

void RealProgram::stop() {
  // Without a session there is no program to stop. Deleting the session ends the program, whose
  // processes are then polled every 20 ms for up to 20 s.
  if (!driver_ || !driver_->has_session()) return;
  driver_->delete_session();
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!program_pids().empty()) {
    if (std::chrono::steady_clock::now() >= end) throw std::runtime_error("the program did not exit: " + log());
    std::this_thread::sleep_for(20ms);
  }
}

const std::string& RealProgram::display() const { return state_->xvfb->display(); }

fs::path RealProgram::data_dir() const { return state_->data_home / "Corvane"; }

fs::path RealProgram::log_path() const { return state_->dir / "program.log"; }

std::string RealProgram::log() const { return read_text(log_path()); }

std::string RealProgram::signaling_log() const { return read_text(state_->dir / "signaling.log"); }

std::vector<int> RealProgram::program_pids() const {
  std::vector<int> pids;
  std::error_code ignored;
  // Each `/proc/<pid>/exe` link is compared with the program's absolute, weakly canonical path.
  // Processes whose link cannot be read are skipped, because each call resets `ignored`.
  const fs::path program = fs::weakly_canonical(fs::absolute(options_.program), ignored);
  for (int pid : namespace_pids(namespace_)) {
    const fs::path exe = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ignored);
    if (!ignored && exe == program) pids.push_back(pid);
  }
  return pids;
}

std::string RealProgram::main_window() const {
  // Only the first visible window whose name matches `^Corvane` is returned; if there is none, the
  // result is an empty string.
  const auto found = run_program({"xdotool", "search", "--onlyvisible", "--name", "^Corvane"},
                                 {.environment = {{"DISPLAY", display()}}, .deadline = 10s});
  std::istringstream windows(found.output);
  std::string window;
  std::getline(windows, window);
  return window;
}

std::string RealProgram::window_title() const {
  const std::string window = main_window();
  if (window.empty()) return {};
  auto name = run_program({"xdotool", "getwindowname", window}, {.environment = {{"DISPLAY", display()}}, .deadline = 10s});
  // xdotool ends the name with a newline, which is dropped so the title compares exactly.
  if (!name.output.empty() && name.output.back() == '\n') name.output.pop_back();
  return name.output;
}

std::pair<int, int> RealProgram::save_window_screenshot(const fs::path& png) const {
  const std::string window = main_window();
  if (window.empty()) throw std::runtime_error("no window of the program is shown");
  // Opens a separate X connection, which XCloseDisplay closes when `x` goes out of scope.
  std::unique_ptr<Display, int (*)(Display*)> x(XOpenDisplay(display().c_str()), XCloseDisplay);
  if (!x) throw std::runtime_error("cannot open display " + display());
  // xdotool prints the window id in decimal.
  const Window id = std::stoul(window);
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(x.get(), id, &attributes)) throw std::runtime_error("window " + window + " is gone");
  std::unique_ptr<XImage, int (*)(XImage*)> image(
      XGetImage(x.get(), id, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap),
      [](XImage* image) { return XDestroyImage(image); });
  if (!image) throw std::runtime_error("cannot read window " + window);
  // Channel positions from the visual's masks, whatever the server's byte order.
  auto channel = [](unsigned long pixel, unsigned long mask) {
    int shift = 0;
    while (mask && !(mask & 1)) {
      mask >>= 1;
      ++shift;
    }
    return static_cast<guchar>(((pixel >> shift) & mask) * 255 / (mask ? mask : 1));
  };
  const int width = attributes.width;
  const int height = attributes.height;
  std::unique_ptr<GdkPixbuf, void (*)(gpointer)> pixels(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height),
                                                        g_object_unref);
  // Rows can be padded past width*3 bytes, so each row is located by the row stride.
  const int stride = gdk_pixbuf_get_rowstride(pixels.get());
  guchar* out = gdk_pixbuf_get_pixels(pixels.get());
  for (int y = 0; y < height; ++y) {
    for (int x_at = 0; x_at < width; ++x_at) {
      const unsigned long pixel = XGetPixel(image.get(), x_at, y);
      guchar* p = out + y * stride + x_at * 3;
      p[0] = channel(pixel, image->red_mask);
      p[1] = channel(pixel, image->green_mask);
      p[2] = channel(pixel, image->blue_mask);
    }
  }
  fs::create_directories(png.parent_path());
  GError* error = nullptr;
  if (!gdk_pixbuf_save(pixels.get(), png.c_str(), "png", &error, nullptr)) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw std::runtime_error("cannot write " + png.string() + ": " + text);
  }
  return {width, height};
}

// The title is checked at least once, then polled every 50 ms until `limit` passes.
bool RealProgram::wait_for_window_title(const std::string& title, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (window_title() != title) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

json::value RealProgram::evaluate(const std::string& async_body) {
  // The body runs inside an async function, and the last argument is WebDriver's completion
  // callback. The "\n" before the closing brace keeps a trailing `//` comment in the body from
  // swallowing it. An undefined result becomes null, and a rejection comes back as its string,
  // which is thrown here.
  json::value outcome = driver_->execute_async(
      "const done = arguments[arguments.length - 1];"
      "(async () => {" + async_body + "\n})().then("
      "  value => done({ok: true, value: value === undefined ? null : value}),"
      "  error => done({ok: false, error: String(error)}));");
  auto& result = outcome.as_object();
  if (!result["ok"].as_bool()) throw std::runtime_error("page script failed: " + json::serialize(result["error"]));
  return result["value"];
}

json::value RealProgram::invoke(const std::string& command, const json::value& arguments) {
  // POSTs the JSON arguments to /__ipc/<encoded command> and returns {status, body}. The body is
  // parsed only for a JSON content type, a failed fetch gives status 0, and HTTP error statuses
  // are returned rather than thrown.
  return driver_->execute_async(
      "const [name, args, done] = arguments;"
      "fetch('/__ipc/' + encodeURIComponent(name), {method: 'POST',"
      "    headers: {'Content-Type': 'application/json'}, body: JSON.stringify(args)})"
      "  .then(async r => {"
      "    const type = r.headers.get('Content-Type') || '';"
      "    const text = await r.text();"
      "    done({status: r.status, body: type.startsWith('application/json') ? JSON.parse(text) : text});"
      "  }, error => done({status: 0, body: String(error)}));",
      json::array{json::value(command), arguments});
}

}  // namespace corvane_test
