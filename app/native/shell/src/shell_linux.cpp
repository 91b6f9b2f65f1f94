// The shell on GTK 3 and WebKitGTK: the window "main", the application scheme serving the
// compiled assets and the command bridge, the window and notification calls the page makes,
// the notification-area icon, and the persistent browser profile.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include "corvane_common/logging.hpp"
#include "corvane_shell/bridge_gate.hpp"
#include "corvane_shell/shell.hpp"

CORVANE_LOG_TARGET("corvane_shell");

namespace corvane_shell {

namespace {

// Default inner size of the window in pixels, given to gtk_window_set_default_size.
constexpr int kInnerWidth = 1200;
constexpr int kInnerHeight = 800;
// Smallest size the window may be resized to, applied as a geometry hint in create.
constexpr int kMinimumWidth = 900;
constexpr int kMinimumHeight = 600;
// The largest call body the bridge reads; file chunks stay well below it.
constexpr gsize kMaxBodyBytes = 32 * 1024 * 1024;

// unique_ptr deleter that drops one GObject reference; a null pointer is skipped.
template <typename T>
struct GObjectDeleter {
  void operator()(T* object) const {
    if (object) g_object_unref(object);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

// Deleter for strings GLib allocates; g_free accepts null, so an empty holder is harmless.
struct GFreeDeleter {
  void operator()(void* pointer) const { g_free(pointer); }
};
using GString_ = std::unique_ptr<char, GFreeDeleter>;

// Frees a GError if one was set; lets error paths return early without leaking it.
struct ErrorDeleter {
  void operator()(GError* error) const {
    if (error) g_error_free(error);
  }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

// A missing header and an empty one both come back as "", which bridge_admits reads as no Origin
// sent.
std::string header_value(SoupMessageHeaders* headers, const char* name) {
  if (!headers) return {};
  const char* value = soup_message_headers_get_one(headers, name);
  return value ? value : "";
}

// Finishes a request with a complete answer; the request is finished exactly once.
void finish(WebKitURISchemeRequest* request, int status, const char* reason, std::string_view content_type,
            std::vector<std::uint8_t> body, const std::string& policy = {}) {
  const gsize size = body.size();
  // g_bytes_new copies the bytes, so the body vector may be freed when finish returns; the stream
  // keeps its own reference to the copy.
  GBytes* bytes = g_bytes_new(body.data(), size);
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), reason);
  // Set here and again in the header list below, because the header list replaces the response's
  // headers.
  webkit_uri_scheme_response_set_content_type(response.get(), std::string(content_type).c_str());
  // The header list replaces what the response had, content type included.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", std::string(content_type).c_str());
  if (!policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  // Every answer is marked no-store, so each load asks the scheme handler again instead of a
  // cache.
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  // After this the request is done; no other finish call may follow for it.
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void finish_text(WebKitURISchemeRequest* request, int status, const char* reason, const std::string& text) {
  finish(request, status, reason, "text/plain; charset=utf-8", std::vector<std::uint8_t>(text.begin(), text.end()));
}

// No answer at all: the page sees a failed request, as for a missing server.
void refuse(WebKitURISchemeRequest* request) {
  // Finishing with an error instead of a status gives the page a network failure with nothing to
  // read.
  ErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "refused"));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

// A failure answers `failure_status` with its text.
void finish_outcome(WebKitURISchemeRequest* request, corvane_app::CommandOutcome outcome, int failure_status = 400) {
  // JSON answers 200 as application/json, raw bytes answer 200 as octet-stream, and a failure
  // answers failure_status with its text. Only 404 gets the "Not Found" reason; every other status
  // is sent as "Bad Request".
  if (auto* json = std::get_if<boost::json::value>(&outcome)) {
    std::string text = boost::json::serialize(*json);
    finish(request, 200, "OK", "application/json", std::vector<std::uint8_t>(text.begin(), text.end()));
  } else if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&outcome)) {
    finish(request, 200, "OK", "application/octet-stream", std::move(*bytes));
  } else {
    finish_text(request, failure_status, failure_status == 404 ? "Not Found" : "Bad Request",
                std::get<corvane_app::CommandFailure>(outcome).text);
  }
}

// Finishes `request` with `outcome` on the main thread, where WebKit requests are
// finished, whichever thread answers.
void post_outcome(WebKitURISchemeRequest* request, corvane_app::CommandOutcome outcome, int failure_status = 400) {
  struct Delivery {
    WebKitURISchemeRequest* request;  // owned reference
    corvane_app::CommandOutcome outcome;
    int failure_status;
  };
  // The extra reference keeps the request alive until the main thread has finished it; the destroy
  // notify below releases it.
  auto* delivery = new Delivery{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), std::move(outcome), failure_status};
#if defined(__SANITIZE_THREAD__)
  // The hand-over goes through GLib, whose locks ThreadSanitizer is told to ignore.
  __tsan_release(delivery);
#endif
  // With a null context this targets the default main context. On the thread that owns it, the
  // callback runs at once; from any other thread it is queued. The destroy notify runs in either
  // case, so the reference and the Delivery are always released.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* delivery = static_cast<Delivery*>(data);
#if defined(__SANITIZE_THREAD__)
        __tsan_acquire(delivery);
#endif
        finish_outcome(delivery->request, std::move(delivery->outcome), delivery->failure_status);
        // Removing the source makes the delivery run once.
        return G_SOURCE_REMOVE;
      },
      delivery,
      [](gpointer data) {
        auto* delivery = static_cast<Delivery*>(data);
        g_object_unref(delivery->request);
        delete delivery;
      });
}

