#include "platform/gtk/gtk_window.hpp"

#include "platform/fail_fast.hpp"
#include "platform/gtk/gtk_app_impl.hpp"
#include "platform/gtk/guarded.hpp"
#include "platform/gtk/monitors.hpp"
#include "platform/gtk/web_channel.hpp"

#include <cmath>

namespace velmara::gtk {

namespace {

Error closed_error() {
    return make_error("window closed");
}

int to_logical(double value, Units units, double scale) {
    return static_cast<int>(std::lround(units == Units::physical ? value / scale : value));
}

std::int32_t to_physical(int value, double scale) {
    return static_cast<std::int32_t>(std::lround(value * scale));
}

std::uint32_t to_physical_size(int value, double scale) {
    return value <= 0 ? 0u : static_cast<std::uint32_t>(std::lround(value * scale));
}

bool is_cancellation(const GError* error) {
    return g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
           g_error_matches(error, WEBKIT_POLICY_ERROR,
                           WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
           g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
}

} // namespace

GtkAppWindow::GtkAppWindow(GtkApp& app, std::string label, WindowKind kind, WindowHandlers handlers)
    : m_app(&app), m_queue(app.queue()), m_label(std::move(label)), m_kind(kind),
      m_handlers(std::move(handlers)) {}

GtkAppWindow::~GtkAppWindow() {
    // The application destroys every native window before it goes, so a handle that ends here has
    // none left; dropping references is all that may remain. Off the main thread the handles give
    // theirs back on the main loop.
    if ((m_window || m_view) && is_main_thread())
        detach();
}

void GtkAppWindow::require_main(const char* operation) const {
    if (!is_main_thread())
        fail_fast(std::string("Window::") + operation + " called off the main thread for window " + m_label);
}

double GtkAppWindow::scale() const {
    return m_window ? static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(m_window.get()))) : 1.0;
}

void GtkAppWindow::attach(GtkWindow* window, WebKitWebView* view, bool maximize_requested) {
    m_window = GObjectPtr<GtkWindow>::ref(window);
    m_view = GObjectPtr<WebKitWebView>::ref(view);
    m_maximize_requested = maximize_requested;

    g_signal_connect(window, "delete-event", G_CALLBACK(&GtkAppWindow::on_delete_event), this);
    g_signal_connect(window, "destroy", G_CALLBACK(&GtkAppWindow::on_destroy), this);
    g_signal_connect(window, "configure-event", G_CALLBACK(&GtkAppWindow::on_configure_event), this);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(&GtkAppWindow::on_focus_in), this);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(&GtkAppWindow::on_focus_out), this);
    g_signal_connect(window, "notify::scale-factor", G_CALLBACK(&GtkAppWindow::on_scale_factor), this);
    g_signal_connect(view, "size-allocate", G_CALLBACK(&GtkAppWindow::on_size_allocate), this);
    g_signal_connect(view, "notify::title", G_CALLBACK(&GtkAppWindow::on_title_changed), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(&GtkAppWindow::on_load_changed), this);
    g_signal_connect(view, "load-failed", G_CALLBACK(&GtkAppWindow::on_load_failed), this);
    if (m_handlers.on_navigation)
        g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkAppWindow::on_decide_policy), this);
    // A popup's view may have committed its first document before it is attached.
    if (const char* uri = webkit_web_view_get_uri(view); uri && !webkit_web_view_is_loading(view))
        m_committed_url = uri;
    if (m_handlers.on_new_window)
        g_signal_connect(view, "create", G_CALLBACK(&GtkAppWindow::on_create), this);
    // A page may close only a window that script opened; a shell window's page cannot.
    if (m_kind == WindowKind::popup)
        g_signal_connect(view, "close", G_CALLBACK(&GtkAppWindow::on_view_close), this);
    // A page may have written its popup's document, title and all, before WebKit asked for the
    // popup to be shown.
    if (const char* title = webkit_web_view_get_title(view); title && *title)
        on_title_changed(G_OBJECT(view), nullptr, this);
}

void GtkAppWindow::detach() {
    if (m_view) {
        g_signal_handlers_disconnect_by_data(m_view.get(), this);
        m_view.reset();
    }
    if (m_window) {
        g_signal_handlers_disconnect_by_data(m_window.get(), this);
        m_window.reset();
    }
}

