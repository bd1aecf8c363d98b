/*
 * Runs the application on GTK and WebKitGTK. It connects to the display and builds one web context
 * with the app's schemes, a compiled navigation filter, the web process extension and, when the
 * check allows, the sandbox. It then builds shell windows and page-opened popups, routes scheme
 * requests and page calls, and drives downloads, timers and the main loop. Callbacks handed to
 * GLib or WebKit carry a shared Link instead of the GtkApp, except the download signal, which the
 * destructor disconnects; clearing Link::app in the destructor turns later callbacks into no-ops
 * or failed requests. The order is build_gtk_app, then build_window and run on the main thread,
 * with the setup hook running from the loop's first high-priority idle.
 */
#include "platform/gtk/gtk_app.hpp"

#include "platform/fail_fast.hpp"
#include "platform/gtk/embedded_site.hpp"
#include "platform/gtk/gtk_app_impl.hpp"
#include "platform/gtk/guarded.hpp"
#include "platform/gtk/monitors.hpp"
#include "platform/gtk/scheme_bridge.hpp"
#include "platform/gtk/web_channel.hpp"
#include "platform/gtk/web_extension/protocol.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <future>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <system_error>

namespace velmara::gtk {

namespace {

// Object-data key under which a popup's view holds its PendingPopup from creation until it is
// shown or closed.
constexpr const char* popup_key = "velmara-pending-popup";

// Without a display there is nothing GTK can show; the error names the display it tried.
std::string display_name() {
    // DISPLAY is tried before WAYLAND_DISPLAY; the first set, non-empty one is named.
    for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY"})
        if (const char* value = g_getenv(variable); value && *value)
            return value;
    return "(none set)";
}

// Off the main thread this ends the process instead of returning an error.
void require_main(const char* operation) {
    if (!is_main_thread())
        fail_fast(std::string("App::") + operation + " called off the main thread");
}

std::filesystem::path download_folder() {
    // Falls back to the home folder when no download folder is configured.
    if (const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); folder && *folder)
        return folder;
    return g_get_home_dir();
}

// WebKit already strips folders from the suggested name; this makes sure nothing but a plain name
// is ever joined to the download folder.
std::string plain_file_name(const char* suggested) {
    // filename() keeps only the last part: "docs/a.pdf" gives "a.pdf", and a null, empty, "." or
    // ".." name becomes "download".
    std::string name = suggested ? std::filesystem::path(suggested).filename().string() : std::string();
    if (name.empty() || name == "." || name == "..")
        return "download";
    return name;
}

void discard_view(WebKitWebView* view) {
    // A fresh view may still hold a floating reference; ref_sink gives the handle a real one, so
    // the object outlives gtk_widget_destroy and is unreferenced when the handle leaves scope.
    auto held = GObjectPtr<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(g_object_ref_sink(view)));
    gtk_widget_destroy(GTK_WIDGET(held.get()));
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested_name, gpointer data) {
    // The window is held weakly, so a download whose window is gone, closed or without a handler
    // is cancelled; every branch returns TRUE so no other handler decides.
    auto window = static_cast<std::weak_ptr<GtkAppWindow>*>(data)->lock();
    if (!window || window->is_closed() || !window->handlers().on_download) {
        webkit_download_cancel(download);
        return TRUE;
    }
    DownloadRequest request;
    if (WebKitURIRequest* source = webkit_download_get_request(download))
        if (const char* uri = webkit_uri_request_get_uri(source))
            request.url = uri;
    // The proposed file is the download folder joined with the plain name, e.g. the user's
    // download folder plus "report.pdf".
    request.destination = download_folder() / plain_file_name(suggested_name);
    bool allowed =
        guarded("a download handler", [&] { return window->handlers().on_download(*window, request); });
    // A refused download, or a path that cannot become a file URI, leaves destination empty and
    // falls into the cancel below; the conversion error is not reported.
    GErrorPtr error;
    auto destination = GCharPtr::adopt(
        allowed ? g_filename_to_uri(request.destination.c_str(), nullptr, error.out()) : nullptr);
    if (!destination) {
        // Cancelled outright: a download left undecided would be saved into the download folder.
        webkit_download_cancel(download);
        return TRUE;
    }
    // The handler chose this file, so one already there is replaced.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, destination.get());
    return TRUE;
}

} // namespace

// A popup's state between create_popup and its showing: the spec the new-window handler answered,
// the geometry window.open asked for, and the opener's size and position at creation, all handed
// to place_popup.
struct GtkApp::PendingPopup {
    std::shared_ptr<Link> link;
    PopupSpec spec;
    RequestedGeometry requested;
    // Set once WebKit has passed on the features of window.open; later geometry changes are
    // WebKit's own defaults.
    bool sealed = false;
    // Placeholders only: create_popup overwrites all three with the opener's real values.
    int opener_width = 800;
    int opener_height = 600;
    std::pair<int, int> opener_position{0, 0};
};