// One bridge call in flight, answered once: a call whose responder is dropped unanswered
// still gets an answer.
std::shared_ptr<corvane_app::AnswerOnce> pending_call(WebKitURISchemeRequest* request, const std::string& name) {
  // All copies of the answer callback share this one held reference; it is released when the last
  // copy goes.
  auto held = std::make_shared<GObjectPtr<WebKitURISchemeRequest>>(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
  return std::make_shared<corvane_app::AnswerOnce>(
      [held](corvane_app::CommandOutcome outcome) { post_outcome(held->get(), std::move(outcome)); },
      [name] {
        CORVANE_WARN("Command ended without an answer", field("command", name));
        return corvane_app::CommandOutcome(corvane_app::CommandFailure{"Command " + name + " ended without an answer"});
      });
}

std::optional<std::vector<std::uint8_t>> read_body(WebKitURISchemeRequest* request) {
  GObjectPtr<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
  std::vector<std::uint8_t> body;
  // A request without a body stream reads as an empty body, not as a failure.
  if (!stream) return body;
  std::uint8_t chunk[16 * 1024];
  for (;;) {
    GError* raw_error = nullptr;
    gssize read = g_input_stream_read(stream.get(), chunk, sizeof chunk, nullptr, &raw_error);
    // Wrapping the error on every pass frees it on each exit path.
    ErrorPtr error(raw_error);
    if (read < 0) {
      CORVANE_WARN("Reading a call body failed", field("error", std::string(error ? error->message : "")));
      return std::nullopt;
    }
    if (read == 0) return body;
    // The limit is checked before appending. A body that would pass 32 MiB with this read is
    // rejected, while one that reaches exactly 32 MiB is kept.
    if (body.size() + static_cast<gsize>(read) > kMaxBodyBytes) return std::nullopt;
    body.insert(body.end(), chunk, chunk + read);
  }
}

std::string escape_markup(std::string_view text) {
  // g_markup_escape_text escapes &, <, >, quotes and apostrophes, so the notification daemon shows
  // the text as it came.
  GString_ escaped(g_markup_escape_text(text.data(), static_cast<gssize>(text.size())));
  return escaped.get();
}

// GTK shows a status icon while constructing it; naming it afterwards makes GTK take the
// shown icon down and up again, which docks it twice and upsets GDK's count of frozen
// updates (a Gdk-CRITICAL at every start). This icon is named before it is first shown.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
struct NamedStatusIcon {
  // The parent instance must be the first member so that GObject casts to GtkStatusIcon work.
  GtkStatusIcon parent;
};
struct NamedStatusIconClass {
  GtkStatusIconClass parent;
};
// Defines named_status_icon_get_type and named_status_icon_parent_class, both used below.
G_DEFINE_TYPE(NamedStatusIcon, named_status_icon, GTK_TYPE_STATUS_ICON)

void named_status_icon_constructed(GObject* object) {
  // The name is set before chaining up, because the parent's constructed step is where the icon is
  // first shown.
  gtk_status_icon_set_name(GTK_STATUS_ICON(object), std::string(kTrayIconName).c_str());
  G_OBJECT_CLASS(named_status_icon_parent_class)->constructed(object);
}

void named_status_icon_class_init(NamedStatusIconClass* klass) {
  // Only constructed is overridden; the icon otherwise behaves as a plain GtkStatusIcon.
  G_OBJECT_CLASS(klass)->constructed = named_status_icon_constructed;
}

// The subclass has no instance state of its own.
void named_status_icon_init(NamedStatusIcon*) {}
G_GNUC_END_IGNORE_DEPRECATIONS

// What WebKit reads as the system's dark preference: the application's dark variant, or a
// theme named dark.
bool system_prefers_dark() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gboolean prefer_dark = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, nullptr);
  if (prefer_dark) return true;
  // GTK_THEME in the environment takes precedence over the theme named in the settings.
  const char* name = g_getenv("GTK_THEME");
  GString_ configured;
  if (!name) {
    char* setting = nullptr;
    g_object_get(settings, "gtk-theme-name", &setting, nullptr);
    // configured owns the settings string, so name stays valid until the comparison below.
    configured.reset(setting);
    name = setting;
  }
  GString_ lower(g_ascii_strdown(name ? name : "", -1));
  const std::string_view theme = lower.get();
  // Compared in lower case: "Adwaita:dark" and "Adwaita-Dark" count as dark, while "Adwaita" does
  // not.
  return theme.ends_with("-dark") || theme.ends_with(":dark");
}

}  // namespace

