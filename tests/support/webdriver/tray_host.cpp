/*
 * Acts as the system tray for one X display, so a test can dock tray icons and inspect them. The
 * constructor takes the screen's tray selection with a hidden manager window and announces it.
 * After that, wait_for_icon, slot_pixels and wait_until_gone read X events through State::pump,
 * which feeds State::handle. handle queues dock requests and records icons that were destroyed or
 * moved out of their slot. wait_for_icon takes queued requests in order and embeds each icon in a
 * square slot window, and the other two methods read the resulting slot map and gone set.
 */
#include "corvane_test/tray_host.hpp"

#include <poll.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace corvane_test {

namespace {

// Opcodes compared against data.l[1]: the tray protocol's dock request and XEmbed's
// embedded-notify message.
constexpr long kRequestDock = 0;
constexpr long kEmbeddedNotify = 0;

// Icons come and go on their own; a request about a window that is already gone is expected
// and must not end the test process, which is Xlib's default. Failed requests are counted.
unsigned long g_failed_requests = 0;
// The handler is global to Xlib, so it counts failures on any connection. wait_for_icon compares
// the counter before and after an XSync to tell whether the requests it just made failed.
int count_error(Display*, XErrorEvent*) {
  ++g_failed_requests;
  return 0;
}

// Returns the property's raw bytes, nitems long, with no encoding conversion. A missing property
// or one without data gives an empty string.
std::string text_property(Display* x, Window window, Atom property) {
  XTextProperty text{};
  if (!XGetTextProperty(x, window, &text, property) || !text.value) return {};
  std::string value(reinterpret_cast<const char*>(text.value), text.nitems);
  XFree(text.value);
  return value;
}

}  // namespace

struct TrayHost::State {
  Display* x = nullptr;
  Window root = 0;
  // Owner of the tray selection; destroying it in the destructor gives the selection up.
  Window manager = 0;
  Atom opcode = 0;
  Atom xembed = 0;
  Atom pid = 0;
  // Handler replaced by count_error and put back by the destructor.
  int (*previous_handler)(Display*, XErrorEvent*) = nullptr;
  // Icons that asked to dock and are not yet handed out, in order.
  std::vector<Window> requests;
  // Embedded icon -> its slot.
  std::map<Window, Window> slots;
  // Icons that were destroyed or reparented away from their slot. Entries are never removed, so
  // wait_for_icon skips a requested window found here and wait_until_gone returns true for it at
  // once.
  std::set<Window> gone;

  void handle(const XEvent& event) {
    switch (event.type) {
      case ClientMessage:
        // Only dock requests are kept, with data.l[2] as the icon window; other tray opcodes are
        // ignored.
        if (event.xclient.message_type == opcode && event.xclient.data.l[1] == kRequestDock) {
          requests.push_back(static_cast<Window>(event.xclient.data.l[2]));
        }
        break;
      case DestroyNotify:
        gone.insert(event.xdestroywindow.window);
        break;
      case ReparentNotify: {
        auto slot = slots.find(event.xreparent.window);
        // The reparent into the slot itself matches slot->second and is ignored; any other parent
        // marks the icon gone.
        if (slot != slots.end() && event.xreparent.parent != slot->second) gone.insert(event.xreparent.window);
        break;
      }
      default:
        break;
    }
  }

  // Reads events until `done` holds; false when `limit` passed first.
  template <typename Done>
  bool pump(std::chrono::milliseconds limit, Done done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Everything Xlib already holds is drained before done is checked, so a zero limit still
      // sees queued events.
      while (XPending(x)) {
        XEvent event;
        XNextEvent(x, &event);
        handle(event);
      }
      if (done()) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // Sleeps on the connection for at most 100 ms, so done is checked again even when no events
      // arrive. For example, a 250 ms limit waits 100, 100, then 50 ms.
      pollfd connection{ConnectionNumber(x), POLLIN, 0};
      ::poll(&connection, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    }
  }
};

