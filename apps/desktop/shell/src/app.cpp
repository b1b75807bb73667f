// The application: GTK start-up, the main loop, posting work to it, the web context with our page
// scheme, the window table and the native → page events.
#include <gio/gio.h>
#include <libnotify/notify.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include "impl.hpp"
#include "zolva/base/log.hpp"
#include "zolva/shell/resources.hpp"
#include "zolva/shell/updater.hpp"

namespace zolva::shell {
namespace log = base::log;

// ---- main-thread queue -------------------------------------------------------------------------

void MainQueue::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    if (!ended_) {
      queue_.push_back(std::move(fn));
      if (scheduled_) return;
      scheduled_ = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain,
                      new std::shared_ptr<MainQueue>(shared_from_this()),
                      [](gpointer p) { delete static_cast<std::shared_ptr<MainQueue>*>(p); });
      return;
    }
  }
  // Ended: `fn` is destroyed here, outside the lock, which tells any waiter.
}

gboolean MainQueue::drain(gpointer data) {
  auto& self = *static_cast<std::shared_ptr<MainQueue>*>(data);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(self->mutex_);
    batch.swap(self->queue_);
    self->scheduled_ = false;
  }
  for (auto& fn : batch) {
    if (self->ended()) break;
    fn();
  }
  return G_SOURCE_REMOVE;
}

void MainQueue::end() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    dropped.swap(queue_);
  }
}

bool MainQueue::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

// ---- page serving ------------------------------------------------------------------------------

namespace {

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Application::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GError* error = nullptr;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, &error);
  auto not_found = [&](const char* why) {
    GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s: %s", why, uri);
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
  };
  if (!parsed) {
    g_clear_error(&error);
    not_found("malformed address");
    return;
  }
  std::string host = g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
  std::string path = g_uri_get_path(parsed) ? g_uri_get_path(parsed) : "";
  g_uri_unref(parsed);
  if (host != kHost) {
    not_found("unknown host");
    return;
  }
  char* unescaped = g_uri_unescape_string(path.c_str(), nullptr);
  path = unescaped ? unescaped : "";
  g_free(unescaped);
  if (path.empty() || path == "/") path = "/index.html";
  if (path.back() == '/') path += "index.html";
  // A resource path is looked up exactly; "..", empty segments and NUL never name a file of ours.
  if (path.find("/../") != std::string::npos || path.find("//") != std::string::npos ||
      path.find('\0') != std::string::npos || path.ends_with("/..")) {
    not_found("bad path");
    return;
  }
  std::string resource = impl->config.resource_prefix + path;
  GBytes* bytes = g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
  if (!bytes) {
    g_clear_error(&error);
    log::debug(kLogTarget, "no page resource {}", resource);
    not_found("no such page");
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  std::string mime(mime_type_for(path));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Script loading reads the type given above, style sheets the header: both say the same.
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy",
                              impl->config.content_security_policy.c_str());
  // Only our own pages exist in this web context; the module and style loads ask for CORS.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// WebKitWebDriver asks for a view of its own for each session and window it opens.
GtkWidget* automation_view(WebKitAutomationSession*, gpointer data) {
  auto* impl = static_cast<Application::Impl*>(data);
  // Hand over our windows first, so that a driver session sees the real ones; then new windows.
  {
    std::lock_guard lock(impl->tables);
    for (auto& [label, w] : impl->windows) {
      if (!w->is_closed() && webkit_web_view_is_controlled_by_automation(w->web_view()) &&
          !g_object_get_data(G_OBJECT(w->web_view()), "zolva-automation-taken")) {
        g_object_set_data(G_OBJECT(w->web_view()), "zolva-automation-taken", GINT_TO_POINTER(1));
        return GTK_WIDGET(w->web_view());
      }
    }
  }
  WindowOptions options;
  options.label = "automation-" + std::to_string(++impl->automation_views);
  options.url = "index.html";
  options.title = impl->config.product_name;
  auto w = impl->build_window(std::move(options));
  if (!w) return nullptr;
  g_object_set_data(G_OBJECT((*w)->web_view()), "zolva-automation-taken", GINT_TO_POINTER(1));
  return GTK_WIDGET((*w)->web_view());
}

