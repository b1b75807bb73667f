// Windows and their web views: building them, their GTK signals (close, focus, drag and drop),
// navigation policy, the page's messages and the operations other threads ask for.
#include <gdk/gdkx.h>

#include "impl.hpp"
#include "zolva/base/log.hpp"
#include "zolva/shell/dialog.hpp"
#include "zolva/shell/resources.hpp"

namespace zolva::shell {
namespace log = base::log;

// ---- replies -----------------------------------------------------------------------------------

struct Reply::State {
  std::shared_ptr<MainQueue> queue;
  std::string command;
  WebKitScriptMessageReply* reply = nullptr;  // touched on the main thread only
  JSCContext* context = nullptr;
  std::atomic<bool> answered{false};

  // Sends the answer on the main thread; `ok` false rejects with `text`.
  void send(bool ok, std::string text) {
    auto* r = reply;
    auto* ctx = context;
    reply = nullptr;
    context = nullptr;
    queue->post([r, ctx, ok, text = std::move(text)] {
      if (ok) {
        JSCValue* v = jsc_value_new_from_json(ctx, text.c_str());
        if (!v) v = jsc_value_new_null(ctx);
        webkit_script_message_reply_return_value(r, v);
        g_object_unref(v);
      } else {
        webkit_script_message_reply_return_error_message(r, text.c_str());
      }
      webkit_script_message_reply_unref(r);
      g_object_unref(ctx);
    });
    // A queue that has ended drops the answer together with the page it was for; the two
    // references are then left to the process's end rather than released off the main thread.
  }