TrayHost::TrayHost(const std::string& display, int icon_size, std::uint32_t background)
    : state_(std::make_unique<State>()), icon_size_(icon_size), background_(background) {
  State& s = *state_;
  s.x = XOpenDisplay(display.c_str());
  if (!s.x) throw std::runtime_error("cannot open display " + display);
  s.previous_handler = XSetErrorHandler(&count_error);
  const int screen = DefaultScreen(s.x);
  s.root = RootWindow(s.x, screen);
  s.opcode = XInternAtom(s.x, "_NET_SYSTEM_TRAY_OPCODE", False);
  s.xembed = XInternAtom(s.x, "_XEMBED", False);
  s.pid = XInternAtom(s.x, "_NET_WM_PID", False);
  // The selection name carries the screen number, e.g. _NET_SYSTEM_TRAY_S0 for screen 0.
  const Atom selection = XInternAtom(s.x, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False);
  if (XGetSelectionOwner(s.x, selection) != None) throw std::runtime_error("another tray holds " + display);

  s.manager = XCreateSimpleWindow(s.x, s.root, 0, 0, 1, 1, 0, 0, 0);
  // Written as one 32-bit CARDINAL; 0 is horizontal in the tray protocol.
  const long horizontal = 0;
  XChangeProperty(s.x, s.manager, XInternAtom(s.x, "_NET_SYSTEM_TRAY_ORIENTATION", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&horizontal), 1);
  XSetSelectionOwner(s.x, selection, s.manager, CurrentTime);
  // Ownership is read back because XSetSelectionOwner does not report whether it took effect.
  if (XGetSelectionOwner(s.x, selection) != s.manager) throw std::runtime_error("tray selection not taken");

  // Clients already waiting for a tray learn of this one from the announcement.
  XEvent announce{};
  announce.xclient.type = ClientMessage;
  announce.xclient.window = s.root;
  announce.xclient.message_type = XInternAtom(s.x, "MANAGER", False);
  announce.xclient.format = 32;
  announce.xclient.data.l[0] = CurrentTime;
  announce.xclient.data.l[1] = static_cast<long>(selection);
  announce.xclient.data.l[2] = static_cast<long>(s.manager);
  // Sent to the root with StructureNotifyMask; data.l[1] names the selection and data.l[2] its new
  // owner. XSync then pushes all of this to the server before the constructor returns.
  XSendEvent(s.x, s.root, False, StructureNotifyMask, &announce);
  XSync(s.x, False);
}

// Destroys the manager window and closes the display before restoring the previous handler, so
// errors from this teardown still reach count_error.
TrayHost::~TrayHost() {
  XDestroyWindow(state_->x, state_->manager);
  XCloseDisplay(state_->x);
  XSetErrorHandler(state_->previous_handler);
}