void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = static_cast<Application::Impl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl->config.product_name.c_str());
  auto v = Version::parse(impl->config.version);
  if (v) webkit_application_info_set_version(info, v->major, v->minor, v->patch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), impl);
}

}  // namespace

// ---- the application ---------------------------------------------------------------------------

bool Application::Impl::shell_allowed(std::string_view label) const {
  for (const auto& p : config.shell_labels)
    if (label_matches(p, label)) return true;
  return false;
}

void Application::Impl::dispatch_window_event(Window& window, WindowEvent& event) {
  if (window_handler) window_handler(window, event);
}

Application::Application(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->self = this;
}

Result<std::unique_ptr<Application>> Application::create(AppConfig config) {
  (void)current_program();  // resolve before an update can replace the file
  if (config.content_security_policy.empty())
    config.content_security_policy = default_content_security_policy();
  // Keep-above, sticky and placement need X11: under Wayland this is XWayland.
  gdk_set_allowed_backends("x11");
  g_set_prgname(config.app_id.c_str());
  g_set_application_name(config.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return base::fail("cannot open the X11 display");

  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  impl->main_thread = std::this_thread::get_id();
  notify_init(impl->config.product_name.c_str());

  impl->context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(impl->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  std::string scheme(kScheme);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(impl->context, scheme.c_str(), serve_page, impl.get(),
                                         nullptr);
  if (impl->config.automation) {
    webkit_web_context_set_automation_allowed(impl->context, TRUE);
    g_signal_connect(impl->context, "automation-started", G_CALLBACK(automation_started),
                     impl.get());
  }
  return std::unique_ptr<Application>(new Application(std::move(impl)));
}

Application::~Application() {
  impl_->queue->end();
  // The handlers belong to the program, whose state may already be gone: windows destroyed
  // from here on report to nobody.
  impl_->window_handler = nullptr;
  impl_->command_handler = nullptr;
  impl_->second_launch = nullptr;
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows;
  std::map<std::string, std::shared_ptr<Tray>, std::less<>> trays;
  {
    std::lock_guard lock(impl_->tables);
    windows.swap(impl_->windows);
    trays.swap(impl_->trays);
  }
  for (auto& [label, w] : windows) (void)w->destroy();
  trays.clear();
  if (impl_->bus) {
    if (impl_->instance_registration)
      g_dbus_connection_unregister_object(impl_->bus, impl_->instance_registration);
    g_object_unref(impl_->bus);
  }
  if (impl_->context) g_object_unref(impl_->context);
  if (impl_->loop) g_main_loop_unref(impl_->loop);
  notify_uninit();
}

const AppConfig& Application::config() const { return impl_->config; }

bool Application::is_main_thread() const {
  return std::this_thread::get_id() == impl_->main_thread;
}

void Application::post(std::function<void()> fn) { impl_->queue->post(std::move(fn)); }
void Application::post_internal(std::function<void()> fn) { impl_->queue->post(std::move(fn)); }

Result<int> Application::run(std::function<Result<void>()> on_started) {
  if (!is_main_thread()) return base::fail("the main loop must run on the main thread");
  impl_->loop = g_main_loop_new(nullptr, FALSE);
  std::optional<base::Error> setup_error;
  struct Start {
    Application* app;
    std::function<Result<void>()>* fn;
    std::optional<base::Error>* error;
  } start{this, &on_started, &setup_error};
  // Ahead of everything the loop would handle first (posted work, page messages).
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer p) -> gboolean {
        auto* s = static_cast<Start*>(p);
        if (*s->fn) {
          auto r = (*s->fn)();
          if (!r) {
            *s->error = std::move(r.error());
            g_main_loop_quit(s->app->impl_->loop);
          }
        }
        return G_SOURCE_REMOVE;
      },
      &start, nullptr);
  g_main_loop_run(impl_->loop);
  impl_->queue->end();
  if (setup_error) return base::fail(std::move(*setup_error));
  return impl_->exit_status.load();
}