Rgb page_background(std::string_view theme, bool system_prefers_dark) {
  // The page's --qx-bg in each theme.
  constexpr Rgb kLight{0xf5, 0xf7, 0xfb};
  constexpr Rgb kDark{0x0f, 0x11, 0x17};
  // "light" and "dark" force a colour. Any other value, such as "system", follows the system flag.
  if (theme == "light") return kLight;
  if (theme == "dark") return kDark;
  return system_prefers_dark ? kDark : kLight;
}

struct Shell::Impl {
  ShellOptions options;
  CallHandler calls;
  // The content security policy text is built once in create and attached to every asset answer.
  std::string policy;
  GObjectPtr<WebKitWebContext> context;
  // The toplevel belongs to GTK. After the destroy signal it must not be used, which closed
  // records.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Becomes true at the first finished load and stays true for later loads.
  bool loaded = false;
  // Ends the page calls the shell made itself when the shell goes.
  GObjectPtr<GCancellable> own_calls{g_cancellable_new()};
  // Counts new-window requests and navigations to other origins that were refused.
  std::size_t refused_navigations = 0;
  bool closed = false;
  bool notifications_ready = false;
  // Set to 0 when the window is destroyed; run reports it, defaulting to 0 when the loop ended for
  // another reason.
  std::optional<int> loop_exit;
  GtkStatusIcon* tray = nullptr;
  // One provider is kept, so reloading it in show_theme replaces the earlier window rule instead
  // of stacking a new one.
  GObjectPtr<GtkCssProvider> window_style{gtk_css_provider_new()};
  // Makes show_once act only once, whether run or run_until calls it first.
  bool shown = false;

  ~Impl() {
    // Cancelling first means an outstanding first-paint check finishes as cancelled and logs
    // nothing.
    g_cancellable_cancel(own_calls.get());
    if (tray) g_object_unref(tray);
    // Destroying the window fires the destroy handler, which still writes to this Impl while it is
    // being torn down.
    if (window && !closed) gtk_widget_destroy(window);
    // notify_uninit is only called to match a notify_init that succeeded.
    if (notifications_ready) notify_uninit();
  }

  // The window and notification operations the page uses; the shell answers them itself.
  bool answer_window_call(const std::string& name, const boost::json::value& arguments,
                          corvane_app::CommandOutcome& outcome) {
    GtkWindow* gtk_window = GTK_WINDOW(window);
    // Each handled branch stores its answer in outcome and returns true. Calls with no result
    // answer JSON null.
    if (name == "window_close") {
      // After the answer has left, so the page's call settles first.
      g_idle_add(
          [](gpointer data) -> gboolean {
            auto* self = static_cast<Impl*>(data);
            if (!self->closed) gtk_window_close(GTK_WINDOW(self->window));
            return G_SOURCE_REMOVE;
          },
          this);
      outcome = boost::json::value(nullptr);
    } else if (name == "window_unminimize") {
      gtk_window_deiconify(gtk_window);
      outcome = boost::json::value(nullptr);
    } else if (name == "window_show") {
      gtk_widget_show(window);
      outcome = boost::json::value(nullptr);
    } else if (name == "window_set_focus") {
      gtk_window_present(gtk_window);
      outcome = boost::json::value(nullptr);
    } else if (name == "notification_is_permission_granted") {
      // Answers true or false, and initialises libnotify on the first ask.
      outcome = boost::json::value(ensure_notifications());
    } else if (name == "notification_send") {
      outcome = send_notification(arguments);
    } else {
      // false tells serve_call that the call is not the shell's, so it goes to the application's
      // handler.
      return false;
    }
    return true;
  }