void GtkAppWindow::discard() {
    m_closed = true;
    // Kept until it is destroyed: detaching gives up the handle's reference.
    auto window = m_window;
    detach();
    if (window)
        gtk_widget_destroy(GTK_WIDGET(window.get()));
}

// ---------------------------------------------------------------------------------------------
// Events

void GtkAppWindow::emit(const WindowEvent& event) {
    // A handler may attach another handler or close the window; it works on a copy.
    auto handlers = m_event_handlers;
    for (auto& handler : handlers)
        guarded("a window event handler", [&] { handler(*this, event); });
}

void GtkAppWindow::on_event(WindowEventHandler handler) {
    require_main("on_event");
    m_event_handlers.push_back(std::move(handler));
}

gboolean GtkAppWindow::on_delete_event(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkAppWindow*>(self)->emit(WindowEvent{WindowEventKind::close_requested});
    // The close is never vetoed: GTK goes on to destroy the window.
    return FALSE;
}

void GtkAppWindow::on_destroy(GtkWidget*, gpointer self) {
    // Unregistering may drop the last handle; this one keeps the object until the call is done.
    auto keep = static_cast<GtkAppWindow*>(self)->shared_from_this();
    keep->handle_destroy();
}

void GtkAppWindow::handle_destroy() {
    if (m_closed.exchange(true))
        return;
    if (m_view) {
        const char* uri = webkit_web_view_get_uri(m_view.get());
        m_last_url = uri ? uri : "";
    }
    if (m_window) {
        const char* title = gtk_window_get_title(m_window.get());
        m_last_title = title ? title : "";
    }
    // Handlers see the event while the window is still registered.
    emit(WindowEvent{WindowEventKind::destroyed});
    detach();
    if (m_app)
        m_app->window_destroyed(*this);
    m_app = nullptr;
}

gboolean GtkAppWindow::on_configure_event(GtkWidget*, GdkEventConfigure*, gpointer self) {
    static_cast<GtkAppWindow*>(self)->handle_configure();
    return FALSE;
}

void GtkAppWindow::handle_configure() {
    auto position = outer_position();
    if (!position || (m_last_position && *m_last_position == *position))
        return;
    m_last_position = *position;
    WindowEvent event{WindowEventKind::moved};
    event.position = *position;
    emit(event);
}

void GtkAppWindow::on_size_allocate(GtkWidget*, GdkRectangle* allocation, gpointer self) {
    static_cast<GtkAppWindow*>(self)->handle_size_allocate(allocation->width, allocation->height);
}

void GtkAppWindow::handle_size_allocate(int width, int height) {
    double factor = scale();
    PhysicalSize size{to_physical_size(width, factor), to_physical_size(height, factor)};
    if (m_last_size && *m_last_size == size)
        return;
    m_last_size = size;
    WindowEvent event{WindowEventKind::resized};
    event.size = size;
    emit(event);
}

gboolean GtkAppWindow::on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self) {
    static_cast<GtkAppWindow*>(self)->emit(WindowEvent{WindowEventKind::focus_gained});
    return FALSE;
}

gboolean GtkAppWindow::on_focus_out(GtkWidget*, GdkEventFocus*, gpointer self) {
    static_cast<GtkAppWindow*>(self)->emit(WindowEvent{WindowEventKind::focus_lost});
    return FALSE;
}

void GtkAppWindow::on_scale_factor(GObject*, GParamSpec*, gpointer self) {
    static_cast<GtkAppWindow*>(self)->emit(WindowEvent{WindowEventKind::scale_factor_changed});
}

void GtkAppWindow::on_title_changed(GObject*, GParamSpec*, gpointer self) {
    auto* window = static_cast<GtkAppWindow*>(self);
    if (!window->m_handlers.on_document_title || !window->m_view)
        return;
    const char* title = webkit_web_view_get_title(window->m_view.get());
    std::string text = title ? title : "";
    guarded("a document title handler", [&] { window->m_handlers.on_document_title(*window, text); });
}

void GtkAppWindow::on_view_close(WebKitWebView*, gpointer self) {
    auto* window = static_cast<GtkAppWindow*>(self);
    if (window->m_window)
        gtk_widget_destroy(GTK_WIDGET(window->m_window.get()));
}