  ~State() {
    if (!answered.exchange(true) && reply)
      send(false, fmt::format("command `{}` got no answer", command));
  }
};

void Reply::resolve(nlohmann::json value) const {
  if (state_->answered.exchange(true)) return;
  state_->send(true, json_text(value));
}

void Reply::reject(std::string text) const {
  if (state_->answered.exchange(true)) return;
  state_->send(false, std::move(text));
}

bool Reply::answered() const { return state_->answered.load(); }

// ---- page messages -----------------------------------------------------------------------------

namespace {

struct ViewLink {
  Application::Impl* app;
  std::weak_ptr<Window> window;
};

Window* window_of(ViewLink* link, std::shared_ptr<Window>& keep) {
  keep = link->window.lock();
  return keep && !keep->is_closed() ? keep.get() : nullptr;
}

// The shell's own operations a page may ask for.
void shell_operation(Application::Impl& app, const std::shared_ptr<Window>& window,
                     const Invocation& call) {
  const Reply& reply = call.reply;
  if (call.command == "window.close") {
    reply.answer(window->close());
  } else if (call.command == "window.setSize") {
    auto w = arg_number(call, "width");
    auto h = arg_number(call, "height");
    if (!w) return reply.reject(w.error().message());
    if (!h) return reply.reject(h.error().message());
    if (!(*w >= 1 && *w <= 16384 && *h >= 1 && *h <= 16384))
      return reply.reject(invalid_args_text("width", call.command, "a size must be 1 to 16384"));
    reply.answer(window->set_size({static_cast<int>(*w + 0.5), static_cast<int>(*h + 0.5)}));
  } else if (call.command == "window.startDragging") {
    reply.answer(window->start_dragging());
  } else if (call.command == "dialog.open") {
    PickOptions options;
    auto multiple = call.args.find("multiple");
    auto directory = call.args.find("directory");
    auto title = call.args.find("title");
    if (multiple != call.args.end() && multiple->is_boolean()) options.multiple = *multiple;
    if (directory != call.args.end() && directory->is_boolean()) options.directory = *directory;
    if (title != call.args.end() && title->is_string()) options.title = *title;
    bool many = options.multiple;
    pick_paths(*app.self, window, options, [reply, many](auto result) {
      if (!result) return reply.reject(result.error().message());
      if (!*result) return reply.resolve(nullptr);
      const auto& paths = **result;
      if (many) return reply.resolve(paths);
      reply.resolve(paths.empty() ? nlohmann::json(nullptr) : nlohmann::json(paths.front()));
    });
  } else {
    reply.reject(command_not_found_text(call.command));
  }
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* link = static_cast<ViewLink*>(data);
  auto state = std::make_shared<Reply::State>();
  state->queue = link->app->queue;
  state->reply = webkit_script_message_reply_ref(reply);
  state->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  Invocation call{{}, nlohmann::json::object(), {}, Reply(state)};

  std::shared_ptr<Window> keep;
  Window* window = window_of(link, keep);
  if (!window) {
    call.reply.reject("the window is closed");
    return TRUE;
  }
  call.window = window->label();
  char* text = jsc_value_to_json(value, 0);
  nlohmann::json message = nlohmann::json::parse(text ? text : "null", nullptr, false);
  g_free(text);
  if (!message.is_object() || !message["name"].is_string() || !message["kind"].is_string()) {
    call.reply.reject("malformed bridge message");
    return TRUE;
  }
  state->command = call.command = message["name"].get<std::string>();
  if (message["args"].is_object()) call.args = std::move(message["args"]);

  if (message["kind"] == "shell") {
    if (!link->app->shell_allowed(call.window)) {
      call.reply.reject(fmt::format("window `{}` is not allowed to call `{}`", call.window,
                                    call.command));
      return TRUE;
    }
    shell_operation(*link->app, keep, call);
    return TRUE;
  }
  bool taken = false;
  if (link->app->command_handler) {
    try {
      taken = link->app->command_handler(call);
    } catch (const std::exception& e) {
      call.reply.reject(fmt::format("command `{}` failed: {}", call.command, e.what()));
      return TRUE;
    }
  }
  if (!taken) call.reply.reject(command_not_found_text(call.command));
  return TRUE;
}

// Only our own pages are ever shown: everything else, links and redirects included, is refused
// (the program opens external addresses through the opener).
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && is_own_page(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    log::info(kLogTarget, "refused navigation to {}", uri ? uri : "(none)");
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// ---- window signals ----------------------------------------------------------------------------

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* link = static_cast<ViewLink*>(data);
  std::shared_ptr<Window> keep;
  if (Window* w = window_of(link, keep)) {
    WindowEvent event{WindowEventKind::close_requested, {}, {}};
    link->app->dispatch_window_event(*w, event);
    if (!event.prevented) (void)w->destroy();
  }
  return TRUE;  // we destroy it ourselves when nobody objects
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* link = static_cast<ViewLink*>(data);
  std::shared_ptr<Window> keep;
  if (Window* w = window_of(link, keep)) {
    WindowEvent event{WindowEventKind::focus_lost, {}, {}};
    link->app->dispatch_window_event(*w, event);
  }
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* link = static_cast<ViewLink*>(data);
  auto w = link->window.lock();
  if (!w || w->impl().closed.exchange(true)) return;
  {
    std::lock_guard lock(link->app->tables);
    auto it = link->app->windows.find(w->label());
    if (it != link->app->windows.end() && it->second == w) link->app->windows.erase(it);
  }
  WindowEvent event{WindowEventKind::destroyed, {}, {}};
  link->app->dispatch_window_event(*w, event);
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* link = static_cast<ViewLink*>(data);
  if (auto w = link->window.lock()) w->impl().last_press_time = event->time;
  return FALSE;
}

// ---- drag and drop -----------------------------------------------------------------------------

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

void drag_event(ViewLink* link, Window& w, WindowEventKind kind, Position pos,
                std::vector<std::string> paths) {
  WindowEvent event{kind, pos, std::move(paths)};
  if (link->app->shell_allowed(w.label())) {
    nlohmann::json e;
    switch (kind) {
      case WindowEventKind::drag_enter: e = {{"type", "enter"}, {"x", pos.x}, {"y", pos.y}}; break;
      case WindowEventKind::drag_over: e = {{"type", "over"}, {"x", pos.x}, {"y", pos.y}}; break;
      case WindowEventKind::drag_leave: e = {{"type", "leave"}}; break;
      default: e = {{"type", "drop"}, {"x", pos.x}, {"y", pos.y}, {"paths", event.paths}}; break;
    }
    call_page(w.impl().view, "if (window.__zolva) window.__zolva.__dragDrop(JSON.parse(e));",
              {{"e", json_text(e)}});
  }
  link->app->dispatch_window_event(w, event);
}

Position physical(Window& w, int x, int y) {
  int scale = gtk_widget_get_scale_factor(w.impl().window);
  return {x * scale, y * scale};
}

void finish_drop(ViewLink* link, Window& w, GdkDragContext* ctx, guint time) {
  auto& impl = w.impl();
  impl.drop_pending = false;
  impl.drag_inside = false;
  auto paths = impl.drag_paths.value_or(std::vector<std::string>{});
  impl.drag_paths.reset();
  gtk_drag_finish(ctx, !paths.empty(), FALSE, time);
  drag_event(link, w, WindowEventKind::drag_drop, impl.drop_position, std::move(paths));
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time,
                        gpointer data) {
  auto* link = static_cast<ViewLink*>(data);
  std::shared_ptr<Window> keep;
  Window* w = window_of(link, keep);
  if (!w) return FALSE;
  auto& impl = w->impl();
  if (impl.pending_leave) {  // a leave followed by motion again is no leave at all
    g_source_remove(impl.pending_leave);
    impl.pending_leave = 0;
  }
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  bool entering = !impl.drag_inside;
  impl.drag_inside = true;
  if (entering) {
    impl.drag_paths.reset();
    gtk_drag_get_data(widget, ctx, uri_list_atom(), time);
  }
  drag_event(link, *w, entering ? WindowEventKind::drag_enter : WindowEventKind::drag_over,
             physical(*w, x, y), {});
  return TRUE;
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto* link = static_cast<ViewLink*>(data);
  std::shared_ptr<Window> keep;
  Window* w = window_of(link, keep);
  if (!w || !w->impl().drag_inside || w->impl().pending_leave) return;
  // GTK leaves right before it drops: report the leave only if no drop follows at once.
  w->impl().pending_leave = g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* l = static_cast<ViewLink*>(p);
        std::shared_ptr<Window> k;
        if (Window* win = window_of(l, k)) {
          win->impl().pending_leave = 0;
          if (!win->impl().drop_pending) {
            win->impl().drag_inside = false;
            win->impl().drag_paths.reset();
            drag_event(l, *win, WindowEventKind::drag_leave, {}, {});
          }
        }
        return G_SOURCE_REMOVE;
      },
      link, nullptr);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time,
                      gpointer data) {
  auto* link = static_cast<ViewLink*>(data);
  std::shared_ptr<Window> keep;
  Window* w = window_of(link, keep);
  if (!w) return FALSE;
  auto& impl = w->impl();
  if (impl.pending_leave) {
    g_source_remove(impl.pending_leave);
    impl.pending_leave = 0;
  }
  impl.drop_pending = true;
  impl.drop_position = physical(*w, x, y);
  if (impl.drag_paths) {
    finish_drop(link, *w, ctx, time);
  } else {
    gtk_drag_get_data(widget, ctx, uri_list_atom(), time);
  }
  return TRUE;
}