  bool ensure_notifications() {
    // A failed init is retried on the next call, because notifications_ready stays false.
    if (!notifications_ready) {
      notifications_ready = notify_init(std::string(kProductName).c_str());
      if (!notifications_ready) CORVANE_WARN("Desktop notifications unavailable");
    }
    return notifications_ready;
  }

  corvane_app::CommandOutcome send_notification(const boost::json::value& arguments) {
    if (!ensure_notifications()) return corvane_app::CommandFailure{"Notifications are not available"};
    const auto* object = arguments.if_object();
    auto text_of = [&](const char* key) -> std::string {
      // A missing key, a non-string value or non-object arguments all give empty text.
      const boost::json::value* found = object ? object->if_contains(key) : nullptr;
      return found && found->is_string() ? std::string(found->as_string()) : std::string();
    };
    // The daemon reads markup in the body; what a peer supplied stays text.
    const std::string title = text_of("title");
    const std::string body = escape_markup(text_of("body"));
    GObjectPtr<NotifyNotification> note(notify_notification_new(title.c_str(), body.c_str(), nullptr));
    GError* raw_error = nullptr;
    // On failure raw_error may be set; it is wrapped only on this path.
    if (!notify_notification_show(note.get(), &raw_error)) {
      ErrorPtr error(raw_error);
      std::string text = error ? error->message : "unknown error";
      CORVANE_WARN("Notification not shown", field("error", text));
      return corvane_app::CommandFailure{"Notification not shown: " + text};
    }
    return boost::json::value(nullptr);
  }

  void serve_asset(WebKitURISchemeRequest* request, std::string_view path) {
    // find_asset falls back to the page entry, so a missing path becomes a 500 only when that
    // entry is absent or an entry fails to decode.
    const Asset* asset = find_asset(options.assets, path);
    std::optional<std::vector<std::uint8_t>> decoded = asset ? decode_asset(*asset) : std::nullopt;
    if (!decoded) {
      CORVANE_ERROR("Compiled asset missing or damaged", field("path", std::string(path)));
      finish_text(request, 500, "Internal Server Error", "Asset unavailable");
      return;
    }
    // The type comes from the matched entry's path. A request for "/about" answered by
    // "/about.html" is served as text/html.
    finish(request, 200, "OK", mime_type_for(asset->path), std::move(*decoded), policy);
  }

  void serve_call(WebKitURISchemeRequest* request, std::string_view path) {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    // Read before the admission check, because bridge_admits compares it with the application
    // origin.
    const std::string origin = header_value(headers, "Origin");
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    const char* page = webkit_web_view_get_uri(view);
    BridgeRequest facts{
        .method = method ? method : "",
        .uri = webkit_uri_scheme_request_get_uri(request),
        .origin_header = origin,
        .from_main_window = webkit_uri_scheme_request_get_web_view(request) == view,
        .main_frame_uri = page ? page : "",
    };
    // Refused calls get a network error rather than a status, so nothing is revealed about the
    // command.
    if (!bridge_admits(facts)) {
      CORVANE_WARN("Bridge call refused", field("uri", std::string(facts.uri)), field("origin", origin));
      refuse(request);
      return;
    }
    // The command name is the percent-decoded rest of the path after the prefix; for example
    // "notification%5Fsend" becomes notification_send.
    std::string encoded(path.substr(kIpcPrefix.size()));
    GString_ decoded_name(g_uri_unescape_string(encoded.c_str(), nullptr));
    // g_uri_unescape_string returns null for a malformed escape; that case and an empty name both
    // answer 404.
    if (!decoded_name || *decoded_name == '\0') {
      finish_text(request, 404, "Not Found", "Command  not found");
      return;
    }
    std::string name = decoded_name.get();
    std::optional<std::vector<std::uint8_t>> body = read_body(request);
    if (!body) {
      // An oversized body and a failed read both answer 413.
      finish_text(request, 413, "Payload Too Large", "Arguments of " + name + " too large or unreadable");
      return;
    }
    std::variant<boost::json::value, std::vector<std::uint8_t>> payload;
    const std::string content_type = header_value(headers, "Content-Type");
    // The test is a prefix match, so parameters after the type are accepted. Raw bytes skip JSON
    // parsing and never reach the window calls.
    if (content_type.starts_with("application/octet-stream")) {
      payload = std::move(*body);
    } else if (body->empty()) {
      // An empty body stands for no arguments and is passed on as an empty JSON object.
      payload = boost::json::value(boost::json::object());
    } else {
      boost::system::error_code error;
      boost::json::value parsed =
          boost::json::parse(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()), error);
      if (error) {
        finish_text(request, 400, "Bad Request", "Invalid arguments for " + name + ": " + error.message());
        return;
      }
      payload = std::move(parsed);
    }

