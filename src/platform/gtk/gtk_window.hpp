#pragma once

// A GtkWindow with one WebKitWebView: a shell window built from a WindowSpec, or a popup a page
// opened. The handle may outlive the native window; from the moment GTK destroys it every
// operation fails with "window closed".

#include "platform/gtk/gobject_ptr.hpp"
#include "platform/gtk/main_queue.hpp"
#include "platform/window.hpp"

#include <atomic>
#include <deque>
#include <gtk/gtk.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <webkit2/webkit2.h>

namespace velmara::gtk {

class GtkApp;

enum class WindowKind { shell, popup };

struct WindowHandlers {
    NavigationHandler on_navigation;
    NewWindowHandler on_new_window;
    DownloadHandler on_download;
    TitleHandler on_document_title;
};

class GtkAppWindow final : public Window, public std::enable_shared_from_this<GtkAppWindow> {
  public:
    GtkAppWindow(GtkApp& app, std::string label, WindowKind kind, WindowHandlers handlers);
    GtkAppWindow(const GtkAppWindow&) = delete;
    GtkAppWindow& operator=(const GtkAppWindow&) = delete;
    ~GtkAppWindow() override;

    const std::string& label() const override { return m_label; }
    bool evaluate_script(std::string script, std::function<void()> on_dropped = {}) override;
    bool is_closed() const override { return m_closed.load(); }

    std::string url() const override;
    std::string title() const override;
    Status set_title(const std::string& title) override;
    Status show() override;
    Status focus() override;
    Result<bool> is_focused() const override;
    Status unminimize() override;
    Status close() override;
    Result<bool> is_fullscreen() const override;
    Status set_fullscreen(bool on) override;
    Result<bool> is_maximized() const override;
    Status set_maximized(bool on) override;
    Result<bool> is_visible() const override;
    Result<bool> is_decorated() const override;
    Status set_decorated(bool on) override;
    Result<PhysicalPosition> outer_position() const override;
    Result<PhysicalSize> outer_size() const override;
    Result<PhysicalSize> inner_size() const override;
    Status set_outer_position(Position position) override;
    Status set_inner_size(Size size) override;
    Result<double> scale_factor() const override;
    Result<std::optional<Monitor>> current_monitor() const override;
    void on_event(WindowEventHandler handler) override;

    // Main thread, for the backend.
    WindowKind kind() const { return m_kind; }
    const WindowHandlers& handlers() const { return m_handlers; }
    WebKitWebView* web_view() const { return m_view.get(); }
    // The address of the document the view shows, not of one it is loading or was refused.
    const std::string& committed_url() const { return m_committed_url; }
    GtkWindow* gtk_window() const { return m_window.get(); }
    // Takes a reference to both and connects the window's signals. Done once, before the window
    // is registered.
    void attach(GtkWindow* window, WebKitWebView* view, bool maximize_requested);
    // Drops the native window without telling anyone; for the application's own teardown.
    void discard();

  private:
    void require_main(const char* operation) const;
    double scale() const;
    void emit(const WindowEvent& event);
    void detach();

    void handle_destroy();
    void handle_configure();
    void handle_size_allocate(int width, int height);
    bool handle_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    bool handle_load_failed(const char* uri, GError* error);
    GtkWidget* handle_create(WebKitNavigationAction* action);
    bool allows_navigation(const std::string& url, bool user_gesture);
    void note_navigation_action(WebKitNavigationAction* action, const std::string& url);
    bool asked_by_gesture(const std::string& url) const;
    bool shows_app_page() const;

    static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_configure_event(GtkWidget*, GdkEventConfigure*, gpointer self);
    static void on_size_allocate(GtkWidget*, GdkRectangle* allocation, gpointer self);
    static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self);
    static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer self);
    static void on_scale_factor(GObject*, GParamSpec*, gpointer self);
    static void on_title_changed(GObject*, GParamSpec*, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
    static void on_view_close(WebKitWebView*, gpointer self);

    GtkApp* m_app;
    std::shared_ptr<MainQueue> m_queue;
    std::string m_label;
    WindowKind m_kind;
    WindowHandlers m_handlers;
    std::atomic<bool> m_closed{false};

    GObjectPtr<GtkWindow> m_window;
    GObjectPtr<WebKitWebView> m_view;
    std::vector<WindowEventHandler> m_event_handlers;

    // What the window showed when it went, for url() and title() on a closed handle.
    std::string m_last_url;
    std::string m_last_title;
    std::optional<PhysicalPosition> m_last_position;
    std::optional<PhysicalSize> m_last_size;
    // The address of the document the main frame last committed: until a navigation commits, the
    // old document is still the one a script would reach.
    std::string m_committed_url;
    bool m_fullscreen_requested = false;
    bool m_maximize_requested = false;

    // The navigation guard learns which frame a navigation is for only from its response (or its
    // failure): these track whether the main frame's current navigation has been decided.
    bool m_navigation_decided = false;
    std::string m_decided_early_url;
    // The navigation filter reports a refused navigation without saying whether a person asked for
    // it, nor, for a redirect, where it was going: those come from the navigation actions before.
    std::deque<std::pair<std::string, bool>> m_recent_actions;
    std::string m_main_redirect_target;
};

} // namespace velmara::gtk