std::optional<TrayIcon> TrayHost::wait_for_icon(std::chrono::milliseconds limit) {
  State& s = *state_;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // With no time left, pump still drains queued events once, so a request already queued is
    // returned even after the limit. nullopt comes only when the queue stays empty.
    if (!s.pump(std::max(left, std::chrono::milliseconds(0)), [&] { return !s.requests.empty(); })) return std::nullopt;
    const Window icon = s.requests.front();
    s.requests.erase(s.requests.begin());

    const unsigned long failed_before = g_failed_requests;
    // StructureNotify on the icon lets its DestroyNotify reach handle and mark it gone.
    XSelectInput(s.x, icon, StructureNotifyMask | PropertyChangeMask);
    XWindowAttributes attributes{};
    // A client may replace its icon window before the tray gets to the first one.
    if (!XGetWindowAttributes(s.x, icon, &attributes) || s.gone.count(icon)) continue;

    XSetWindowAttributes slot_attributes{};
    slot_attributes.background_pixel = background_;
    slot_attributes.event_mask = SubstructureNotifyMask;
    // Each icon gets its own top-level slot, icon_size_ square and filled with background_. Its
    // SubstructureNotify mask reports the icon's reparenting to handle.
    const Window slot = XCreateWindow(s.x, s.root, 0, 0, static_cast<unsigned>(icon_size_),
                                      static_cast<unsigned>(icon_size_), 0, CopyFromParent, InputOutput, CopyFromParent,
                                      CWBackPixel | CWEventMask, &slot_attributes);
    XMapWindow(s.x, slot);
    XReparentWindow(s.x, icon, slot, 0, 0);
    XResizeWindow(s.x, icon, static_cast<unsigned>(icon_size_), static_cast<unsigned>(icon_size_));
    XEvent embedded{};
    embedded.xclient.type = ClientMessage;
    embedded.xclient.window = icon;
    embedded.xclient.message_type = s.xembed;
    embedded.xclient.format = 32;
    embedded.xclient.data.l[0] = CurrentTime;
    embedded.xclient.data.l[1] = kEmbeddedNotify;
    embedded.xclient.data.l[3] = static_cast<long>(slot);
    XSendEvent(s.x, icon, False, NoEventMask, &embedded);
    XMapWindow(s.x, icon);
    // XSync makes every error from the requests above reach count_error before the comparison. Any
    // failure drops the slot and moves on to the next request, leaving that icon unreported.
    XSync(s.x, False);
    if (g_failed_requests != failed_before) {
      XDestroyWindow(s.x, slot);
      continue;
    }
    // Recorded only after a clean embed, so slot_pixels and the ReparentNotify check see embedded
    // icons only.
    s.slots[icon] = slot;

    TrayIcon found{.window = icon, .title = text_property(s.x, icon, XA_WM_NAME)};
    XClassHint hint{};
    if (XGetClassHint(s.x, icon, &hint)) {
      found.class_instance = hint.res_name ? hint.res_name : "";
      found.class_name = hint.res_class ? hint.res_class : "";
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* value = nullptr;
    // Asks for one item at most. found.pid is set only when the property is exactly one format-32
    // CARDINAL, which Xlib returns as a long.
    if (XGetWindowProperty(s.x, icon, s.pid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &value) ==
            Success &&
        value) {
      if (items == 1 && format == 32) found.pid = *reinterpret_cast<long*>(value);
      XFree(value);
    }
    return found;
  }
}

std::vector<std::uint8_t> TrayHost::slot_pixels(const TrayIcon& icon) {
  State& s = *state_;
  // A zero limit with an always-true check only drains pending events, bringing slots and gone up
  // to date without waiting.
  s.pump(std::chrono::milliseconds(0), [] { return true; });
  auto slot = s.slots.find(icon.window);
  // An icon never embedded here gives an empty vector, and so does a failed XGetImage.
  if (slot == s.slots.end()) return {};
  XImage* image = XGetImage(s.x, slot->second, 0, 0, static_cast<unsigned>(icon_size_),
                            static_cast<unsigned>(icon_size_), AllPlanes, ZPixmap);
  if (!image) return {};
  // Channel positions from the visual's masks, whatever the server's byte order.
  auto channel = [](unsigned long pixel, unsigned long mask) {
    int shift = 0;
    while (mask && !(mask & 1)) {
      mask >>= 1;
      ++shift;
    }
    // The mask is shifted down to its low bits and the value scaled to 0..255. With mask 0xf800
    // the shift is 11, and a 5-bit value of 31 gives 31*255/31 = 255; a zero mask yields 0.
    return static_cast<std::uint8_t>(((pixel >> shift) & mask) * 255 / (mask ? mask : 1));
  };
  std::vector<std::uint8_t> pixels;
  // Output is row-major, three bytes per pixel in red, green, blue order, icon_size_ squared times
  // 3 bytes long.
  pixels.reserve(static_cast<std::size_t>(icon_size_) * icon_size_ * 3);
  for (int y = 0; y < icon_size_; ++y) {
    for (int x = 0; x < icon_size_; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      pixels.push_back(channel(pixel, image->red_mask));
      pixels.push_back(channel(pixel, image->green_mask));
      pixels.push_back(channel(pixel, image->blue_mask));
    }
  }
  XDestroyImage(image);
  return pixels;
}

bool TrayHost::wait_until_gone(const TrayIcon& icon, std::chrono::milliseconds limit) {
  State& s = *state_;
  // True as soon as the window is in gone, including when it got there before this call.
  return s.pump(limit, [&] { return s.gone.count(icon.window) > 0; });
}

}  // namespace corvane_test
