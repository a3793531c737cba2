/*
 * Builds a GTK window around a WebKit web view, answers the view's requests for the program's own
 * scheme and carries script calls from its pages to a handler. WebWindow::create wires everything
 * to one Impl, whose address is the user data of the WebKit and GTK callbacks, so the Impl has to
 * outlive those connections. A page load passes the navigation policy, then is served from the
 * asset source. A script call passes an origin check, then reaches the bridge handler with a
 * shared reply object that may be answered later from another thread. Once the window is
 * destroyed, its pointers are null and the public methods do nothing or give empty values.
 */
#include "platform/web_window.h"

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <mutex>

#include "platform/ui_loop.h"

namespace quillfen::platform {
namespace {

// The text that the bridge's rejection carries for a page of another origin.
constexpr std::string_view kForeignOriginRefusal =
    "The invoke bridge answers only the program's own pages.";

// The same name stands as handlers.quillfen in the bridge script and as the detail of the signal
// connected in create. All three must agree, or the script finds no handler or its messages reach
// no callback.
constexpr const char* kHandlerName = "quillfen";

// Installed before any script of our pages runs. The message handler takes
// the command and the arguments as JSON text and replies with an object
// holding either `ok` (the value) or `error` (the plain text), which the
// wrapper turns into a resolved or rejected promise.
constexpr const char* kBridgeScript = R"JS((function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.quillfen;
  if (!handler) return;
  var invoke = function (cmd, args) {
    var text;
    try {
      text = JSON.stringify(args === undefined || args === null ? {} : args);
    } catch (e) {
      return Promise.reject(String(e));
    }
    return handler.postMessage({ cmd: String(cmd), args: text }).then(function (reply) {
      if (reply && Object.prototype.hasOwnProperty.call(reply, 'error')) throw reply.error;
      return reply ? reply.ok : null;
    });
  };
  Object.defineProperty(window, '__QUILLFEN_INVOKE__', {
    value: invoke, writable: false, configurable: false, enumerable: false
  });
})();)JS";