// Owned by its timer source and deleted by the source's destroy notify, whether the source fired
// or was removed by stop_timer or the destructor.
struct GtkApp::PendingTimer {
    std::shared_ptr<Link> link;
    TimerId id = 0;
    std::function<void()> work;
};

// Order matters: the sandbox check starts first to overlap display setup, mark_main_thread
// precedes every main-thread check, and create comes last.
Result<std::unique_ptr<App>> build_gtk_app(AppBuilder builder, GeneratedConfig config) {
    // Whether the machine allows the web processes' sandbox takes a run of bwrap: it runs while
    // GTK connects to the display, not after.
    GtkApp::SandboxCheck sandbox_check;
    try {
        sandbox_check = std::async(std::launch::async, sandbox_unavailable_reason);
    } catch (const std::system_error&) {
        // No thread for it: the check runs in turn.
    }
    // gtk_init_check answers false instead of exiting when no display opens, so the failure comes
    // back as an error.
    if (!gtk_init_check(nullptr, nullptr))
        return make_error("cannot open display: " + display_name());
    mark_main_thread();
    auto app = GtkApp::create(std::move(builder), std::move(config), std::move(sandbox_check));
    if (!app)
        return std::move(app).take_error();
    return std::unique_ptr<App>(std::move(app).value());
}

// ---------------------------------------------------------------------------------------------
// Building

GtkApp::GtkApp(AppBuilder builder, GeneratedConfig config, Paths paths)
    : AppCore(std::move(builder), std::move(config), std::move(paths)),
      m_queue(MainQueue::create(g_main_context_default())), m_link(std::make_shared<Link>(Link{this})),
      m_dialogs(m_queue) {}

// Every scheme is validated before anything is built, so a reserved or malformed name fails
// without touching WebKit.
Result<std::unique_ptr<GtkApp>> GtkApp::create(AppBuilder builder, GeneratedConfig config,
                                               SandboxCheck sandbox_check) {
    std::vector<std::string> schemes;
    for (const auto& [scheme, handler] : builder.schemes) {
        if (scheme == ipc_scheme || scheme == asset_scheme)
            return make_error("the scheme " + scheme + " is reserved by the platform");
        if (auto valid = check_scheme_name(scheme); !valid)
            return std::move(valid).take_error();
        schemes.push_back(scheme);
    }
    // Paths carries optional folders; init_web_context and compile_navigation_filter adapt to
    // whichever are missing.
    Paths paths = resolve_paths(config.identifier);
    std::unique_ptr<GtkApp> app(new GtkApp(std::move(builder), std::move(config), std::move(paths)));
    if (auto status = app->init_web_context(schemes, std::move(sandbox_check)); !status)
        return std::move(status).take_error();
    app->set_default_icon();
    // Plug-ins initialise once the web context exists and before any window; a failure destroys
    // the half-built app through its unique_ptr.
    if (auto status = guarded("a plug-in's initialisation", [&] { return app->initialize_plugins(); });
        !status)
        return std::move(status).take_error();
    return app;
}

// Builds what every window shares, in this order: data manager and context, extension and sandbox,
// settings, navigation filter, schemes, then the download signal.
Status GtkApp::init_web_context(const std::vector<std::string>& app_schemes, SandboxCheck sandbox_check) {
    const Paths& folders = paths();
    GObjectPtr<WebKitWebsiteDataManager> data;
    if (folders.webview_data_dir) {
        std::string base = folders.webview_data_dir->string();
        // Without a cache folder only the data base is given, leaving the cache location to
        // WebKit.
        std::string cache = folders.cache_dir ? folders.cache_dir->string() : std::string();
        data = GObjectPtr<WebKitWebsiteDataManager>::adopt(
            folders.cache_dir
                ? webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                                  cache.c_str(), nullptr)
                : webkit_website_data_manager_new("base-data-directory", base.c_str(), nullptr));
    } else {
        // No folder for web storage: nothing a page stores survives the process.
        data = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new_ephemeral());
    }
    m_context =
        GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(data.get()));
    if (!m_context)
        return make_error("the web context could not be created");

    init_web_extension(std::move(sandbox_check));

    m_settings = GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
    // Pages open popups from script as they would in a browser window; the new-window handler
    // decides, and lets an address out to the desktop only when a person's action asked for it.
    webkit_settings_set_javascript_can_open_windows_automatically(m_settings.get(), TRUE);
    compile_navigation_filter();

    // App schemes and the platform's two are registered alike, as secure and CORS-enabled.
    for (const auto& scheme : app_schemes)
        register_scheme(scheme, Route::handler);
    register_scheme(std::string(ipc_scheme), Route::ipc);
    register_scheme(std::string(asset_scheme), Route::asset);

    m_download_handler =
        g_signal_connect(m_context.get(), "download-started", G_CALLBACK(&GtkApp::on_download_started), this);
    return {};
}