void on_drag_data(GtkWidget* widget, GdkDragContext* ctx, gint, gint, GtkSelectionData* data,
                  guint, guint time, gpointer user) {
  // The page gets nothing from WebKit's own handling: we answer every drag ourselves.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  auto* link = static_cast<ViewLink*>(user);
  std::shared_ptr<Window> keep;
  Window* w = window_of(link, keep);
  if (!w) return;
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u) {
      if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.emplace_back(file);
        g_free(file);
      }
    }
    g_strfreev(uris);
  }
  w->impl().drag_paths = std::move(paths);
  if (w->impl().drop_pending) finish_drop(link, *w, ctx, time);
}

}  // namespace

// ---- building ----------------------------------------------------------------------------------

Window::Window(Application& app, std::string label)
    : app_(app), label_(std::move(label)), impl_(std::make_unique<Impl>()) {}

Window::~Window() = default;

bool Window::is_closed() const { return impl_->closed.load(); }
GtkWidget* Window::gtk_window() const { return impl_->window; }
WebKitWebView* Window::web_view() const { return impl_->view; }

Result<std::shared_ptr<Window>> Application::Impl::build_window(WindowOptions o) {
  if (o.label.empty()) return base::fail("a window needs a label");
  std::string url = page_url(o.url);
  if (url.empty()) return base::fail("`{}` is not a page of ours", o.url);
  {
    std::lock_guard lock(tables);
    if (windows.count(o.label)) return base::fail("a window labelled `{}` already exists", o.label);
  }
  auto w = std::make_shared<Window>(*self, o.label);
  auto& wi = w->impl();
  auto* link = new ViewLink{this, w};

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  wi.window = win;
  g_object_set_data_full(G_OBJECT(win), "zolva-link", link,
                         [](gpointer p) { delete static_cast<ViewLink*>(p); });
  gtk_window_set_title(GTK_WINDOW(win), o.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(win), o.decorations);
  gtk_window_set_resizable(GTK_WINDOW(win), o.resizable);
  gtk_window_set_default_size(GTK_WINDOW(win), o.size.width, o.size.height);
  wi.resizable = o.resizable;
  if (o.min_size && o.resizable) {
    GdkGeometry geometry{};
    geometry.min_width = o.min_size->width;
    geometry.min_height = o.min_size->height;
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (o.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(win);
    // Without an RGBA visual (no compositing X server) the default one serves.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, rgba);
    gtk_widget_set_app_paintable(win, TRUE);
  }
  gtk_window_set_keep_above(GTK_WINDOW(win), o.always_on_top);
  if (o.all_workspaces) gtk_window_stick(GTK_WINDOW(win));
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), o.skip_taskbar);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(win), o.skip_taskbar);
  if (!o.decorations && o.skip_taskbar)
    gtk_window_set_type_hint(GTK_WINDOW(win), GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_set_focus_on_map(GTK_WINDOW(win), o.focused);
  wi.focus_on_show = o.focused;
  if (o.center) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(
      kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "zolva", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::zolva", G_CALLBACK(on_message), link);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm,
      "is-controlled-by-automation", config.automation ? TRUE : FALSE, nullptr));
  g_object_unref(ucm);
  wi.view = view;
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, config.automation);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  if (g_getenv("ZOLVA_SHELL_PAGE_CONSOLE"))
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  if (o.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  if (!o.resizable) gtk_widget_set_size_request(GTK_WIDGET(view), o.size.width, o.size.height);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), link);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), link);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), link);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), link);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), link);
  // The driver closes its views at the end of a session.
  g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), win);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), link);
  g_signal_connect(win, "focus-out-event", G_CALLBACK(on_focus_out), link);
  g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), link);

  {
    std::lock_guard lock(tables);
    windows.emplace(o.label, w);
  }
  webkit_web_view_load_uri(view, url.c_str());
  gtk_widget_show(GTK_WIDGET(view));
  gtk_widget_realize(win);
  if (o.visible) {
    gtk_widget_show(win);
    if (o.focused) gtk_widget_grab_focus(GTK_WIDGET(view));
  }
  return w;
}

