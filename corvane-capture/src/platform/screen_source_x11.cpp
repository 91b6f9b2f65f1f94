// Copies rectangles of the X11 root window: XShmGetImage into a segment shared with the
// server, or plain XGetImage where shared memory cannot be had; and tells from the DAMAGE
// extension's reports whether a rectangle changed.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "corvane_common/logging.hpp"
#include "corvane_x11/display.hpp"
#include "pixel_layout.hpp"
#include "x11_backend.hpp"

CORVANE_LOG_TARGET("corvane_capture::platform");

namespace corvane_capture::platform::x11 {

using corvane_x11::DisplayConnection;
using corvane_x11::ErrorTrap;

namespace {

struct ImageDeleter {
  void operator()(XImage* image) const { XDestroyImage(image); }
};
using ImagePtr = std::unique_ptr<XImage, ImageDeleter>;

// An XImage whose pixels live in a System V segment attached to the server as well.
class SharedImage {
public:
  // Fails with the reason shared memory cannot be used.
  static corvane_core::Result<std::unique_ptr<SharedImage>> create(const DisplayConnection& connection,
                                                                   Visual* visual, int depth,
                                                                   std::uint32_t width,
                                                                   std::uint32_t height) {
    std::unique_ptr<SharedImage> shared(new SharedImage(connection));
    Display* display = connection.get();
    shared->image_.reset(XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap,
                                         nullptr, &shared->segment_, width, height));
    if (!shared->image_) return reason("XShmCreateImage failed");

    const auto bytes = static_cast<std::size_t>(shared->image_->bytes_per_line) * height;
    shared->segment_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shared->segment_.shmid < 0) return reason(fmt::format("shmget: {}", std::strerror(errno)));
    void* address = shmat(shared->segment_.shmid, nullptr, 0);
    // Marked for removal at once: the segment then goes with its last user, even after a crash.
    shmctl(shared->segment_.shmid, IPC_RMID, nullptr);
    if (address == reinterpret_cast<void*>(-1)) {
      return reason(fmt::format("shmat: {}", std::strerror(errno)));
    }
    shared->segment_.shmaddr = shared->image_->data = static_cast<char*>(address);
    shared->segment_.readOnly = False;

    ErrorTrap trap(connection);
    XShmAttach(display, &shared->segment_);
    if (auto error = trap.sync()) return reason("XShmAttach: " + *error);
    shared->attached_ = true;
    return shared;
  }

  ~SharedImage() {
    if (attached_ && !connection_.lost()) {
      ErrorTrap trap(connection_);
      XShmDetach(connection_.get(), &segment_);
      trap.sync();
    }
    // The pixels belong to the segment, not to Xlib's allocator.
    if (image_) image_->data = nullptr;
    image_.reset();
    if (segment_.shmaddr != nullptr) shmdt(segment_.shmaddr);
  }

  SharedImage(const SharedImage&) = delete;
  SharedImage& operator=(const SharedImage&) = delete;

  XImage* image() const { return image_.get(); }

private:
  explicit SharedImage(const DisplayConnection& connection) : connection_(connection) {
    segment_.shmid = -1;
    segment_.shmaddr = nullptr;
  }

  static corvane_core::CoreError reason(std::string text) {
    return corvane_core::CoreError::capture(std::move(text));
  }

  const DisplayConnection& connection_;
  XShmSegmentInfo segment_{};
  ImagePtr image_;
  bool attached_ = false;
};

// The server's record of the root window's changes, and the reports it sends of them.
class RootDamage {
public:
  // Nothing when the server has no DAMAGE (or XFixes) extension.
  static std::unique_ptr<RootDamage> create(const DisplayConnection& connection, Window root) {
    Display* display = connection.get();
    ErrorTrap trap(connection);
    int event_base = 0, error_base = 0, major = 1, minor = 1;
    if (!XDamageQueryExtension(display, &event_base, &error_base) || !XDamageQueryVersion(display, &major, &minor)) {
      return nullptr;
    }
    int fixes_event = 0, fixes_error = 0, fixes_major = 2, fixes_minor = 0;
    if (!XFixesQueryExtension(display, &fixes_event, &fixes_error) ||
        !XFixesQueryVersion(display, &fixes_major, &fixes_minor)) {
      return nullptr;
    }
    // One report each time the record goes from empty to not empty: a still screen costs
    // nothing, a busy one a report per take.
    const Damage damage = XDamageCreate(display, root, XDamageReportNonEmpty);
    if (trap.sync()) return nullptr;
    auto created = std::unique_ptr<RootDamage>(new RootDamage(connection, damage, event_base + XDamageNotify));
    // A new record starts out holding the whole window, and says so; the caller counts
    // that first take as a change anyway.
    created->take(ScreenRect{});
    return created;
  }

  ~RootDamage() {
    if (connection_.lost()) return;
    ErrorTrap trap(connection_);
    XDamageDestroy(connection_.get(), damage_);
    trap.sync();
  }

  RootDamage(const RootDamage&) = delete;
  RootDamage& operator=(const RootDamage&) = delete;