// A scratch folder from the temporary directory is remembered in m_filter_scratch so the
// destructor removes it; a cache folder is left in place.
void GtkApp::compile_navigation_filter() {
    std::filesystem::path folder;
    if (paths().cache_dir) {
        folder = *paths().cache_dir / "navigation-filter";
    } else {
        GErrorPtr error;
        auto scratch = GCharPtr::adopt(g_dir_make_tmp("velmara-filter-XXXXXX", error.out()));
        // Without a folder there is no filter, and build_window treats every window as unfiltered.
        if (!scratch) {
            std::fprintf(stderr, "velmara-desktop: no folder for the navigation filter: %s\n",
                         message_of(error));
            return;
        }
        folder = scratch.get();
        m_filter_scratch = folder;
    }
    // Creation errors are ignored; the save below decides success.
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    auto store =
        GObjectPtr<WebKitUserContentFilterStore>::adopt(webkit_user_content_filter_store_new(folder.c_str()));
    std::string rules = navigation_filter_rules();
    auto source = GBytesPtr::adopt(g_bytes_new(rules.data(), rules.size()));
    // Lives on this stack frame, which works only because the loop below does not return before
    // the callback has written to it.
    struct Outcome {
        bool done = false;
        WebKitUserContentFilter* filter = nullptr;
        std::string error;
    } outcome;
    webkit_user_content_filter_store_save(
        store.get(), "navigation-guard", source.get(), nullptr,
        [](GObject* object, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<Outcome*>(data);
            GErrorPtr error;
            out->filter = webkit_user_content_filter_store_save_finish(
                WEBKIT_USER_CONTENT_FILTER_STORE(object), result, error.out());
            if (!out->filter)
                out->error = message_of(error);
            out->done = true;
        },
        &outcome);
    // Compiled once, before any window exists, so that no page loads without it.
    while (!outcome.done)
        g_main_context_iteration(nullptr, TRUE);
    // A failed compile is not fatal: m_navigation_filter stays empty.
    if (!outcome.filter) {
        std::fprintf(stderr,
                     "velmara-desktop: the navigation filter could not be compiled (%s); outside addresses "
                     "are refused only when their answer arrives\n",
                     outcome.error.c_str());
        return;
    }
    m_navigation_filter = UserContentFilterPtr::adopt(outcome.filter);
}

// The extension is looked for beside the executable; without it m_extension_loaded stays false and
// build_window falls back to user scripts.
void GtkApp::init_web_extension(SandboxCheck sandbox_check) {
    auto exe_dir = executable_dir();
    auto folder = exe_dir ? find_extension_dir(*exe_dir) : std::nullopt;
    if (!folder) {
        g_printerr("velmara-desktop: the web process extension (%s) was not found beside the program\n",
                   extension_file_name);
    } else {
        webkit_web_context_set_web_extensions_directory(m_context.get(), folder->c_str());
        m_extension_loaded = true;
        // Each new web process learns the shell pages known when it starts; those made later reach
        // it as messages.
        g_signal_connect_data(
            m_context.get(), "initialize-web-extensions", G_CALLBACK(&GtkApp::on_initialize_extensions),
            new std::shared_ptr<Link>(m_link),
            [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Link>*>(data); },
            GConnectFlags(0));
    }
    // get() waits for the background check if still running; an invalid future means no thread was
    // started, so the check runs now.
    auto reason = sandbox_check.valid() ? sandbox_check.get() : sandbox_unavailable_reason();
    if (reason) {
        g_printerr("velmara-desktop: web pages run without a sandbox: %s\n", reason->c_str());
        return;
    }
    // Enabled only when the check gave no reason against it; the extension folder is then added
    // read-only so web processes can still load it.
    webkit_web_context_set_sandbox_enabled(m_context.get(), TRUE);
    if (folder)
        webkit_web_context_add_path_to_sandbox(m_context.get(), folder->c_str(), TRUE);
}

// Runs for each new web process, handing it the app origin, the invoke key and every shell page
// registered so far, keyed by page id.
void GtkApp::on_initialize_extensions(WebKitWebContext* context, gpointer data) {
    GtkApp* app = (*static_cast<std::shared_ptr<Link>*>(data))->app;
    if (!app)
        return;
    web_extension::InitData init{std::string(app_origin), app->invoke_key(), {}};
    for (const auto& [id, scripts] : app->m_shell_pages)
        init.shell_pages.push_back({id, scripts});
    webkit_web_context_set_web_extensions_initialization_user_data(context,
                                                                   web_extension::make_init_data(init));
}