// ---------------------------------------------------------------------------------------------
// Navigation guard
//
// WebKitGTK asks the same decide-policy question for a navigation of the main frame and of any
// iframe, without saying which. The guard must see the main frame's navigations only. The
// application's navigation filter refuses every main-frame document outside the app before WebKit
// requests it, and WebKit reports that as a failed load, which is where the guard hears of it.
// Without the filter the guard decides when WebKit can tell: at the response, which names the main
// frame's main resource, or at the failure (only the main frame's loads fail through load-failed);
// the refused address has then already been requested. A navigation to a scheme WebKit cannot
// load never gets that far, so it is decided at once. Either way WebKit has already stopped the
// page's own requests in flight, as it does when a main-frame navigation begins.

bool GtkAppWindow::allows_navigation(const std::string& url, bool user_gesture) {
    return guarded("a navigation handler", [&] {
        return m_handlers.on_navigation(NavigationRequest{url, user_gesture});
    });
}

void GtkAppWindow::note_navigation_action(WebKitNavigationAction* action, const std::string& url) {
    constexpr std::size_t kept_actions = 32;
    m_recent_actions.emplace_back(url, webkit_navigation_action_is_user_gesture(action) != FALSE);
    if (m_recent_actions.size() > kept_actions)
        m_recent_actions.pop_front();
    // Of all navigation actions only a main-frame redirect already has the view on its address.
    const char* view_uri = m_view ? webkit_web_view_get_uri(m_view.get()) : nullptr;
    if (webkit_navigation_action_is_redirect(action) && view_uri && url == view_uri)
        m_main_redirect_target = url;
}

bool GtkAppWindow::asked_by_gesture(const std::string& url) const {
    for (auto it = m_recent_actions.rbegin(); it != m_recent_actions.rend(); ++it)
        if (it->first == url)
            return it->second;
    return false;
}

gboolean GtkAppWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer self) {
    return static_cast<GtkAppWindow*>(self)->handle_decide_policy(decision, type) ? TRUE : FALSE;
}

bool GtkAppWindow::handle_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string url = uri ? uri : "";
        note_navigation_action(action, url);
        if (!m_app || m_app->can_load(url))
            return false;
        if (!allows_navigation(url, asked_by_gesture(url))) {
            webkit_policy_decision_ignore(decision);
            return true;
        }
        m_decided_early_url = url;
        return false;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response))
            return false;
        const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        m_navigation_decided = true;
        std::string url = uri ? uri : "";
        if (!allows_navigation(url, asked_by_gesture(url))) {
            webkit_policy_decision_ignore(decision);
            return true;
        }
    }
    return false;
}

void GtkAppWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    auto* window = static_cast<GtkAppWindow*>(self);
    if (event == WEBKIT_LOAD_STARTED) {
        window->m_navigation_decided = false;
        window->m_main_redirect_target.clear();
    }
    if (event == WEBKIT_LOAD_COMMITTED) {
        const char* uri = webkit_web_view_get_uri(view);
        window->m_committed_url = uri ? uri : "";
    }
}

gboolean GtkAppWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                      gpointer self) {
    return static_cast<GtkAppWindow*>(self)->handle_load_failed(uri, error) ? TRUE : FALSE;
}

bool GtkAppWindow::handle_load_failed(const char* uri, GError* error) {
    std::string url = uri ? uri : "";
    if (g_error_matches(error, WEBKIT_POLICY_ERROR, content_blocked_error)) {
        // A popup's view runs under its opener's navigation filter, but has no policy of its own
        // to hand the address to: it stays on its page.
        if (!m_handlers.on_navigation)
            return true;
        // The navigation filter refused the main frame's document before it was requested. For a
        // redirect WebKit names the address that redirected, not the refused one.
        std::string target = m_main_redirect_target.empty() ? url : std::exchange(m_main_redirect_target, {});
        m_navigation_decided = true;
        (void)allows_navigation(target, asked_by_gesture(target));
        // Handled: WebKit would otherwise show its own error page.
        return true;
    }
    if (!m_handlers.on_navigation || is_cancellation(error) || m_navigation_decided)
        return false;
    if (!m_decided_early_url.empty() && url == m_decided_early_url) {
        m_decided_early_url.clear();
        return false;
    }
    m_navigation_decided = true;
    // A refused address that could not even be reached: the page stays, without an error page.
    return !allows_navigation(url, asked_by_gesture(url));
}

