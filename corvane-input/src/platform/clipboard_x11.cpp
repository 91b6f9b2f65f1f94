// The CLIPBOARD selection of the X server. X keeps no clipboard contents: the owner
// program answers every request itself. So one thread with its own connection and a
// hidden window owns the selection after a write and serves other programs' requests
// (large texts in INCR steps) for as long as it owns it, and performs reads as requests
// to whichever program owns it, each step bounded by the answer timeout.
#include "platform/clipboard_x11.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "corvane_platform/unique_fd.hpp"
#include "corvane_x11/display.hpp"
#include "platform/text_encoding.hpp"

namespace corvane_input::platform::x11 {
namespace {

using corvane_core::CoreError;
using corvane_core::Result;
using corvane_x11::DisplayConnection;
using corvane_x11::ErrorTrap;
using Clock = std::chrono::steady_clock;

// Transfers of large texts in progress at once; further large requests are refused.
constexpr std::size_t kMaxIncrTransfers = 16;
// Upper bound of one INCR step.
constexpr std::size_t kMaxChunk = 256 * 1024;
constexpr std::string_view kClosed = "The clipboard is closed";

struct ReadRequest {
  std::promise<Result<std::optional<std::string>>> done;
};

struct WriteRequest {
  std::string text;
  std::promise<Result<void>> done;
};

using Request = std::variant<ReadRequest, WriteRequest>;

struct Atoms {
  Atom clipboard;
  Atom targets;
  Atom timestamp;
  Atom utf8_string;
  Atom text_plain_utf8;
  Atom incr;
  Atom clock;     // our window's property touched to learn the server time
};

// One property as read whole: its type, format and bytes (format-32 items as longs).
struct Property {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  std::string bytes;
};

class X11Clipboard final : public Clipboard {
public:
  X11Clipboard(std::unique_ptr<DisplayConnection> connection, Window window, const Atoms& atoms,
               std::chrono::milliseconds answer_timeout, corvane_platform::UniqueFd wake)
      : connection_(std::move(connection)),
        window_(window),
        atoms_(atoms),
        answer_timeout_(answer_timeout),
        chunk_(std::min<std::size_t>(kMaxChunk,
                                     static_cast<std::size_t>(XMaxRequestSize(display())) * 4 - 1024)),
        wake_(std::move(wake)),
        thread_([this] { run(); }) {}

  ~X11Clipboard() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
    thread_.join();
    XDestroyWindow(display(), window_);
  }

  // Waits for the thread, whose every step is bounded by the answer timeout.
  Result<std::optional<std::string>> read_text() override {
    ReadRequest request;
    auto done = request.done.get_future();
    submit(std::move(request));
    return done.get();
  }

  Result<void> write_text(std::string text) override {
    WriteRequest request{std::move(text), {}};
    auto done = request.done.get_future();
    submit(std::move(request));
    return done.get();
  }

private:
  enum class Stage : std::uint8_t { Targets, Data, Incr };

  struct Read {
    ReadRequest request;
    Stage stage = Stage::Targets;
    Atom target = None;
    Atom property = None;  // our window's property that receives this step's answer
    std::string received;
  };

  struct Write {
    WriteRequest request;
  };

  // A large text handed to one requestor in steps.
  struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    std::shared_ptr<const std::string> data;
    std::size_t offset = 0;
    Clock::time_point deadline;
  };

  Display* display() const { return connection_->get(); }