// Records the page by id for later web processes and by label so window_destroyed can drop it,
// then messages the running extensions.
void GtkApp::add_shell_page(const std::string& label, WebKitWebView* view,
                            const std::vector<std::string>& scripts) {
    std::uint64_t id = webkit_web_view_get_page_id(view);
    m_shell_pages[id] = scripts;
    m_shell_page_ids[label] = id;
    std::string name(web_extension::shell_page_message);
    webkit_web_context_send_message_to_all_extensions(
        m_context.get(),
        webkit_user_message_new(name.c_str(), web_extension::make_shell_page({id, scripts})));
}

// The heap route, freed by WebKit's destroy notify, carries the Link so requests after the app
// ended are failed instead of reaching a destroyed object.
void GtkApp::register_scheme(const std::string& scheme, Route route) {
    webkit_web_context_register_uri_scheme(m_context.get(), scheme.c_str(), &GtkApp::on_scheme_request,
                                           new SchemeRoute{m_link, scheme, route},
                                           [](gpointer data) { delete static_cast<SchemeRoute*>(data); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    m_loadable_schemes.insert(scheme);
}

// Only a non-empty PNG that both writes and closes cleanly becomes the default icon; any failure
// leaves GTK's default and reports nothing.
void GtkApp::set_default_icon() {
    const auto& png = config().default_icon_png;
    if (!png || png->empty())
        return;
    auto loader = GObjectPtr<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new());
    GErrorPtr write_error;
    bool written = gdk_pixbuf_loader_write(loader.get(), png->data(), png->size(), write_error.out());
    GErrorPtr close_error;
    bool closed = gdk_pixbuf_loader_close(loader.get(), close_error.out());
    if (!written || !closed)
        return;
    // The loader keeps its pixbuf; gtk_window_set_default_icon takes a reference of its own.
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader.get()))
        gtk_window_set_default_icon(icon);
}

GtkApp::~GtkApp() {
    // Plug-ins go first, so that none of their threads can reach a half-destroyed backend.
    release_plugins();
    // From here every Link-carrying callback sees no app: scheme requests fail, and setup, timers
    // and popups do nothing.
    m_link->app = nullptr;
    m_queue->close();
    // Removing each source runs its destroy notify, which frees the PendingTimer.
    for (const auto& [id, source] : m_timers)
        g_source_remove(source);
    for (const auto& window : windows())
        if (auto native = std::dynamic_pointer_cast<GtkAppWindow>(window))
            native->discard();
    // This signal carries the raw GtkApp pointer rather than a Link, so it is disconnected before
    // the object goes.
    if (m_context && m_download_handler)
        g_signal_handler_disconnect(m_context.get(), m_download_handler);
    if (m_filter_scratch) {
        std::error_code ignored;
        std::filesystem::remove_all(*m_filter_scratch, ignored);
    }
}

// ---------------------------------------------------------------------------------------------
// Windows