GtkWidget* GtkAppWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
    auto* window = static_cast<GtkAppWindow*>(self);
    return window->m_app ? window->m_app->create_popup(*window, action) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Operations

bool GtkAppWindow::shows_app_page() const {
    if (!is_on_app_origin(m_committed_url))
        return false;
    // The extension checks the document again when the script runs. Without it a script started
    // during a navigation may run in the document being loaded, so that one must be the app's too.
    // (The view's address stays on a refused navigation's target, so with the extension it is not
    // asked.)
    if (m_app && m_app->extension_loaded())
        return true;
    const char* uri = m_view ? webkit_web_view_get_uri(m_view.get()) : nullptr;
    return uri && is_on_app_origin(uri);
}

bool GtkAppWindow::evaluate_script(std::string script, std::function<void()> on_dropped) {
    if (m_closed)
        return false;
    auto run = [weak = weak_from_this(), script = std::move(script), on_dropped = std::move(on_dropped)] {
        auto self = weak.lock();
        if (!self || self->m_closed || !self->m_view || !self->shows_app_page()) {
            if (on_dropped)
                guarded("a dropped script's handler", on_dropped);
            return;
        }
        run_in_page(self->m_view.get(), script, self->m_app && self->m_app->extension_loaded());
    };
    if (is_main_thread())
        run();
    else
        m_queue->post(std::move(run));
    return true;
}

std::string GtkAppWindow::url() const {
    require_main("url");
    if (!m_view)
        return m_last_url;
    const char* uri = webkit_web_view_get_uri(m_view.get());
    return uri ? uri : "";
}

std::string GtkAppWindow::title() const {
    require_main("title");
    if (!m_window)
        return m_last_title;
    const char* title = gtk_window_get_title(m_window.get());
    return title ? title : "";
}

Status GtkAppWindow::set_title(const std::string& title) {
    require_main("set_title");
    if (!m_window)
        return closed_error();
    gtk_window_set_title(m_window.get(), title.c_str());
    return {};
}

Status GtkAppWindow::show() {
    require_main("show");
    if (!m_window)
        return closed_error();
    gtk_widget_show(GTK_WIDGET(m_window.get()));
    return {};
}

Status GtkAppWindow::focus() {
    require_main("focus");
    if (!m_window)
        return closed_error();
    gtk_window_present(m_window.get());
    return {};
}

Result<bool> GtkAppWindow::is_focused() const {
    require_main("is_focused");
    if (!m_window)
        return closed_error();
    return gtk_window_is_active(m_window.get()) != FALSE;
}

Status GtkAppWindow::unminimize() {
    require_main("unminimize");
    if (!m_window)
        return closed_error();
    gtk_window_deiconify(m_window.get());
    return {};
}

Status GtkAppWindow::close() {
    require_main("close");
    if (!m_window)
        return closed_error();
    gtk_window_close(m_window.get());
    return {};
}

Result<bool> GtkAppWindow::is_fullscreen() const {
    require_main("is_fullscreen");
    if (!m_window)
        return closed_error();
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(m_window.get()));
    if (!native)
        return m_fullscreen_requested;
    return (gdk_window_get_state(native) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

Status GtkAppWindow::set_fullscreen(bool on) {
    require_main("set_fullscreen");
    if (!m_window)
        return closed_error();
    m_fullscreen_requested = on;
    if (on)
        gtk_window_fullscreen(m_window.get());
    else
        gtk_window_unfullscreen(m_window.get());
    return {};
}

Result<bool> GtkAppWindow::is_maximized() const {
    require_main("is_maximized");
    if (!m_window)
        return closed_error();
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(m_window.get()));
    if (!native)
        return m_maximize_requested;
    return (gdk_window_get_state(native) & GDK_WINDOW_STATE_MAXIMIZED) != 0;
}