  // Whether a change touched `rect` since the previous take; the record is emptied, so the
  // next change is reported anew.
  bool take(const ScreenRect& rect) {
    Display* display = connection_.get();
    // Reading the reports converts them through the extension too.
    ErrorTrap trap(connection_);
    bool reported = false;
    XEvent event;
    while (XCheckTypedEvent(display, notify_event_, &event)) reported = true;
    if (!reported) return false;
    if (holds_root(rect)) {
      // Any change touches it: emptying the record is enough, without fetching the region
      // (a round trip on every frame of a full-screen stream).
      XDamageSubtract(display, damage_, None, None);
      return true;
    }
    const XserverRegion parts = XFixesCreateRegion(display, nullptr, 0);
    XDamageSubtract(display, damage_, None, parts);
    int count = 0;
    XRectangle bounds{};
    XRectangle* rects = XFixesFetchRegionAndBounds(display, parts, &count, &bounds);
    bool touched = false;
    for (int i = 0; i < count && !touched; ++i) touched = overlaps(rects[i], rect);
    if (rects != nullptr) XFree(rects);
    XFixesDestroyRegion(display, parts);
    // A failed request leaves the region unknown: count it as a change.
    if (trap.sync()) return true;
    return touched;
  }

private:
  RootDamage(const DisplayConnection& connection, Damage damage, int notify_event)
      : connection_(connection), damage_(damage), notify_event_(notify_event) {}

  // Against the size Xlib last learnt: a root grown since only makes a change outside the
  // rectangle count as one, never a change inside it go unseen.
  bool holds_root(const ScreenRect& rect) const {
    Display* display = connection_.get();
    const int screen = DefaultScreen(display);
    const std::int64_t x = rect.x, y = rect.y;
    return x <= 0 && y <= 0 && x + rect.width >= DisplayWidth(display, screen) &&
           y + rect.height >= DisplayHeight(display, screen);
  }

  static bool overlaps(const XRectangle& a, const ScreenRect& b) {
    const std::int64_t ax = a.x, ay = a.y, bx = b.x, by = b.y;
    return ax < bx + b.width && bx < ax + a.width && ay < by + b.height && by < ay + a.height;
  }

  const DisplayConnection& connection_;
  Damage damage_;
  int notify_event_;
};

PixelLayout layout_of(const XImage& image, const Visual& visual) {
  return PixelLayout{image.bits_per_pixel, image.byte_order == MSBFirst,
                     static_cast<std::uint32_t>(visual.red_mask),
                     static_cast<std::uint32_t>(visual.green_mask),
                     static_cast<std::uint32_t>(visual.blue_mask)};
}

void log_degraded(std::string_view why) {
  // Loud once per process; later screen connections repeat it only at debug level.
  static std::atomic<bool> told{false};
  if (!told.exchange(true)) {
    CORVANE_WARN("Shared-memory screen capture unavailable, copying through the X connection",
                 field("reason", why));
  } else {
    CORVANE_DEBUG("Shared-memory screen capture unavailable", field("reason", why));
  }
}

void log_no_damage() {
  static std::atomic<bool> told{false};
  if (!told.exchange(true)) {
    CORVANE_WARN("The X server reports no screen changes (no DAMAGE extension); still screens are found by comparing pixels");
  }
}

class X11ScreenSource final : public ScreenSource {
public:
  X11ScreenSource(std::unique_ptr<DisplayConnection> connection, bool use_shared_memory)
      : connection_(std::move(connection)), use_shared_memory_(use_shared_memory) {
    Display* display = connection_->get();
    const int screen = DefaultScreen(display);
    root_ = RootWindow(display, screen);
    visual_ = DefaultVisual(display, screen);
    depth_ = DefaultDepth(display, screen);
  }

  ~X11ScreenSource() override {
    // The segment and the damage record go while the connection is still open.
    shared_.reset();
    damage_.reset();
  }

  corvane_core::Result<void> check_visual() const {
    if (visual_->c_class != TrueColor && visual_->c_class != DirectColor) {
      return copy_failure(fmt::format("unsupported visual class {} at depth {}", visual_->c_class, depth_));
    }
    return {};
  }

  corvane_core::Result<void> copy(const ScreenRect& rect, std::vector<std::uint8_t>& out) override {
    auto copied = noting_loss(copy_rect(rect, out, Want::Bgra));
    if (!copied) return std::move(copied).error();
    return {};
  }

  corvane_core::Result<Rows> copy_rows(const ScreenRect& rect, std::vector<std::uint8_t>& scratch) override {
    return noting_loss(copy_rect(rect, scratch, Want::Rows));
  }

  bool uses_shared_memory() const override { return use_shared_memory_; }

  Changes take_changes(const ScreenRect& rect) override {
    if (connection_->lost()) return Changes::Unknown;
    if (!damage_checked_) {
      damage_checked_ = true;
      damage_ = RootDamage::create(*connection_, root_);
      if (!damage_) {
        log_no_damage();
        return Changes::Unknown;
      }
      return Changes::Changed;
    }
    if (!damage_) return Changes::Unknown;
    return damage_->take(rect) ? Changes::Changed : Changes::Unchanged;
  }

private:
  // Packed opaque BGRA in `out`, or the rows wherever they can be read without a pass.
  enum class Want { Bgra, Rows };