Result<WindowPtr> GtkApp::build_window(WindowSpec spec) {
    require_main("build_window");
    // Labels are unique across shell windows and popups alike.
    if (has_window(spec.label))
        return make_error("a window labelled " + spec.label + " already exists");

    // The page-invoke script comes before the spec's own scripts, so window.__vmIpc exists when
    // they run.
    std::vector<std::string> scripts{page_invoke_script(invoke_key())};
    scripts.insert(scripts.end(), spec.init_scripts.begin(), spec.init_scripts.end());
    auto manager = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    if (!m_extension_loaded) {
        // Without the extension the scripts are user scripts, which a popup runs too: they are
        // wrapped to do nothing in a document that has an opener.
        std::string allowed_pages(script_allow_pattern);
        // WebKit expects a null-terminated array; it borrows allowed_pages, which outlives the
        // loop.
        const gchar* allow_list[] = {allowed_pages.c_str(), nullptr};
        for (const auto& text : scripts) {
            std::string source = run_unless_opened(text);
            auto script = UserScriptPtr::adopt(
                webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr));
            webkit_user_content_manager_add_script(manager.get(), script.get());
        }
    }
    // Windows with a navigation policy keep their main frame inside the app before any request.
    const bool filtered = spec.on_navigation && m_navigation_filter;
    if (filtered)
        webkit_user_content_manager_add_filter(manager.get(), m_navigation_filter.get());

    // The view starts floating; gtk_container_add below sinks that reference into the window.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context.get(),
                                              "user-content-manager", manager.get(), "settings",
                                              m_settings.get(), nullptr));
    // The extension gives these scripts to this page's main frame only: a popup's page is another.
    if (m_extension_loaded)
        add_shell_page(spec.label, view, scripts);
    // The handler receives a Link copy, freed together with the signal's closure.
    g_signal_connect_data(
        view, "user-message-received", G_CALLBACK(&GtkApp::on_page_message),
        new std::shared_ptr<Link>(m_link),
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Link>*>(data); }, GConnectFlags(0));
    auto* native = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_container_add(GTK_CONTAINER(native), GTK_WIDGET(view));
    gtk_window_set_title(native, spec.title.c_str());

    // to_logical converts the spec's units with this window's scale factor; without an inner size
    // the window opens at 800 by 600, and no size goes below 1.
    double scale = gtk_widget_get_scale_factor(GTK_WIDGET(native));
    int width = 800;
    int height = 600;
    if (spec.inner_size) {
        width = std::max(1, to_logical(spec.inner_size->width, spec.inner_size->units, scale));
        height = std::max(1, to_logical(spec.inner_size->height, spec.inner_size->units, scale));
    }
    gtk_window_set_default_size(native, width, height);
    int min_width = 0;
    int min_height = 0;
    if (spec.min_inner_size) {
        min_width = to_logical(spec.min_inner_size->width, spec.min_inner_size->units, scale);
        min_height = to_logical(spec.min_inner_size->height, spec.min_inner_size->units, scale);
    }
    if (!spec.resizable) {
        // GTK sizes a window that cannot be resized from its content's request alone.
        min_width = std::max(min_width, width);
        min_height = std::max(min_height, height);
    }
    // -1 leaves a dimension unrequested: a fixed 1024 by 768 window with no minimum requests 1024
    // by 768, while a resizable one with only a minimum width of 400 requests 400 by -1.
    if (min_width > 0 || min_height > 0)
        gtk_widget_set_size_request(GTK_WIDGET(view), min_width > 0 ? min_width : -1,
                                    min_height > 0 ? min_height : -1);
    gtk_window_set_resizable(native, spec.resizable ? TRUE : FALSE);
    // An unknown parent label, or a parent without a GTK window, is ignored instead of failing the
    // build.
    if (spec.parent_label)
        if (auto parent = std::dynamic_pointer_cast<GtkAppWindow>(window(*spec.parent_label));
            parent && parent->gtk_window())
            gtk_window_set_transient_for(native, parent->gtk_window());
    if (spec.centered)
        gtk_window_set_position(native, GTK_WIN_POS_CENTER);
    else if (spec.position)
        gtk_window_move(native, to_logical(spec.position->x, spec.position->units, scale),
                        to_logical(spec.position->y, spec.position->units, scale));
    if (spec.maximized)
        gtk_window_maximize(native);

    WindowHandlers handlers{std::move(spec.on_navigation), std::move(spec.on_new_window),
                            std::move(spec.on_download), std::move(spec.on_document_title)};
    auto created = std::make_shared<GtkAppWindow>(*this, spec.label, WindowKind::shell, std::move(handlers));
    created->attach(native, view, spec.maximized);
    // Registered before plug-ins hear of it and before loading, so the window is found by label
    // and by view from its first request.
    register_window(created);
    guarded("a plug-in's window hook", [&] { notify_window_created(*created); });
    // WebKit opens a connection to the host of an address it is told to load even when the filter
    // then refuses it, so such an address is not loaded at all.
    if (!spec.url.empty() && (!filtered || navigation_filter_lets_through(spec.url)))
        webkit_web_view_load_uri(view, spec.url.c_str());
    else if (!spec.url.empty())
        (void)guarded("a navigation handler", [&] {
            // A refused start address goes to the navigation handler as a non-gesture request
            // instead; its answer is discarded.
            return created->handlers().on_navigation(NavigationRequest{spec.url, false});
        });
    // A plug-in hook or the navigation handler may already have closed the window, which then is
    // never shown.
    if (!created->is_closed())
        gtk_widget_show_all(GTK_WIDGET(native));
    return WindowPtr(created);
}

// A linear search over a snapshot of the registry; a null or unknown view gives nullptr.
std::shared_ptr<GtkAppWindow> GtkApp::window_for_view(WebKitWebView* view) const {
    if (!view)
        return nullptr;
    for (const auto& window : windows())
        if (auto native = std::dynamic_pointer_cast<GtkAppWindow>(window);
            native && native->web_view() == view)
            return native;
    return nullptr;
}

void GtkApp::window_destroyed(GtkAppWindow& window) {
    // Forgets the shell page, so web processes started later do not receive its scripts.
    if (auto page = m_shell_page_ids.find(window.label()); page != m_shell_page_ids.end()) {
        m_shell_pages.erase(page->second);
        m_shell_page_ids.erase(page);
    }
    // Only the destruction of the last window goes further.
    if (!unregister_window(window.label()))
        return;
    // Before the setup hook has made its windows, having none is no reason to stop yet.
    if (!m_setup_done) {
        m_emptied_during_setup = true;
        return;
    }
    quit_loop();
}

void GtkApp::quit_loop() {
    // Outside gtk_main there is no loop to leave, so nothing happens.
    if (gtk_main_level() > 0)
        gtk_main_quit();
}

// ---------------------------------------------------------------------------------------------
// Popups