// ---- operations --------------------------------------------------------------------------------

namespace {
template <class F>
auto on_window(Application& app, Window& w, F&& fn) {
  return app.call([&w, f = std::forward<F>(fn)]() mutable {
    using R = decltype(f(w.impl()));
    if (w.is_closed()) return R(base::fail("window `{}` is closed", w.label()));
    return f(w.impl());
  });
}
}  // namespace

Result<void> Window::show() {
  return on_window(app_, *this, [](Impl& i) -> Result<void> {
    gtk_widget_show(i.window);
    return {};
  });
}

Result<void> Window::hide() {
  return on_window(app_, *this, [](Impl& i) -> Result<void> {
    gtk_widget_hide(i.window);
    return {};
  });
}

Result<void> Window::focus() {
  return on_window(app_, *this, [](Impl& i) -> Result<void> {
    gtk_widget_show(i.window);
    guint32 time = GDK_CURRENT_TIME;
    if (GdkWindow* gw = gtk_widget_get_window(i.window)) time = gdk_x11_get_server_time(gw);
    gtk_window_present_with_time(GTK_WINDOW(i.window), time);
    gtk_widget_grab_focus(GTK_WIDGET(i.view));
    return {};
  });
}

Result<void> Window::center() {
  return on_window(app_, *this, [](Impl& i) -> Result<void> {
    GdkDisplay* display = gtk_widget_get_display(i.window);
    GdkWindow* gw = gtk_widget_get_window(i.window);
    GdkMonitor* monitor = gw && gtk_widget_get_mapped(i.window)
                              ? gdk_display_get_monitor_at_window(display, gw)
                              : gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return base::fail("no monitor for the window");
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(i.window), &w, &h);
    if (gw && gtk_widget_get_mapped(i.window)) {  // the size the X server has, resizes included
      GdkRectangle frame;
      gdk_window_get_frame_extents(gw, &frame);
      w = frame.width;
      h = frame.height;
    }
    gtk_window_move(GTK_WINDOW(i.window), area.x + (area.width - w) / 2,
                    area.y + (area.height - h) / 2);
    return {};
  });
}