    corvane_app::CommandOutcome own;
    // Window and notification calls are answered here, synchronously, and never reach the
    // application's handler.
    if (const auto* json = std::get_if<boost::json::value>(&payload); json && answer_window_call(name, *json, own)) {
      finish_outcome(request, std::move(own));
      return;
    }
    // The pending answer takes its own request reference, so the handler may answer later from any
    // thread.
    auto pending = pending_call(request, name);
    corvane_app::Invocation call{
        .name = name,
        .payload = std::move(payload),
        .respond =
            [pending, name](corvane_app::CommandOutcome outcome) {
              // Only the first answer is delivered. A later one is logged and dropped.
              if (!pending->answer(std::move(outcome))) {
                CORVANE_WARN("Second answer to one call dropped", field("command", name));
              }
            },
    };
    // A missing handler, or one that returns false, counts as an unknown command and answers 404.
    if (!calls || !calls(std::move(call))) {
      // The invocation (and its responder) is gone: answer here, not from the drop.
      if (pending->claim()) post_outcome(request, corvane_app::CommandFailure{"Command " + name + " not found"}, 404);
    }
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // Every request on the scheme passes through here, so a request to another host on the same
    // scheme is refused before any routing.
    if (!is_own_origin(uri ? uri : "")) {
      refuse(request);
      return;
    }
    std::string_view path = webkit_uri_scheme_request_get_path(request);
    // Paths under the bridge prefix are commands; every other path is served from the asset table.
    if (path.starts_with(kIpcPrefix)) {
      self->serve_call(request, path);
    } else {
      self->serve_asset(request, path);
    }
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    // Returning FALSE leaves the decision to WebKit's default handling; TRUE means it was decided
    // here.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // The application has one window.
      ++static_cast<Impl*>(data)->refused_navigations;
      // New windows are always refused and counted, whatever their target.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* target = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(target);
    // Navigation within the application origin proceeds; anything else is ignored, logged and
    // counted.
    if (is_own_origin(uri ? uri : "")) return FALSE;
    CORVANE_WARN("Navigation away from the application refused", field("uri", std::string(uri ? uri : "")));
    ++static_cast<Impl*>(data)->refused_navigations;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
    const char* page = webkit_web_view_get_uri(view);
    // Only notification permission is granted, and only while the view shows the application's own
    // page; every other kind of request is denied.
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request) && is_own_origin(page ? page : "")) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    return TRUE;
  }

  static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Without Ctrl the key is left to the page.
    if (!(event->state & GDK_CONTROL_MASK)) return FALSE;
    double zoom = webkit_web_view_get_zoom_level(self->view);
    switch (event->keyval) {
      case GDK_KEY_plus:
      case GDK_KEY_equal:
      case GDK_KEY_KP_Add:
        // Zoom moves in steps of ten percent and is clamped to 0.3 to 5.0; for example 1.0 becomes
        // 1.1, then 1.21. Ctrl+0 resets it to 1.0.
        zoom = std::min(zoom * 1.1, 5.0);
        break;
      case GDK_KEY_minus:
      case GDK_KEY_KP_Subtract:
        zoom = std::max(zoom / 1.1, 0.3);
        break;
      case GDK_KEY_0:
      case GDK_KEY_KP_0:
        zoom = 1.0;
        break;
      default:
        return FALSE;
    }
    webkit_web_view_set_zoom_level(self->view, zoom);
    return TRUE;
  }

  // A driver's session drives the one window there is: its request for a browsing context
  // is answered with the main view.
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(kProductName).c_str());
    // Gives the automation session the product name as its application name.
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                       auto* self = static_cast<Impl*>(data);
                       // Once the window is closed, there is no view to hand over and the request
                       // gets null.
                       return self->closed ? nullptr : self->view;
                     }),
                     data);
    CORVANE_INFO("Automation session started", field("session", std::string(webkit_automation_session_get_id(session))));
  }

  // Two animation frames after the load, the page's first frame has reached the window; the
  // line dates the start-up's end.
  void log_first_paint() {
    // Uses the own_calls cancellable, so the shell going away cancels this check instead of
    // leaving it to finish later.
    webkit_web_view_call_async_javascript_function(
        view, "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));", -1, nullptr,
        nullptr, nullptr, own_calls.get(),
        [](GObject* source, GAsyncResult* result, gpointer) {
          GError* raw_error = nullptr;
          GObjectPtr<JSCValue> value(
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &raw_error));
          ErrorPtr error(raw_error);
          // A cancelled check ends silently, because the shell is going away.
          if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
          if (!value) {
            CORVANE_WARN("First paint not seen", field("error", std::string(error ? error->message : "")));
            return;
          }
          CORVANE_INFO("Page painted");
        },
        nullptr);
  }

  // GTK's own status icon docks in the X system tray (the XEmbed protocol); desktops whose
  // notification area speaks only StatusNotifier carry such icons through their bridge.
  void show_tray_icon(const RgbaImage& image) {
    // Computed in size_t before the check; for example 32 by 32 pixels needs 4096 bytes of RGBA.
    // Non-positive sizes are rejected by the test below.
    const auto bytes = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4;
    if (image.width <= 0 || image.height <= 0 || image.pixels.size() != bytes) {
      CORVANE_WARN("Tray icon image malformed", field("width", image.width), field("height", image.height),
                   field("bytes", image.pixels.size()));
      return;
    }
    // The pixels are copied, so the caller's image need not outlive the icon.
    GBytes* copy = g_bytes_new(image.pixels.data(), bytes);
    GObjectPtr<GdkPixbuf> pixels(
        gdk_pixbuf_new_from_bytes(copy, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height, image.width * 4));
    g_bytes_unref(copy);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    tray = GTK_STATUS_ICON(g_object_new(named_status_icon_get_type(), "pixbuf", pixels.get(), nullptr));
    // Left alone, GTK names the icon after the program; the icon carries no title.
    gtk_status_icon_set_title(tray, "");
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  void show_theme(std::string_view theme) {
    const Rgb colour = page_background(theme, system_prefers_dark());
    // Each channel is scaled to 0..1 for WebKit; for example the dark 0x0f becomes about 0.059.
    const GdkRGBA rgba{colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0, 1.0};
    webkit_web_view_set_background_color(view, &rgba);
    // The dark colour gives "window { background-color: #0f1117; }", so the toplevel behind the
    // view matches the page.
    GString_ css(g_strdup_printf("window { background-color: #%02x%02x%02x; }", colour.red, colour.green, colour.blue));
    gtk_css_provider_load_from_data(window_style.get(), css.get(), -1, nullptr);
  }

  // The window goes up when the loop first runs, after the start-up has set what it shows.
  void show_once() {
    // Safe to reach from both run and run_until; the window never shows after it has been closed.
    if (shown || closed) return;
    shown = true;
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
  }

  void set_window_icon() {
    const Asset* icon = nullptr;
    for (const Asset& asset : options.assets.assets) {
      // If several entries match, the last one wins; without one, the window keeps GTK's default
      // icon.
      if (asset.path == "/corvane.svg") icon = &asset;
    }
    std::optional<std::vector<std::uint8_t>> svg = icon ? decode_asset(*icon) : std::nullopt;
    if (!svg) return;
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    // The SVG is rasterised at 64 by 64 pixels while it loads.
    gdk_pixbuf_loader_set_size(loader.get(), 64, 64);
    GError* raw_error = nullptr;
    // close runs only if write succeeded, so raw_error comes from whichever step failed.
    bool loaded = gdk_pixbuf_loader_write(loader.get(), svg->data(), svg->size(), &raw_error) &&
                  gdk_pixbuf_loader_close(loader.get(), &raw_error);
    ErrorPtr error(raw_error);
    if (!loaded) {
      CORVANE_WARN("Window icon not loaded", field("error", std::string(error ? error->message : "")));
      return;
    }
    // The loader owns the pixbuf; the window takes its own reference before the loader is
    // released.
    gtk_window_set_icon(GTK_WINDOW(window), gdk_pixbuf_loader_get_pixbuf(loader.get()));
  }
};

