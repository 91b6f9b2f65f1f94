// A second X client for the tests: a window covering the whole screen, holding the
// keyboard focus, that records the button and key events the server delivers to it and
// can show a known picture. Header-only: its users link libX11 themselves.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace corvane_test {

class EventWindow {
public:
  explicit EventWindow(const std::string& display_name) {
    display_ = XOpenDisplay(display_name.c_str());
    if (display_ == nullptr) throw std::runtime_error("cannot open " + display_name);
    const int screen = DefaultScreen(display_);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask |
                            ButtonReleaseMask | StructureNotifyMask;
    window_ = XCreateWindow(display_, RootWindow(display_, screen), 0, 0,
                            static_cast<unsigned>(DisplayWidth(display_, screen)),
                            static_cast<unsigned>(DisplayHeight(display_, screen)), 0,
                            CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(display_, window_);
    if (!next_of(MapNotify)) throw std::runtime_error("window not mapped");
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
  }

  ~EventWindow() {
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }

  EventWindow(const EventWindow&) = delete;
  EventWindow& operator=(const EventWindow&) = delete;

  Display* display() const { return display_; }

  // Paints a rectangle of the window in a 24-bit colour (0xRRGGBB, on a TrueColor screen)
  // and waits until the server has drawn it.
  void fill(int x, int y, unsigned width, unsigned height, unsigned long rgb) {
    const GC gc = XCreateGC(display_, window_, 0, nullptr);
    XSetForeground(display_, gc, rgb);
    XFillRectangle(display_, window_, gc, x, y, width, height);
    XFreeGC(display_, gc);
    XSync(display_, False);
  }

  // The next key or button event, or nullopt when none comes within the deadline.
  std::optional<XEvent> next_input(std::chrono::milliseconds deadline = std::chrono::seconds(3)) {
    return next_matching([](int type) { return type >= KeyPress && type <= ButtonRelease; },
                         deadline);
  }

  // True when nothing was delivered since the last event taken: a message the window
  // sends itself now arrives before any other key or button event.
  bool nothing_pending() {
    XClientMessageEvent marker{};
    marker.type = ClientMessage;
    marker.window = window_;
    marker.format = 32;
    XSendEvent(display_, window_, False, NoEventMask, reinterpret_cast<XEvent*>(&marker));
    XFlush(display_);
    const auto event = next_matching(
        [](int type) { return type == ClientMessage || (type >= KeyPress && type <= ButtonRelease); },
        std::chrono::seconds(3));
    return event && event->type == ClientMessage;
  }

  // The text a key press types, with the modifiers of the event.
  static std::string typed(XEvent& event) {
    char text[16] = {};
    KeySym keysym = NoSymbol;
    const int length = XLookupString(&event.xkey, text, sizeof(text), &keysym, nullptr);
    return std::string(text, static_cast<std::size_t>(length));
  }

private:
  std::optional<XEvent> next_of(int wanted) {
    return next_matching([wanted](int type) { return type == wanted; }, std::chrono::seconds(3));
  }

  template <class Match>
  std::optional<XEvent> next_matching(Match match, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (true) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
        if (match(event.type)) return event;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd readable{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&readable, 1, static_cast<int>(left.count()));
    }
  }

  Display* display_ = nullptr;
  Window window_ = 0;
};

}  // namespace corvane_test