Result<bool> Window::is_visible() {
  return on_window(app_, *this,
                   [](Impl& i) -> Result<bool> { return gtk_widget_get_visible(i.window) != 0; });
}

Result<void> Window::set_position(Position p) {
  return on_window(app_, *this, [p](Impl& i) -> Result<void> {
    int scale = gtk_widget_get_scale_factor(i.window);
    gtk_window_move(GTK_WINDOW(i.window), p.x / scale, p.y / scale);
    return {};
  });
}

Result<Position> Window::position() {
  return on_window(app_, *this, [](Impl& i) -> Result<Position> {
    int scale = gtk_widget_get_scale_factor(i.window);
    GdkWindow* gw = gtk_widget_get_window(i.window);
    int x = 0, y = 0;
    if (gw && gtk_widget_get_mapped(i.window)) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gw, &frame);
      x = frame.x;
      y = frame.y;
    } else {
      gtk_window_get_position(GTK_WINDOW(i.window), &x, &y);
    }
    return Position{x * scale, y * scale};
  });
}

Result<Size> Window::outer_size() {
  return on_window(app_, *this, [](Impl& i) -> Result<Size> {
    int scale = gtk_widget_get_scale_factor(i.window);
    GdkWindow* gw = gtk_widget_get_window(i.window);
    if (gw && gtk_widget_get_mapped(i.window)) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gw, &frame);
      return Size{frame.width * scale, frame.height * scale};
    }
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(i.window), &w, &h);
    return Size{w * scale, h * scale};
  });
}

Result<Size> Window::inner_size() {
  return on_window(app_, *this, [](Impl& i) -> Result<Size> {
    int scale = gtk_widget_get_scale_factor(i.window);
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(i.window), &w, &h);
    return Size{w * scale, h * scale};
  });
}

Result<void> Window::set_size(Size s) {
  if (s.width < 1 || s.height < 1) return base::fail("a window size must be positive");
  return on_window(app_, *this, [s](Impl& i) -> Result<void> {
    if (!i.resizable) gtk_widget_set_size_request(GTK_WIDGET(i.view), s.width, s.height);
    gtk_window_resize(GTK_WINDOW(i.window), s.width, s.height);
    return {};
  });
}

Result<int> Window::scale_factor() {
  return on_window(app_, *this,
                   [](Impl& i) -> Result<int> { return gtk_widget_get_scale_factor(i.window); });
}

Result<void> Window::close() {
  std::shared_ptr<Window> self = shared_from_this();
  // Later on the main thread, as a window manager's request would come: the caller may be a
  // page message of this very window.
  app_.post([self] {
    if (self->is_closed()) return;
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(self->impl().window)));
    event->any.send_event = TRUE;
    gtk_main_do_event(event);
    gdk_event_free(event);
  });
  if (is_closed()) return base::fail("window `{}` is closed", label_);
  return {};
}

Result<void> Window::destroy() {
  return on_window(app_, *this, [](Impl& i) -> Result<void> {
    gtk_widget_destroy(i.window);
    return {};
  });
}

Result<void> Window::start_dragging() {
  return on_window(app_, *this, [](Impl& i) -> Result<void> {
    GdkWindow* gw = gtk_widget_get_window(i.window);
    if (!gw || !gtk_widget_get_mapped(i.window)) return base::fail("the window is not shown");
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(i.window));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return base::fail("no pointer to drag with");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    guint32 time = i.last_press_time ? i.last_press_time : gtk_get_current_event_time();
    gtk_window_begin_move_drag(GTK_WINDOW(i.window), 1, x, y, time);
    return {};
  });
}

Result<unsigned long> Window::x11_id() {
  return on_window(app_, *this, [](Impl& i) -> Result<unsigned long> {
    GdkWindow* gw = gtk_widget_get_window(i.window);
    if (!gw || !GDK_IS_X11_WINDOW(gw)) return base::fail("the window has no X11 window");
    return static_cast<unsigned long>(gdk_x11_window_get_xid(gw));
  });
}

}  // namespace zolva::shell
