#pragma once

// The application object of the GTK backend. Only the backend's own files see this header; the
// rest of the program reaches it through App.

#include "platform/app.hpp"
#include "platform/gtk/gobject_ptr.hpp"
#include "platform/gtk/gtk_dialogs.hpp"
#include "platform/gtk/gtk_window.hpp"
#include "platform/gtk/main_queue.hpp"
#include "platform/gtk/page_rules.hpp"

#include <cstdint>
#include <filesystem>
#include <future>
#include <gtk/gtk.h>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <webkit2/webkit2.h>

namespace velmara::gtk {

using UserContentFilterPtr = Handle<WebKitUserContentFilter, webkit_user_content_filter_ref,
                                    webkit_user_content_filter_unref, Release::on_main_thread>;
using UserScriptPtr =
    Handle<WebKitUserScript, webkit_user_script_ref, webkit_user_script_unref, Release::on_main_thread>;

class GtkApp final : public AppCore {
  public:
    // Main thread, after GTK has been initialised.
    // The sandbox check runs a program; the caller may have started it already, on another thread.
    using SandboxCheck = std::future<std::optional<std::string>>;
    static Result<std::unique_ptr<GtkApp>> create(AppBuilder builder, GeneratedConfig config,
                                                  SandboxCheck sandbox_check = {});
    ~GtkApp() override;

    Dialogs& dialogs() override { return m_dialogs; }
    Result<WindowPtr> build_window(WindowSpec spec) override;
    std::vector<Monitor> monitors() const override;
    std::optional<Monitor> primary_monitor() const override;
    Status open_url(const std::string& url) override;
    void post_to_main(std::function<void()> work) override;
    bool on_main_thread() const override;
    TimerId start_timer(std::chrono::milliseconds delay, std::function<void()> work) override;
    void stop_timer(TimerId id) override;
    int run() override;

    // For the windows, main thread.
    const std::shared_ptr<MainQueue>& queue() const { return m_queue; }
    bool filters_navigations() const { return static_cast<bool>(m_navigation_filter); }
    bool can_load(const std::string& url) const { return webkit_can_load(url, m_loadable_schemes); }
    GtkWidget* create_popup(GtkAppWindow& opener, WebKitNavigationAction* action);
    // Whether web processes load the shell's extension, which then runs the pushes.
    bool extension_loaded() const { return m_extension_loaded; }
    void window_destroyed(GtkAppWindow& window);

    // What a C callback holds instead of the application, so that it can tell when the
    // application has gone.
    struct Link {
        GtkApp* app = nullptr;
    };

  private:
    enum class Route { handler, ipc, asset };
    struct SchemeRoute {
        std::shared_ptr<Link> link;
        std::string scheme;
        Route route;
    };
    struct PendingPopup;
    struct PendingTimer;

    GtkApp(AppBuilder builder, GeneratedConfig config, Paths paths);
    Status init_web_context(const std::vector<std::string>& app_schemes, SandboxCheck sandbox_check);
    void compile_navigation_filter();
    void register_scheme(const std::string& scheme, Route route);
    void set_default_icon();
    void handle_scheme_request(const SchemeRoute& route, WebKitURISchemeRequest* request);
    void handle_ipc_request(WebKitURISchemeRequest* request, SchemeRequest parsed, SchemeResponder responder);
    // A page call from the web process extension (web_channel.cpp); false when it was dropped.
    bool handle_page_message(WebKitWebView* view, WebKitUserMessage* message);
    void init_web_extension(SandboxCheck sandbox_check);
    std::shared_ptr<GtkAppWindow> window_for_view(WebKitWebView* view) const;
    void show_popup(WebKitWebView* view, PendingPopup popup);
    void handle_download(WebKitDownload* download);
    void run_setup_once();
    void quit_loop();

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer route);
    static gboolean on_page_message(WebKitWebView* view, WebKitUserMessage* message, gpointer link);
    static void on_initialize_extensions(WebKitWebContext* context, gpointer link);
    // Hands the extension the scripts of a shell window's page.
    void add_shell_page(const std::string& label, WebKitWebView* view,
                        const std::vector<std::string>& scripts);
    static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self);
    static void on_popup_geometry(WebKitWindowProperties* properties, GParamSpec*, gpointer pending);
    static void on_popup_ready(WebKitWebView* view, gpointer);
    static void on_popup_closed_early(WebKitWebView* view, gpointer);
    static gboolean on_timer(gpointer pending);

    std::shared_ptr<MainQueue> m_queue;
    std::shared_ptr<Link> m_link;
    GtkDialogs m_dialogs;
    GObjectPtr<WebKitWebContext> m_context;
    GObjectPtr<WebKitSettings> m_settings;
    UserContentFilterPtr m_navigation_filter;
    // A folder of our own for the compiled filter when there is no cache folder; removed at the end.
    std::optional<std::filesystem::path> m_filter_scratch;
    std::set<std::string, std::less<>> m_loadable_schemes;
    gulong m_download_handler = 0;
    bool m_extension_loaded = false;
    // The pages of shell windows, by page id, with their scripts; and which window each is.
    std::map<std::uint64_t, std::vector<std::string>> m_shell_pages;
    std::map<std::string, std::uint64_t, std::less<>> m_shell_page_ids;
    // The main loop's sources of the timers that have neither fired nor stopped, by timer name.
    std::map<TimerId, guint> m_timers;
    TimerId m_last_timer = 0;
    bool m_ran = false;
    bool m_setup_done = false;
    bool m_emptied_during_setup = false;
};

} // namespace velmara::gtk