// The answer of one bridge message. The reply object and the context of
// the message are only touched on the UI thread.
class ScriptReply final : public BridgeCall {
 public:
  // Takes its own references, because the signal lends both objects only for the length of the
  // callback while the answer may come much later.
  ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}

  // Runs when the last shared owner lets go. If nobody has answered, a rejection is sent first, so
  // the page's promise does not stay pending for good.
  ~ScriptReply() override {
    if (!answered_.exchange(true)) {
      deliver(false, "The command ended without an answer.");
    }
    // Release on the UI thread, where the reply was made.
    auto* reply = reply_;
    // The pointers are copied into locals because the posted function runs after this object is
    // gone and must not capture it.
    auto* context = context_;
    post_to_ui([reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  // The exchange sets the flag and reads its old value in one atomic step, so when two threads
  // answer at once exactly one sees false and delivers; the other returns without effect.
  void resolve(std::string json) override {
    if (answered_.exchange(true)) return;
    deliver(true, std::move(json));
  }

  void reject(std::string text) override {
    if (answered_.exchange(true)) return;
    deliver(false, std::move(text));
  }

 private:
  // Hands the answer to the UI thread and returns without waiting. Callers must have claimed
  // answered_ first, as nothing here guards against a second delivery.
  void deliver(bool ok, std::string payload) {
    // The posted function gets references of its own, so it stays valid even if this object is
    // destroyed before the UI thread runs it. It gives them back at its end.
    auto* reply = webkit_script_message_reply_ref(reply_);
    auto* context = JSC_CONTEXT(g_object_ref(context_));
    post_to_ui([reply, context, ok, payload = std::move(payload)] {
      JSCValue* answer = jsc_value_new_object(context, nullptr, nullptr);
      JSCValue* member = ok ? jsc_value_new_from_json(context, payload.c_str())
                            : jsc_value_new_string(context, payload.c_str());
      // If no value could be built from the payload, null goes under the same key, so the page
      // still receives an answer.
      if (member == nullptr) member = jsc_value_new_null(context);
      // The key decides the promise's fate: the wrapper script throws when it finds "error" and
      // otherwise returns "ok". A payload of [1,2] with ok set arrives as {"ok":[1,2]}.
      jsc_value_object_set_property(answer, ok ? "ok" : "error", member);
      webkit_script_message_reply_return_value(reply, answer);
      g_object_unref(member);
      g_object_unref(answer);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};

// Gives the property's text, or an empty string when it is absent or not a string. Callers cannot
// tell those cases from a property that really is empty.
std::string string_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::string text;
  if (value != nullptr && jsc_value_is_string(value)) {
    // The characters are a fresh allocation that the caller owns, so they are copied into the
    // string and then freed.
    gchar* chars = jsc_value_to_string(value);
    text = chars;
    g_free(chars);
  }
  if (value != nullptr) g_object_unref(value);
  return text;
}

// GdkPixbuf does not copy the data it is given, so the pixels are duplicated on the heap and
// deleted by the pixbuf's destroy callback. The image itself may then go away first. Rows are
// taken as tightly packed RGBA, 4 bytes a pixel: a width of 32 gives a stride of 128, and the
// pixels must hold height times that many bytes.
GdkPixbuf* pixbuf_from(const RgbaImage& image) {
  auto* copy = new std::vector<std::uint8_t>(image.pixels);
  return gdk_pixbuf_new_from_data(
      copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height, image.width * 4,
      [](guchar*, gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, copy);
}

}  // namespace

// State shared by the callbacks and the public methods. Callbacks hold its raw address, so it must
// not be moved or copied to another place. The window and view pointers are borrowed from GTK and
// cleared in on_destroy, while context and content are references that the WebWindow destructor
// releases.
struct WebWindow::Impl {
  WebWindowOptions options;
  std::string origin;  // "quillfen://localhost"
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool closed = false;

  bool is_own_uri(const char* uri) const {
    if (uri == nullptr) return false;
    std::string_view text(uri);
    return text.size() > origin.size() && text.substr(0, origin.size()) == origin &&
           text[origin.size()] == '/';
  }

  // Answers one request of the custom scheme. A foreign host and a path unknown to the asset
  // source both end as the same 404, so every request is finished with a response.
  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<AssetResponse> found;
    if (self->is_own_uri(uri)) {
      const char* path = webkit_uri_scheme_request_get_path(request);
      found = self->options.assets(path != nullptr && *path ? path : "/");
    }
    const bool missing = !found;
    if (missing) found = AssetResponse{"Not found", "text/plain; charset=utf-8"};

    // Copies the body, so the stream stays readable after the local response is destroyed at the
    // end of this function.
    GBytes* bytes = g_bytes_new(found->body.data(), found->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(found->body.size()));
    webkit_uri_scheme_response_set_content_type(response, found->mime_type.c_str());
    webkit_uri_scheme_response_set_status(response, missing ? 404 : 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", found->mime_type.c_str());
    if (!self->options.content_security_policy.empty()) {
      soup_message_headers_append(headers, "Content-Security-Policy",
                                  self->options.content_security_policy.c_str());
    }
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // Ownership of the headers passes to the response here, which is why they are not released
    // below with the other objects.
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes it
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // Runs for each message the page posts. TRUE tells WebKit that the reply is taken care of, even
  // when it will be sent only later.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Made before any check, so that refusals and real answers go out the same way.
    auto call = std::make_shared<ScriptReply>(reply, jsc_value_get_context(message));
    // Tests the address the view shows at this moment, before anything in the message is read.
    if (!self->is_own_uri(webkit_web_view_get_uri(self->view))) {
      call->reject(std::string(kForeignOriginRefusal));
      return TRUE;
    }
    if (!jsc_value_is_object(message)) {
      call->reject("The invoke bridge expects a command and its arguments.");
      return TRUE;
    }
    std::string command = string_property(message, "cmd");
    std::string args = string_property(message, "args");
    // Missing or non-string arguments become an empty object, so the handler gets JSON text in
    // that case as well.
    if (args.empty()) args = "{}";
    if (!self->options.bridge) {
      call->reject("command " + command + " not found");
      return TRUE;
    }
    // The last reference held here moves to the handler. If the handler drops it unanswered, the
    // ScriptReply destructor rejects the call.
    self->options.bridge(std::move(command), std::move(args), std::move(call));
    return TRUE;
  }

  // Decides on navigations. Returning TRUE means the decision has been made here; FALSE leaves it
  // to WebKit's default.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Must come before the cast below, since a response decision is not a navigation decision.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    // Links and scripts that ask for a new window are refused whatever their address, even one of
    // our own.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    if (self->is_own_uri(webkit_uri_request_get_uri(request))) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  // Returning TRUE stops GTK from destroying the window. FALSE, also the answer when no handler is
  // set, lets the destruction go on and leads to on_destroy.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->options.on_close_request && self->options.on_close_request()) {
      return TRUE;  // kept; the handler has hidden it
    }
    return FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The pointers are cleared before on_closed runs, so WebWindow methods called from that
    // callback already find no window.
    self->window = nullptr;
    self->view = nullptr;
    self->closed = true;
    if (self->options.on_closed) self->options.on_closed();
  }
};

WebWindow::WebWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Disconnecting comes before destroying, so on_destroy does not run and on_closed is not reported
// when the owner itself drops the window. After a close by the user the pointer is already null
// and this part is skipped.
WebWindow::~WebWindow() {
  if (impl_->window != nullptr) {
    g_signal_handlers_disconnect_by_data(impl_->window, impl_.get());
    gtk_widget_destroy(impl_->window);
  }
  if (impl_->content != nullptr) {
    g_signal_handlers_disconnect_by_data(impl_->content, impl_.get());
    g_object_unref(impl_->content);
  }
  if (impl_->context != nullptr) g_object_unref(impl_->context);
}

std::unique_ptr<WebWindow> WebWindow::create(WebWindowOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  // The raw pointer stays valid when impl is moved into the WebWindow below, because moving a
  // unique_ptr does not move the object it owns.
  Impl* self = impl.get();
  const WebWindowOptions& o = self->options;
  self->origin = o.scheme + "://" + o.host;

  if (o.dark_theme) {
    // This is a setting of the whole GTK application, not of this window alone.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  }

  std::string data = (o.data_dir / "webkit").string();
  std::string cache = (o.data_dir / "webkit-cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  self->context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(self->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The Impl goes in as user data with no destroy callback, as its lifetime belongs to the
  // WebWindow.
  webkit_web_context_register_uri_scheme(self->context, o.scheme.c_str(), &Impl::serve, self,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(self->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, o.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, o.scheme.c_str());

  self->content = webkit_user_content_manager_new();
  std::string allow = self->origin + "/*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(self->content, script);
  webkit_user_script_unref(script);
  // Connected before the handler is registered, so that no message can arrive while nobody
  // listens.
  g_signal_connect(self->content, "script-message-with-reply-received::quillfen",
                   G_CALLBACK(&Impl::on_message), self);
  webkit_user_content_manager_register_script_message_handler_with_reply(self->content,
                                                                         kHandlerName, nullptr);

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "javascript-can-access-clipboard", TRUE, "enable-developer-extras", FALSE,
      "enable-write-console-messages-to-stdout", FALSE, nullptr);
  // The context and content manager can be set only while the view is being constructed, so both
  // have to be complete by now.
  self->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", self->context,
                                            "user-content-manager", self->content, "settings",
                                            settings, nullptr));
  g_object_unref(settings);
  g_signal_connect(self->view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), self);

  self->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(self->window), o.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(self->window), o.width, o.height);
  gtk_window_set_position(GTK_WINDOW(self->window), GTK_WIN_POS_CENTER);
  if (o.min_width > 0 || o.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = o.min_width;
    hints.min_height = o.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(self->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (o.icon && o.icon->width > 0) {
    GdkPixbuf* icon = pixbuf_from(*o.icon);
    gtk_window_set_icon(GTK_WINDOW(self->window), icon);
    g_object_unref(icon);
  }
  // The container takes over the new view's floating reference, so the view lives and dies with
  // the window and is not released separately.
  gtk_container_add(GTK_CONTAINER(self->window), GTK_WIDGET(self->view));
  g_signal_connect(self->window, "delete-event", G_CALLBACK(&Impl::on_delete), self);
  g_signal_connect(self->window, "destroy", G_CALLBACK(&Impl::on_destroy), self);

  std::unique_ptr<WebWindow> window(new WebWindow(std::move(impl)));
  // Loading waits until the scheme, script and signals are in place; otherwise the first page
  // could miss the bridge or the policy check.
  window->load_path(window->impl_->options.start_path);
  gtk_widget_show_all(window->impl_->window);
  gtk_window_present(GTK_WINDOW(window->impl_->window));
  return window;
}

void WebWindow::show() {
  if (impl_->window != nullptr) gtk_widget_show(impl_->window);
}

void WebWindow::hide() {
  if (impl_->window != nullptr) gtk_widget_hide(impl_->window);
}

void WebWindow::focus() {
  if (impl_->window != nullptr) gtk_window_present(GTK_WINDOW(impl_->window));
}

bool WebWindow::visible() const {
  return impl_->window != nullptr && gtk_widget_get_visible(impl_->window);
}

// Starts the script and returns at once. No callback is passed, so its result and any error it
// throws are dropped.
void WebWindow::run_script(const std::string& script) {
  if (impl_->view == nullptr) return;
  webkit_web_view_evaluate_javascript(impl_->view, script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void WebWindow::load_path(const std::string& path) {
  if (impl_->view == nullptr) return;
  std::string uri = impl_->origin + (path.empty() || path[0] != '/' ? "/" : "") + path;
  webkit_web_view_load_uri(impl_->view, uri.c_str());
}

std::string WebWindow::uri() const {
  // The address can be null before anything is loaded, and a std::string must not be built from a
  // null pointer.
  const char* uri = impl_->view ? webkit_web_view_get_uri(impl_->view) : nullptr;
  return uri ? uri : "";
}

std::string WebWindow::page_title() const {
  const char* title = impl_->view ? webkit_web_view_get_title(impl_->view) : nullptr;
  return title ? title : "";
}

WebWindow::Geometry WebWindow::geometry() const {
  // The minimum sizes come from the options; width and height stay 0 once the window is gone.
  Geometry g{0, 0, impl_->options.min_width, impl_->options.min_height};
  if (impl_->window != nullptr) {
    gtk_window_get_size(GTK_WINDOW(impl_->window), &g.width, &g.height);
  }
  return g;
}

}  // namespace quillfen::platform