  void submit(Request request) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || connection_->lost()) {
        fail(request, stopping_ ? kClosed : corvane_x11::kConnectionLost);
        return;
      }
      queue_.push_back(std::move(request));
    }
    wake();
  }

  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof(one));
  }

  static void fail(Request& request, std::string_view text) {
    std::visit([&](auto& r) { r.done.set_value(CoreError::clipboard(std::string(text))); }, request);
  }

  // ---- The thread ------------------------------------------------------------------

  void run() {
    // A lost server ends the thread: nothing can be served any more.
    while (!connection_->lost()) {
      std::optional<Request> next;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
        if (!busy() && !queue_.empty()) {
          next.emplace(std::move(queue_.front()));
          queue_.pop_front();
        }
      }
      if (next) start(std::move(*next));
      while (XPending(display()) > 0) {
        XEvent event;
        XNextEvent(display(), &event);
        dispatch(event);
      }
      expire(Clock::now());
      if (!busy() && has_queued()) continue;
      wait_for_work();
    }
    finish_all(connection_->lost() ? corvane_x11::kConnectionLost : kClosed);
  }

  bool busy() const { return read_.has_value() || write_.has_value(); }

  bool has_queued() {
    std::lock_guard lock(mutex_);
    return !queue_.empty() || stopping_;
  }

  void wait_for_work() {
    // A round trip made since the last dispatch may have queued events already read off
    // the connection, which poll would not report.
    if (XPending(display()) > 0) return;
    int timeout_ms = -1;
    if (const auto deadline = next_deadline()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
    }
    pollfd fds[] = {{ConnectionNumber(display()), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    ::poll(fds, 2, timeout_ms);
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto read = ::read(wake_.get(), &count, sizeof(count));
    }
  }

  std::optional<Clock::time_point> next_deadline() const {
    std::optional<Clock::time_point> next;
    if (busy()) next = step_deadline_;
    for (const auto& transfer : transfers_) {
      if (!next || transfer.deadline < *next) next = transfer.deadline;
    }
    return next;
  }

  void expire(Clock::time_point now) {
    if (busy() && now >= step_deadline_) {
      if (read_) {
        if (read_->property != None) XDeleteProperty(display(), window_, read_->property);
        finish_read(CoreError::clipboard("The clipboard owner did not answer in time"));
      } else {
        finish_write(CoreError::clipboard("The X server did not answer in time"));
      }
    }
    for (auto it = transfers_.begin(); it != transfers_.end();) {
      if (now >= it->deadline) {
        const Window requestor = it->requestor;
        it = transfers_.erase(it);
        stop_watching(requestor);
      } else {
        ++it;
      }
    }
  }

  void finish_all(std::string_view text) {
    if (read_) finish_read(CoreError::clipboard(std::string(text)));
    if (write_) finish_write(CoreError::clipboard(std::string(text)));
    std::lock_guard lock(mutex_);
    for (auto& request : queue_) fail(request, text);
    queue_.clear();
  }

  void start(Request request) {
    step_deadline_ = Clock::now() + answer_timeout_;
    if (auto* write = std::get_if<WriteRequest>(&request)) {
      // The ownership needs a server time stamp: appending nothing to a property of our
      // own window yields a PropertyNotify that carries one.
      write_.emplace(Write{std::move(*write)});
      XChangeProperty(display(), window_, atoms_.clock, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
      return;
    }
    read_.emplace(Read{std::move(std::get<ReadRequest>(request))});
    const Window owner = XGetSelectionOwner(display(), atoms_.clipboard);
    if (owner == None) {
      finish_read(std::optional<std::string>());
    } else if (owner == window_ && owned_) {
      finish_read(std::optional<std::string>(valid_utf8_until_nul(*owned_)));
    } else {
      convert(atoms_.targets, Stage::Targets);
    }
  }

  void convert(Atom target, Stage stage) {
    read_->stage = stage;
    read_->target = target;
    step_deadline_ = Clock::now() + answer_timeout_;
    // Each step is answered in a property of its own, so a late answer to a step that
    // timed out is never taken for the answer to a later one.
    const std::string name = "CORVANE_CLIPBOARD_" + std::to_string(conversions_++ % 8);
    read_->property = XInternAtom(display(), name.c_str(), False);
    XConvertSelection(display(), atoms_.clipboard, target, read_->property, window_, CurrentTime);
  }

  // An answer reached on a lost connection only reflects Xlib's failed calls.
  void finish_read(Result<std::optional<std::string>> result) {
    if (connection_->lost()) result = CoreError::clipboard(std::string(corvane_x11::kConnectionLost));
    read_->request.done.set_value(std::move(result));
    read_.reset();
  }

  void finish_write(Result<void> result) {
    if (connection_->lost()) result = CoreError::clipboard(std::string(corvane_x11::kConnectionLost));
    write_->request.done.set_value(std::move(result));
    write_.reset();
  }

  void dispatch(XEvent& event) {
    switch (event.type) {
      case SelectionRequest: answer(event.xselectionrequest); break;
      case SelectionClear:
        // A clear older than our latest ownership belongs to an earlier one.
        if (event.xselectionclear.selection == atoms_.clipboard &&
            event.xselectionclear.time >= owned_since_) {
          owned_.reset();
        }
        break;
      case SelectionNotify: on_selection_notify(event.xselection); break;
      case PropertyNotify: on_property_notify(event.xproperty); break;
      default: break;
    }
  }

  // ---- Reading from another owner ------------------------------------------------------

  void on_selection_notify(const XSelectionEvent& event) {
    // A late answer to a step that already timed out names another target.
    if (!read_ || event.requestor != window_ || event.selection != atoms_.clipboard ||
        event.target != read_->target || read_->stage == Stage::Incr ||
        (event.property != None && event.property != read_->property)) {
      return;
    }
    if (read_->stage == Stage::Targets) {
      // An owner that cannot list its targets may still convert to text.
      const Atom target = event.property == None ? atoms_.utf8_string : pick_text_target();
      if (target == None) {
        finish_read(std::optional<std::string>());
      } else {
        convert(target, Stage::Data);
      }
      return;
    }
    // The owner refused the conversion: no text to be had.
    if (event.property == None) {
      finish_read(std::optional<std::string>());
      return;
    }
    auto property = take_property();
    if (!property) {
      finish_read(std::optional<std::string>());
    } else if (property->type == atoms_.incr) {
      // Deleting the property tells the owner to send the first step.
      read_->stage = Stage::Incr;
      step_deadline_ = Clock::now() + answer_timeout_;
    } else {
      finish_read(decode(*property));
    }
  }

  void on_property_notify(const XPropertyEvent& event) {
    if (event.window == window_) {
      if (event.atom == atoms_.clock && write_) take_ownership(event.time);
      if (read_ && event.atom == read_->property && event.state == PropertyNewValue &&
          read_->stage == Stage::Incr) {
        receive_step();
      }
      return;
    }
    if (event.state == PropertyDelete) send_step(event.window, event.atom);
  }

  void receive_step() {
    auto property = take_property();
    if (!property) {
      finish_read(std::optional<std::string>());
    } else if (property->bytes.empty()) {
      property->bytes = std::move(read_->received);
      finish_read(decode(*property));
    } else {
      read_->received += property->bytes;
      step_deadline_ = Clock::now() + answer_timeout_;
    }
  }

  Atom pick_text_target() {
    auto property = take_property();
    if (!property || property->type != XA_ATOM || property->format != 32) return None;
    const auto* atoms = reinterpret_cast<const Atom*>(property->bytes.data());
    const std::vector<Atom> offered(atoms, atoms + property->items);
    for (const Atom wanted : {atoms_.utf8_string, atoms_.text_plain_utf8, XA_STRING}) {
      if (std::find(offered.begin(), offered.end(), wanted) != offered.end()) return wanted;
    }
    return None;
  }

  Result<std::optional<std::string>> decode(const Property& property) const {
    if (property.format != 8) return std::optional<std::string>();
    if (property.type == XA_STRING) return std::optional<std::string>(latin1_to_utf8(property.bytes));
    return std::optional<std::string>(valid_utf8_until_nul(property.bytes));
  }

  // Reads the current step's property whole and deletes it.
  std::optional<Property> take_property() {
    Property property;
    long offset = 0;
    while (true) {
      Atom type = None;
      int format = 0;
      unsigned long items = 0;
      unsigned long after = 0;
      unsigned char* data = nullptr;
      // Whole property in steps of at most 4 MiB.
      if (XGetWindowProperty(display(), window_, read_->property, offset, 1L << 20, False,
                             AnyPropertyType, &type, &format, &items, &after, &data) != Success) {
        return std::nullopt;
      }
      const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
      if (data != nullptr) {
        property.bytes.append(reinterpret_cast<const char*>(data), items * unit);
        XFree(data);
      }
      property.type = type;
      property.format = format;
      property.items += items;
      if (type == None) return std::nullopt;
      if (after == 0) break;
      offset += static_cast<long>(items * static_cast<unsigned long>(format) / 32);
    }
    XDeleteProperty(display(), window_, read_->property);
    return property;
  }

  // ---- Owning the clipboard ----------------------------------------------------------

  void take_ownership(Time time) {
    XSetSelectionOwner(display(), atoms_.clipboard, window_, time);
    if (XGetSelectionOwner(display(), atoms_.clipboard) != window_) {
      finish_write(CoreError::clipboard("The X server did not hand over the clipboard"));
      return;
    }
    owned_ = std::make_shared<const std::string>(std::move(write_->request.text));
    owned_since_ = time;
    finish_write(corvane_core::success());
  }

  void answer(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = display();
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    // Requests made before our ownership began are for the previous owner.
    const bool ours = request.selection == atoms_.clipboard && owned_ &&
                      (request.time == CurrentTime || request.time >= owned_since_);
    // Obsolete requestors name no property: the target's name serves.
    const Atom property = request.property == None ? request.target : request.property;
    bool failed = false;
    {
      ErrorTrap trap(*connection_);
      if (ours && store(request.requestor, property, request.target)) reply.property = property;
      XSendEvent(display(), request.requestor, False, NoEventMask,
                 reinterpret_cast<XEvent*>(&reply));
      failed = trap.sync().has_value();
    }
    // The requestor may have gone meanwhile; then there is nobody to serve.
    if (failed) {
      std::erase_if(transfers_, [&](const Transfer& t) { return t.requestor == request.requestor; });
      stop_watching(request.requestor);
    }
  }

  // Puts the owned text in the form `target` asks for on the requestor's property.
  bool store(Window requestor, Atom property, Atom target) {
    if (target == atoms_.targets) {
      const Atom offered[] = {atoms_.targets, atoms_.timestamp, atoms_.utf8_string,
                              atoms_.text_plain_utf8, XA_STRING};
      XChangeProperty(display(), requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered), std::size(offered));
      return true;
    }
    if (target == atoms_.timestamp) {
      const long time = static_cast<long>(owned_since_);
      XChangeProperty(display(), requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&time), 1);
      return true;
    }
    if (target == atoms_.utf8_string || target == atoms_.text_plain_utf8) {
      return store_text(requestor, property, target, owned_);
    }
    if (target == XA_STRING) {
      return store_text(requestor, property, XA_STRING,
                        std::make_shared<const std::string>(utf8_to_latin1(*owned_)));
    }
    return false;
  }

  bool store_text(Window requestor, Atom property, Atom type,
                  std::shared_ptr<const std::string> text) {
    if (text->size() <= chunk_) {
      XChangeProperty(display(), requestor, property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text->data()),
                      static_cast<int>(text->size()));
      return true;
    }
    if (transfers_.size() >= kMaxIncrTransfers) return false;
    // Too large for one request: announce the size and send steps as the requestor
    // deletes the property.
    XSelectInput(display(), requestor, PropertyChangeMask);
    const long size = static_cast<long>(std::min<std::size_t>(text->size(), LONG_MAX));
    XChangeProperty(display(), requestor, property, atoms_.incr, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    transfers_.push_back(
        Transfer{requestor, property, type, std::move(text), 0, Clock::now() + answer_timeout_});
    return true;
  }

  void send_step(Window requestor, Atom property) {
    const auto transfer = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
      return t.requestor == requestor && t.property == property;
    });
    if (transfer == transfers_.end()) return;
    // The final step is empty.
    const std::size_t size = std::min(chunk_, transfer->data->size() - transfer->offset);
    bool failed = false;
    {
      ErrorTrap trap(*connection_);
      XChangeProperty(display(), requestor, property, transfer->type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(transfer->data->data() + transfer->offset),
                      static_cast<int>(size));
      failed = trap.sync().has_value();
    }
    transfer->offset += size;
    transfer->deadline = Clock::now() + answer_timeout_;
    if (failed || size == 0) {
      transfers_.erase(transfer);
      stop_watching(requestor);
    }
  }

  void stop_watching(Window requestor) {
    const bool still_served = std::any_of(transfers_.begin(), transfers_.end(),
                                          [&](const Transfer& t) { return t.requestor == requestor; });
    if (still_served) return;
    ErrorTrap trap(*connection_);
    XSelectInput(display(), requestor, NoEventMask);
    (void)trap.sync();  // the requestor's window may be gone, which is fine
  }

  std::unique_ptr<DisplayConnection> connection_;
  Window window_;
  Atoms atoms_;
  std::chrono::milliseconds answer_timeout_;
  std::size_t chunk_;
  corvane_platform::UniqueFd wake_;

  std::mutex mutex_;
  std::deque<Request> queue_;
  bool stopping_ = false;

  // Only the thread touches what follows.
  std::optional<Read> read_;
  std::optional<Write> write_;
  Clock::time_point step_deadline_;
  std::shared_ptr<const std::string> owned_;
  Time owned_since_ = CurrentTime;
  std::uint32_t conversions_ = 0;
  std::vector<Transfer> transfers_;

  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<Clipboard>> open_x11_clipboard(const ClipboardOptions& options) {
  auto connection = DisplayConnection::open(options.display);
  if (!connection) {
    return CoreError::clipboard("Cannot open display \"" + corvane_x11::display_name(options.display) + "\"");
  }
  corvane_platform::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return CoreError::clipboard("eventfd failed");
  Display* d = connection->get();
  const Atoms atoms{
      .clipboard = XInternAtom(d, "CLIPBOARD", False),
      .targets = XInternAtom(d, "TARGETS", False),
      .timestamp = XInternAtom(d, "TIMESTAMP", False),
      .utf8_string = XInternAtom(d, "UTF8_STRING", False),
      .text_plain_utf8 = XInternAtom(d, "text/plain;charset=utf-8", False),
      .incr = XInternAtom(d, "INCR", False),
      .clock = XInternAtom(d, "CORVANE_CLOCK", False),
  };
  const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(d, window, PropertyChangeMask);
  return std::unique_ptr<Clipboard>(std::make_unique<X11Clipboard>(
      std::move(connection), window, atoms, options.answer_timeout, std::move(wake)));
}

}  // namespace corvane_input::platform::x11