GtkWidget* GtkApp::create_popup(GtkAppWindow& opener, WebKitNavigationAction* action) {
    // Returns nullptr when the handler declines, the label is taken, or the opener has no view or
    // window.
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    NavigationRequest request{uri ? uri : "", webkit_navigation_action_is_user_gesture(action) != FALSE};
    auto popup = guarded("a new-window handler", [&] { return opener.handlers().on_new_window(request); });
    if (!popup || has_window(popup->label) || !opener.web_view() || !opener.gtk_window())
        return nullptr;

    // Related to its opener, so that the page gets a live window, but with a content manager of
    // its own: a popup has no navigation policy, so the opener's navigation filter is not for it.
    auto manager = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", opener.web_view(),
                                              "user-content-manager", manager.get(), "settings",
                                              m_settings.get(), nullptr));
    // The record now belongs to the view's object data, whose destroy notify frees it if the view
    // dies before either handler below steals it.
    auto* pending = new PendingPopup{m_link, std::move(*popup)};
    // Captured now, since the opener may move or resize before the popup is shown.
    gtk_window_get_size(opener.gtk_window(), &pending->opener_width, &pending->opener_height);
    gtk_window_get_position(opener.gtk_window(), &pending->opener_position.first,
                            &pending->opener_position.second);
    g_object_set_data_full(G_OBJECT(view), popup_key, pending,
                           [](gpointer data) { delete static_cast<PendingPopup*>(data); });

    // WebKit passes on window.open's features right after this handler returns, within the same
    // dispatch, reporting the parts the page left out as 0; its own placement follows later. A
    // high-priority idle marks the end of the first.
    g_signal_connect(webkit_web_view_get_window_properties(view), "notify::geometry",
                     G_CALLBACK(&GtkApp::on_popup_geometry), pending);
    auto seal = GSourcePtr::adopt(g_idle_source_new());
    g_source_set_priority(seal.get(), G_PRIORITY_HIGH);
    g_source_set_callback(
        seal.get(),
        [](gpointer data) -> gboolean {
            // Looks the record up instead of capturing it: once the popup was shown or closed
            // early, the data is gone and nothing is touched.
            if (auto* pending = static_cast<PendingPopup*>(g_object_get_data(G_OBJECT(data), popup_key)))
                pending->sealed = true;
            return G_SOURCE_REMOVE;
        },
        // The source owns this reference and gives it back when it is destroyed, on the main loop.
        GObjectPtr<WebKitWebView>::ref(view).release(), g_object_unref);
    g_source_attach(seal.get(), g_main_context_default());

    // Exactly one of these consumes the record; each disconnects both, so the other never runs.
    g_signal_connect(view, "ready-to-show", G_CALLBACK(&GtkApp::on_popup_ready), nullptr);
    g_signal_connect(view, "close", G_CALLBACK(&GtkApp::on_popup_closed_early), nullptr);
    return GTK_WIDGET(view);
}

void GtkApp::on_popup_geometry(WebKitWindowProperties* properties, GParamSpec*, gpointer data) {
    auto* pending = static_cast<PendingPopup*>(data);
    if (pending->sealed)
        return;
    GdkRectangle geometry;
    webkit_window_properties_get_geometry(properties, &geometry);
    // Each notification overwrites the last, so the final values before sealing win.
    pending->requested = {geometry.x, geometry.y, geometry.width, geometry.height};
}

void GtkApp::on_popup_ready(WebKitWebView* view, gpointer) {
    // Stealing removes the record without running its destroy notify, passing ownership to the
    // unique_ptr below.
    auto* raw = static_cast<PendingPopup*>(g_object_steal_data(G_OBJECT(view), popup_key));
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(&GtkApp::on_popup_ready), nullptr);
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(&GtkApp::on_popup_closed_early),
                                         nullptr);
    if (!raw)
        return;
    std::unique_ptr<PendingPopup> pending(raw);
    // The geometry handler was connected with the record as data, so it is disconnected by that
    // pointer before the record is freed.
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_window_properties(view), raw);
    GtkApp* app = pending->link->app;
    // The app has ended: the view is destroyed instead of shown.
    if (!app) {
        discard_view(view);
        return;
    }
    app->show_popup(view, std::move(*pending));
}

void GtkApp::on_popup_closed_early(WebKitWebView* view, gpointer) {
    // The page closed its popup before WebKit asked for it to be shown.
    auto* raw = static_cast<PendingPopup*>(g_object_steal_data(G_OBJECT(view), popup_key));
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(&GtkApp::on_popup_ready), nullptr);
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(&GtkApp::on_popup_closed_early),
                                         nullptr);
    if (raw) {
        g_signal_handlers_disconnect_by_data(webkit_web_view_get_window_properties(view), raw);
        delete raw;
    }
    // The view is destroyed whether or not a record was still attached.
    discard_view(view);
}