void Application::exit(int status) {
  impl_->exit_status = status;
  // Through the queue, so that it also ends a loop that has not started yet.
  post_internal([this] {
    if (impl_->loop) g_main_loop_quit(impl_->loop);
  });
}

// ---- windows -----------------------------------------------------------------------------------

Result<std::shared_ptr<Window>> Application::create_window(WindowOptions options) {
  return call([this, o = std::move(options)]() mutable { return impl_->build_window(std::move(o)); });
}

std::shared_ptr<Window> Application::window(std::string_view label) const {
  std::lock_guard lock(impl_->tables);
  auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> Application::windows() const {
  std::lock_guard lock(impl_->tables);
  std::vector<std::shared_ptr<Window>> out;
  for (auto& [label, w] : impl_->windows) out.push_back(w);
  return out;
}

void Application::set_window_event_handler(WindowEventHandler handler) {
  (void)call([this, h = std::move(handler)]() mutable { impl_->window_handler = std::move(h); });
}

void Application::set_command_handler(CommandHandler handler) {
  (void)call([this, h = std::move(handler)]() mutable { impl_->command_handler = std::move(h); });
}

// ---- events ------------------------------------------------------------------------------------

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void call_page(WebKitWebView* view, const char* body,
               std::initializer_list<std::pair<const char*, std::string>> args) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  for (const auto& [name, value] : args)
    g_variant_builder_add(&builder, "{sv}", name, g_variant_new_string(value.c_str()));
  webkit_web_view_call_async_javascript_function(view, body, -1, g_variant_builder_end(&builder),
                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
}

Result<void> Window::emit(std::string_view event, const nlohmann::json& payload) {
  std::string e(event);
  std::string p = json_text(payload);
  return app_.call([this, e = std::move(e), p = std::move(p)]() -> Result<void> {
    if (impl_->closed) return base::fail("window `{}` is closed", label_);
    call_page(impl_->view, "if (window.__zolva) window.__zolva.__emit(e, JSON.parse(p));",
              {{"e", e}, {"p", p}});
    return {};
  });
}

Result<void> Application::emit(std::string_view event, const nlohmann::json& payload) {
  std::string e(event);
  std::string p = json_text(payload);
  return call([this, e = std::move(e), p = std::move(p)] {
    for (auto& w : windows()) {
      if (w->is_closed()) continue;
      call_page(w->web_view(), "if (window.__zolva) window.__zolva.__emit(e, JSON.parse(p));",
                {{"e", e}, {"p", p}});
    }
  });
}

Result<void> Application::emit_to(std::string_view label, std::string_view event,
                                  const nlohmann::json& payload) {
  auto w = window(label);
  if (!w) return base::fail("no window labelled `{}`", label);
  return w->emit(event, payload);
}

// ---- notifications and folders -----------------------------------------------------------------

Result<void> Application::notify(std::string_view title, std::string_view body) {
  std::string t(title), b(body);
  return call([t = std::move(t), b = std::move(b)]() -> Result<void> {
    NotifyNotification* n = notify_notification_new(t.c_str(), b.c_str(), nullptr);
    GError* error = nullptr;
    gboolean shown = notify_notification_show(n, &error);
    g_object_unref(n);
    if (!shown) {
      std::string why = error ? error->message : "no notification service";
      g_clear_error(&error);
      return base::fail("could not show the notification: {}", why);
    }
    return {};
  });
}

std::filesystem::path Application::data_dir() const {
  return std::filesystem::path(g_get_user_data_dir()) / impl_->config.app_id;
}

}  // namespace zolva::shell