corvane_core::Result<std::unique_ptr<Shell>> Shell::create(ShellOptions options, CallHandler calls) {
  // Fails when no display can be opened, before any WebKit state exists.
  if (!gtk_init_check(nullptr, nullptr)) return corvane_core::CoreError::internal("Cannot open the display");
  auto impl = std::make_unique<Impl>();
  // Computed before options is moved into impl, because the moved-from value could no longer be
  // used.
  impl->policy = content_security_policy(options.assets);
  impl->options = std::move(options);
  impl->calls = std::move(calls);

  if (!impl->options.automation_allowed) {
    // These make WebKit listen for remote inspectors, which could reach the page and through
    // it the bridge; only a start made by tests listens for its driver.
    for (const char* variable : {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"}) {
      // Removed from the environment before the web context exists, so WebKit never sees them.
      if (g_getenv(variable)) {
        CORVANE_WARN("Remote inspection refused outside a test start", field("variable", std::string(variable)));
        g_unsetenv(variable);
      }
    }
  }
  const std::string data_dir = impl->options.website_data_dir.string();
  // The cache goes in a subdirectory of the data directory, keeping the profile in one place.
  const std::string cache_dir = (impl->options.website_data_dir / "cache").string();
  GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  impl->context.reset(webkit_web_context_new_with_website_data_manager(data.get()));
  WebKitWebContext* context = impl->context.get();
  const bool automation = impl->options.automation_allowed;
  webkit_web_context_set_automation_allowed(context, automation);
  if (automation) {
    g_signal_connect(context, "automation-started", G_CALLBACK(&Impl::on_automation_started), impl.get());
  }
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  const std::string scheme(kScheme);
  // The handler receives the raw Impl pointer. Impl owns the context, so the context goes no later
  // than the Impl.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &Impl::on_scheme_request, impl.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marking the scheme secure lets the page count as a secure context.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());

  // The page's own notifications need no prompt; no other origin is granted them.
  GList* allowed = g_list_append(nullptr, webkit_security_origin_new_for_uri(std::string(kOrigin).c_str()));
  // Pre-grants the application origin only; the permission-request handler still denies everything
  // else.
  webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
  g_list_free_full(allowed, reinterpret_cast<GDestroyNotify>(webkit_security_origin_unref));

  impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(impl->window);
  gtk_window_set_title(window, std::string(kProductName).c_str());
  gtk_window_set_role(window, "main");
  gtk_window_set_default_size(window, kInnerWidth, kInnerHeight);
  GdkGeometry minimum{};
  minimum.min_width = kMinimumWidth;
  minimum.min_height = kMinimumHeight;
  gtk_window_set_geometry_hints(window, nullptr, &minimum, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_style_context_add_provider(gtk_widget_get_style_context(impl->window),
                                 GTK_STYLE_PROVIDER(impl->window_style.get()), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The icon is set before the view is added or the window shown.
  impl->set_window_icon();

  // Only a view made controlled can be handed to a driver; a normal start never makes one.
  impl->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "is-controlled-by-automation", automation, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(impl->view);
  // Without developer extras there is no inspector in the page.
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Composited GL content does not reach X screen captures, and the window must stay
  // visible in them (the host's own capture included).
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(impl->view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), impl.get());
  g_signal_connect(impl->view, "permission-request", G_CALLBACK(&Impl::on_permission_request), impl.get());
  g_signal_connect(impl->view, "key-press-event", G_CALLBACK(&Impl::on_key_press), impl.get());
  g_signal_connect(impl->view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* self = static_cast<Impl*>(data);
                     // Only the first finished load is logged and followed by the first-paint
                     // check.
                     if (event != WEBKIT_LOAD_FINISHED || self->loaded) return;
                     self->loaded = true;
                     CORVANE_INFO("Page loaded");
                     self->log_first_paint();
                   }),
                   impl.get());
  // The page (or a driver ending its session) asks to close: the window goes, as a user
  // closing it would make it go.
  g_signal_connect(impl->view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                     auto* self = static_cast<Impl*>(data);
                     if (!self->closed) gtk_widget_destroy(self->window);
                   }),
                   impl.get());
  g_signal_connect(impl->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<Impl*>(data);
                     self->closed = true;
                     // Records a normal exit code. A loop ended by a signal leaves this unset.
                     self->loop_exit = 0;
                     // Quits only a running gtk_main; run_until uses no gtk_main, so nothing needs
                     // to be quit there.
                     if (gtk_main_level() > 0) gtk_main_quit();
                   }),
                   impl.get());
  gtk_container_add(GTK_CONTAINER(impl->window), GTK_WIDGET(impl->view));
  // The first colour follows the system preference until a theme is shown.
  impl->show_theme("system");
  if (impl->options.tray_icon) impl->show_tray_icon(*impl->options.tray_icon);
  // The root of the application origin is served by on_scheme_request through the asset table.
  webkit_web_view_load_uri(impl->view, (std::string(kOrigin) + "/").c_str());
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Shell::~Shell() = default;