void GtkApp::show_popup(WebKitWebView* view, PendingPopup popup) {
    // Checked again, because another window may have taken the label since create_popup.
    if (has_window(popup.spec.label)) {
        discard_view(view);
        return;
    }
    auto* native = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(native, popup.spec.title.c_str());
    auto placement =
        place_popup(popup.requested, popup.opener_width, popup.opener_height, popup.opener_position);
    // The placement is clamped to at least 1 by 1, and a position is applied only when place_popup
    // gives one.
    gtk_window_set_default_size(native, std::max(1, placement.width), std::max(1, placement.height));
    if (placement.position)
        gtk_window_move(native, placement.position->first, placement.position->second);
    gtk_container_add(GTK_CONTAINER(native), GTK_WIDGET(view));

    // Popups get only title and download handlers: no navigation filter, no new-window handling,
    // and as WindowKind::popup their page calls are refused by the gate.
    WindowHandlers handlers;
    handlers.on_document_title = std::move(popup.spec.on_document_title);
    handlers.on_download = std::move(popup.spec.on_download);
    auto created =
        std::make_shared<GtkAppWindow>(*this, popup.spec.label, WindowKind::popup, std::move(handlers));
    created->attach(native, view, false);
    register_window(created);
    if (popup.spec.after_build)
        guarded("a popup's after-build hook", [&] { popup.spec.after_build(*created); });
    if (!created->is_closed())
        gtk_widget_show_all(GTK_WIDGET(native));
}

// ---------------------------------------------------------------------------------------------
// Scheme requests and page calls

void GtkApp::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    // The route carries the Link, so a request arriving after the app ended fails at once.
    auto* route = static_cast<SchemeRoute*>(data);
    GtkApp* app = route->link->app;
    if (!app) {
        fail_scheme_request(request, "the application has ended");
        return;
    }
    app->handle_scheme_request(*route, request);
}

void GtkApp::handle_scheme_request(const SchemeRoute& route, WebKitURISchemeRequest* request) {
    // Made first, so every path below either answers or hands the responder on.
    auto responder = make_scheme_responder(request, m_queue);
    auto parsed = read_scheme_request(request);
    // An unreadable request answers 400 with the reason as plain text.
    if (!parsed) {
        responder.respond(SchemeResponse{
            400, {{"Content-Type", "text/plain; charset=utf-8"}}, to_bytes(parsed.error().text())});
        return;
    }
    switch (route.route) {
    case Route::asset:
        responder.respond(serve_embedded_file(config().embedded_files, *parsed));
        return;
    case Route::ipc:
        handle_ipc_request(request, std::move(*parsed), std::move(responder));
        return;
    case Route::handler:
        break;
    }
    const SchemeHandler* handler = scheme_handler(route.scheme);
    // A registered but empty std::function counts as no handler and answers 404.
    if (!handler || !*handler) {
        responder.respond(SchemeResponse{404, {}, {}});
        return;
    }
    // The handler takes the request and responder and may answer later.
    guarded("a scheme handler", [&] { (*handler)(*this, std::move(*parsed), std::move(responder)); });
}

void GtkApp::handle_ipc_request(WebKitURISchemeRequest* request, SchemeRequest parsed,
                                SchemeResponder responder) {
    // A request that is not a page call answers 404 without reaching the gate.
    auto ipc = parse_ipc_request(parsed);
    if (!ipc) {
        responder.respond(SchemeResponse{404, {}, {}});
        return;
    }
    // The request names its view, which is what tells a shell window from a popup: a popup runs
    // its opener's scripts and so carries the same key.
    CallerInfo caller;
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    auto window = window_for_view(view);
    caller.window = window;
    caller.shell_window = window && window->kind() == WindowKind::shell;
    // The gate checks the window's committed address, not anything the request states, against the
    // app origin.
    if (window)
        caller.view_url = window->committed_url();
    // A missing Origin header becomes empty text, which the gate refuses.
    caller.origin_header = std::string(parsed.headers.get("Origin").value_or(""));
    caller.key_header = ipc_key_of(parsed);

    // Invocation and responder sit behind shared pointers so the posted work and the resolver can
    // be copied; every answer goes through ipc_response.
    auto invocation = std::make_shared<Invocation>();
    invocation->command = std::move(ipc->command);
    invocation->payload = std::move(ipc->payload);
    invocation->headers = std::move(ipc->headers);
    auto shared_responder = std::make_shared<SchemeResponder>(std::move(responder));
    invocation->resolver = Resolver(
        [shared_responder](Answer answer) { shared_responder->respond(ipc_response(std::move(answer))); });
    // Commands run from the loop, not inside WebKit's callback: a synchronous one may open a
    // dialog with a loop of its own.
    m_queue->post([this, invocation, caller] { dispatch_invocation(std::move(*invocation), caller); });
}

// ---------------------------------------------------------------------------------------------
// Downloads

void GtkApp::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
    static_cast<GtkApp*>(self)->handle_download(download);
}