Status GtkAppWindow::set_maximized(bool on) {
    require_main("set_maximized");
    if (!m_window)
        return closed_error();
    m_maximize_requested = on;
    if (on)
        gtk_window_maximize(m_window.get());
    else
        gtk_window_unmaximize(m_window.get());
    return {};
}

Result<bool> GtkAppWindow::is_visible() const {
    require_main("is_visible");
    if (!m_window)
        return closed_error();
    return gtk_widget_get_visible(GTK_WIDGET(m_window.get())) != FALSE;
}

Result<bool> GtkAppWindow::is_decorated() const {
    require_main("is_decorated");
    if (!m_window)
        return closed_error();
    return gtk_window_get_decorated(m_window.get()) != FALSE;
}

Status GtkAppWindow::set_decorated(bool on) {
    require_main("set_decorated");
    if (!m_window)
        return closed_error();
    gtk_window_set_decorated(m_window.get(), on ? TRUE : FALSE);
    return {};
}

Result<PhysicalPosition> GtkAppWindow::outer_position() const {
    require_main("outer_position");
    if (!m_window)
        return closed_error();
    double factor = scale();
    if (GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(m_window.get()))) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(native, &frame);
        return PhysicalPosition{to_physical(frame.x, factor), to_physical(frame.y, factor)};
    }
    int x = 0;
    int y = 0;
    gtk_window_get_position(m_window.get(), &x, &y);
    return PhysicalPosition{to_physical(x, factor), to_physical(y, factor)};
}

Result<PhysicalSize> GtkAppWindow::outer_size() const {
    require_main("outer_size");
    if (!m_window)
        return closed_error();
    double factor = scale();
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(m_window.get()));
    if (native && gtk_widget_get_realized(GTK_WIDGET(m_window.get()))) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(native, &frame);
        return PhysicalSize{to_physical_size(frame.width, factor), to_physical_size(frame.height, factor)};
    }
    int width = 0;
    int height = 0;
    gtk_window_get_size(m_window.get(), &width, &height);
    return PhysicalSize{to_physical_size(width, factor), to_physical_size(height, factor)};
}

Result<PhysicalSize> GtkAppWindow::inner_size() const {
    require_main("inner_size");
    if (!m_window)
        return closed_error();
    double factor = scale();
    // The view fills the window, so its allocation is the content area; before the first
    // allocation GTK reports the size it will ask for.
    if (m_view && gtk_widget_get_realized(GTK_WIDGET(m_view.get()))) {
        GtkAllocation allocation;
        gtk_widget_get_allocation(GTK_WIDGET(m_view.get()), &allocation);
        return PhysicalSize{to_physical_size(allocation.width, factor),
                            to_physical_size(allocation.height, factor)};
    }
    int width = 0;
    int height = 0;
    gtk_window_get_size(m_window.get(), &width, &height);
    return PhysicalSize{to_physical_size(width, factor), to_physical_size(height, factor)};
}

Status GtkAppWindow::set_outer_position(Position position) {
    require_main("set_outer_position");
    if (!m_window)
        return closed_error();
    double factor = scale();
    gtk_window_move(m_window.get(), to_logical(position.x, position.units, factor),
                    to_logical(position.y, position.units, factor));
    return {};
}

Status GtkAppWindow::set_inner_size(Size size) {
    require_main("set_inner_size");
    if (!m_window)
        return closed_error();
    double factor = scale();
    int width = std::max(1, to_logical(size.width, size.units, factor));
    int height = std::max(1, to_logical(size.height, size.units, factor));
    gtk_window_resize(m_window.get(), width, height);
    return {};
}

Result<double> GtkAppWindow::scale_factor() const {
    require_main("scale_factor");
    if (!m_window)
        return closed_error();
    return scale();
}

Result<std::optional<Monitor>> GtkAppWindow::current_monitor() const {
    require_main("current_monitor");
    if (!m_window)
        return closed_error();
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(m_window.get()));
    GdkMonitor* monitor = nullptr;
    if (GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(m_window.get()))) {
        monitor = gdk_display_get_monitor_at_window(display, native);
    } else {
        int x = 0;
        int y = 0;
        gtk_window_get_position(m_window.get(), &x, &y);
        monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
    if (!monitor)
        return std::optional<Monitor>();
    return std::optional<Monitor>(describe_monitor(display, monitor));
}

} // namespace velmara::gtk