void Shell::set_title(std::string_view title) {
  // After the window is destroyed, title calls do nothing instead of touching a freed widget.
  if (!impl_->closed) gtk_window_set_title(GTK_WINDOW(impl_->window), std::string(title).c_str());
}

void Shell::show_theme(std::string_view theme) {
  if (!impl_->closed) impl_->show_theme(theme);
}

std::string Shell::title() const {
  if (impl_->closed) return {};
  const char* title = gtk_window_get_title(GTK_WINDOW(impl_->window));
  return title ? title : "";
}

int Shell::run() {
  // A window that is already gone returns at once, without entering the loop.
  if (impl_->closed) return impl_->loop_exit.value_or(0);
  // A termination request ends the loop like closing the window, so the caller shuts the
  // native side down in order instead of the process dying with peers attached.
  const auto quit = +[](gpointer) -> gboolean {
    if (gtk_main_level() > 0) gtk_main_quit();
    // The source stays in place, so a repeated signal also quits, until the handlers are removed
    // after the loop.
    return G_SOURCE_CONTINUE;
  };
  impl_->show_once();
  // Both signals are routed through the main loop for as long as run is running.
  const guint term = g_unix_signal_add(SIGTERM, quit, nullptr);
  const guint interrupt = g_unix_signal_add(SIGINT, quit, nullptr);
  gtk_main();
  g_source_remove(term);
  g_source_remove(interrupt);
  return impl_->loop_exit.value_or(0);
}