  corvane_core::Result<Rows> noting_loss(corvane_core::Result<Rows> copied) {
    if (connection_->lost() && !told_lost_) {
      told_lost_ = true;
      CORVANE_WARN("X server connection lost", field("display", DisplayString(connection_->get())));
    }
    return copied;
  }

  corvane_core::Result<Rows> copy_rect(const ScreenRect& rect, std::vector<std::uint8_t>& out, Want want) {
    if (connection_->lost()) return copy_failure(corvane_x11::kConnectionLost);
    if (rect.width == 0 || rect.height == 0) {
      return copy_failure(fmt::format("empty rectangle {}x{}", rect.width, rect.height));
    }
    if (use_shared_memory_) {
      if (auto ready = prepare_shared(rect); !ready) {
        use_shared_memory_ = false;
        log_degraded(ready.error().text());
      } else {
        return copy_shared(rect, out, want);
      }
    }
    // The plain copy's image is gone once it is delivered, so its rows always go to `out`.
    return copy_plain(rect, out);
  }

  // A shared image of the rectangle's size, made anew when the size changes.
  corvane_core::Result<void> prepare_shared(const ScreenRect& rect) {
    if (shared_ && static_cast<std::uint32_t>(shared_->image()->width) == rect.width &&
        static_cast<std::uint32_t>(shared_->image()->height) == rect.height) {
      return {};
    }
    shared_.reset();
    ErrorTrap trap(*connection_);
    if (!XShmQueryExtension(connection_->get())) {
      return corvane_core::CoreError::capture("the X server has no MIT-SHM extension");
    }
    CORVANE_TRY_ASSIGN(shared_, SharedImage::create(*connection_, visual_, depth_, rect.width, rect.height));
    return {};
  }

  corvane_core::Result<Rows> copy_shared(const ScreenRect& rect, std::vector<std::uint8_t>& out, Want want) {
    XImage* image = shared_->image();
    ErrorTrap trap(*connection_);
    const Bool done = XShmGetImage(connection_->get(), root_, image, rect.x, rect.y, AllPlanes);
    if (auto error = trap.check()) return copy_failure(*error);
    if (!done) return copy_failure("XShmGetImage failed");
    // The segment keeps the rows until the next copy into it.
    if (want == Want::Rows && is_native_bgrx(layout_of(*image, *visual_))) {
      return Rows{reinterpret_cast<const std::uint8_t*>(image->data), static_cast<std::size_t>(image->bytes_per_line)};
    }
    return deliver(*image, rect, out);
  }

  corvane_core::Result<Rows> copy_plain(const ScreenRect& rect, std::vector<std::uint8_t>& out) {
    ErrorTrap trap(*connection_);
    ImagePtr image(XGetImage(connection_->get(), root_, rect.x, rect.y, rect.width, rect.height,
                             AllPlanes, ZPixmap));
    if (auto error = trap.check()) return copy_failure(*error);
    if (!image) return copy_failure("XGetImage failed");
    return deliver(*image, rect, out);
  }

  corvane_core::Result<Rows> deliver(const XImage& image, const ScreenRect& rect,
                                     std::vector<std::uint8_t>& out) const {
    const PixelLayout layout = layout_of(image, *visual_);
    if (!is_supported(layout)) {
      return copy_failure(fmt::format("unsupported pixel layout of {} bits per pixel", layout.bits_per_pixel));
    }
    out.resize(std::size_t{rect.width} * rect.height * 4);
    convert_to_bgra(reinterpret_cast<const std::uint8_t*>(image.data),
                    static_cast<std::size_t>(image.bytes_per_line), rect.width, rect.height, layout,
                    out.data());
    return Rows{out.data(), std::size_t{rect.width} * 4};
  }

  std::unique_ptr<DisplayConnection> connection_;
  bool use_shared_memory_;
  Window root_ = 0;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  std::unique_ptr<SharedImage> shared_;
  std::unique_ptr<RootDamage> damage_;
  bool damage_checked_ = false;
  bool told_lost_ = false;
};

}  // namespace

corvane_core::CoreError copy_failure(std::string_view reason) {
  return corvane_core::CoreError::capture(std::string("BitBlt failed: ").append(reason));
}

corvane_core::Result<std::unique_ptr<DisplayConnection>> open_display() {
  auto connection = DisplayConnection::open();
  if (!connection) {
    return copy_failure(fmt::format("cannot open X display \"{}\"", corvane_x11::display_name({})));
  }
  return connection;
}

corvane_core::Result<std::unique_ptr<ScreenSource>> open_screen_source(const ScreenSourceOptions& options) {
  CORVANE_TRY_ASSIGN(auto connection, open_display());
  auto source = std::make_unique<X11ScreenSource>(std::move(connection), options.use_shared_memory);
  CORVANE_TRY(source->check_visual());
  return std::unique_ptr<ScreenSource>(std::move(source));
}

}  // namespace corvane_capture::platform::x11