// Only downloads from a known window with a download handler get a destination handler here.
void GtkApp::handle_download(WebKitDownload* download) {
    auto window = window_for_view(webkit_download_get_web_view(download));
    if (!window || !window->handlers().on_download)
        return;
    // A heap weak_ptr, freed with the closure, lets on_decide_destination tell whether the window
    // still exists.
    g_signal_connect_data(
        download, "decide-destination", G_CALLBACK(on_decide_destination),
        new std::weak_ptr<GtkAppWindow>(window),
        [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<GtkAppWindow>*>(data); },
        GConnectFlags(0));
}

// ---------------------------------------------------------------------------------------------
// Loop, monitors, opener

int GtkApp::run() {
    require_main("run");
    // A second call ends the process.
    if (m_ran)
        fail_fast("the event loop of the application can run only once");
    m_ran = true;

    // Queued at high priority, so setup runs as soon as gtk_main starts, ahead of default-priority
    // work; the Link copy makes it a no-op once the app is gone.
    auto setup = GSourcePtr::adopt(g_idle_source_new());
    g_source_set_priority(setup.get(), G_PRIORITY_HIGH);
    g_source_set_callback(
        setup.get(),
        [](gpointer data) -> gboolean {
            if (GtkApp* app = (*static_cast<std::shared_ptr<Link>*>(data))->app)
                app->run_setup_once();
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Link>(m_link),
        [](gpointer data) { delete static_cast<std::shared_ptr<Link>*>(data); });
    g_source_attach(setup.get(), g_main_context_default());

    gtk_main();
    // Exit hooks run after gtk_main returns; the exit code is 0 in every case.
    guarded("a plug-in's exit hook", [&] { notify_exit(); });
    return 0;
}

void GtkApp::run_setup_once() {
    auto status = guarded("the setup hook", [&] { return run_setup(); });
    // A failing setup hook ends the process with its error text instead of returning an exit code.
    if (!status)
        fail_fast("Failed to setup app: " + status.error().text());
    // From here the last window closing quits the loop; before this, window_destroyed only notes
    // it.
    m_setup_done = true;
    // A setup that closed every window it made leaves nothing to wait for.
    if (m_emptied_during_setup && windows().empty())
        quit_loop();
}

std::vector<Monitor> GtkApp::monitors() const {
    // Both monitor queries end the process when called off the main thread.
    require_main("monitors");
    return list_monitors(gdk_display_get_default());
}

std::optional<Monitor> GtkApp::primary_monitor() const {
    require_main("primary_monitor");
    return primary_monitor_of(gdk_display_get_default());
}

// Has no thread check; the error is GLib's message, or "unknown error" when none came back.
Status GtkApp::open_url(const std::string& url) {
    GErrorPtr error;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, error.out()))
        return make_error(message_of(error));
    return {};
}

void GtkApp::post_to_main(std::function<void()> work) {
    m_queue->post(std::move(work));
}

bool GtkApp::on_main_thread() const {
    return is_main_thread();
}

TimerId GtkApp::start_timer(std::chrono::milliseconds delay, std::function<void()> work) {
    require_main("start_timer");
    // Each call increments the counter before using it, so every call answers a fresh id.
    TimerId id = ++m_last_timer;
    // Clamped to what GLib accepts: -5 ms becomes 0, and anything above G_MAXUINT milliseconds is
    // cut to G_MAXUINT.
    auto interval = std::clamp<std::chrono::milliseconds::rep>(delay.count(), 0, G_MAXUINT);
    auto source = GSourcePtr::adopt(g_timeout_source_new(static_cast<guint>(interval)));
    g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
    g_source_set_callback(source.get(), &GtkApp::on_timer, new PendingTimer{m_link, id, std::move(work)},
                          [](gpointer data) { delete static_cast<PendingTimer*>(data); });
    // Maps the app's id to GLib's source id, which stop_timer and the destructor remove.
    m_timers.emplace(id, g_source_attach(source.get(), g_main_context_default()));
    return id;
}

void GtkApp::stop_timer(TimerId id) {
    require_main("stop_timer");
    auto found = m_timers.find(id);
    if (found == m_timers.end())
        return;
    // Erased first; removing the source runs the destroy notify that frees the PendingTimer.
    guint source = found->second;
    m_timers.erase(found);
    g_source_remove(source);
}

gboolean GtkApp::on_timer(gpointer data) {
    auto& pending = *static_cast<PendingTimer*>(data);
    // Erased before the work runs, so the work can stop its own id harmlessly or start new timers.
    if (GtkApp* app = pending.link->app) {
        app->m_timers.erase(pending.id);
        guarded("a timer's work", [&] { pending.work(); });
    }
    // Returning G_SOURCE_REMOVE makes every timer fire once; after the app has ended the work is
    // dropped without running.
    return G_SOURCE_REMOVE;
}

} // namespace velmara::gtk