bool Shell::run_until(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  // done is tested before the deadline, so work already done returns true even with a zero
  // deadline.
  const auto end = std::chrono::steady_clock::now() + deadline;
  impl_->show_once();
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    // Wakes at least every 20 ms so the deadline is seen without a pending event.
    bool woke = false;
    // A 20 ms timeout caps each blocking iteration; for example a 100 ms deadline is checked about
    // every 20 ms even when nothing happens.
    guint wake = g_timeout_add(20, [](gpointer data) -> gboolean {
      *static_cast<bool*>(data) = true;
      return G_SOURCE_REMOVE;
    }, &woke);
    g_main_context_iteration(nullptr, TRUE);
    // If another event woke the loop first, the timer is removed so it cannot later write to woke
    // after woke has gone out of scope.
    if (!woke) g_source_remove(wake);
  }
  return true;
}

bool Shell::page_loaded() const { return impl_->loaded; }

std::size_t Shell::refused_navigations() const { return impl_->refused_navigations; }

std::string Shell::page_uri() const {
  if (impl_->closed) return {};
  const char* uri = webkit_web_view_get_uri(impl_->view);
  return uri ? uri : "";
}

void Shell::call_page_function(std::string body, PageResult done) {
  // The callback is heap-held and freed in the completion handler. No cancellable is passed, so
  // the handler always runs.
  auto* holder = new PageResult(std::move(done));
  webkit_web_view_call_async_javascript_function(
      impl_->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<PageResult> done(static_cast<PageResult*>(data));
        GError* raw_error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &raw_error);
        ErrorPtr error(raw_error);
        if (!value) {
          (*done)(false, error ? error->message : "no result");
          return;
        }
        GObjectPtr<JSCValue> owned(value);
        // An undefined result reports "null"; any other value is converted to JSON text, and a
        // value jsc cannot convert also reports "null".
        GString_ json(jsc_value_is_undefined(value) ? g_strdup("null") : jsc_value_to_json(value, 0));
        (*done)(true, json ? json.get() : "null");
      },
      holder);
}

void Shell::navigate(std::string_view uri) {
  // The URI is written as a JSON string literal, so quotes and backslashes in it stay inside the
  // string. The navigation still passes decide-policy.
  std::string script = "window.location.href = " + boost::json::serialize(boost::json::value(uri)) + ";";
  webkit_web_view_evaluate_javascript(impl_->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

bool Shell::save_screenshot(const std::filesystem::path& png) const {
  if (impl_->closed) return false;
  GdkWindow* surface = gtk_widget_get_window(impl_->window);
  if (!surface) return false;
  // Captures the whole toplevel surface, including the view, at its current size.
  GObjectPtr<GdkPixbuf> pixels(gdk_pixbuf_get_from_window(surface, 0, 0, gdk_window_get_width(surface),
                                                          gdk_window_get_height(surface)));
  if (!pixels) return false;
  GError* raw_error = nullptr;
  // Fails if the surface cannot be read or the file cannot be written; either case returns false.
  bool saved = gdk_pixbuf_save(pixels.get(), png.c_str(), "png", &raw_error, nullptr);
  ErrorPtr error(raw_error);
  if (!saved) CORVANE_WARN("Screenshot not saved", field("error", std::string(error ? error->message : "")));
  return saved;
}

}  // namespace corvane_shell
