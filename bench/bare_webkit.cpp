// The smallest program that does the shell's start-up job: one GTK window with one WebKit view that
// shows a page from a custom scheme, the page's title becoming the window's. The start-up
// benchmark compares the shell against it. Usage: bare_webkit [--sandbox] <page file>
// (--sandbox: web processes in WebKit's bubblewrap sandbox, as the shell runs them)

#include <cstdio>
#include <fstream>
#include <gtk/gtk.h>
#include <iterator>
#include <memory>
#include <string>
#include <webkit2/webkit2.h>

namespace {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T> using Owned = std::unique_ptr<T, GObjectUnref>;

struct BytesUnref {
    void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
    const auto* page = static_cast<const std::string*>(data);
    std::unique_ptr<GBytes, BytesUnref> bytes(g_bytes_new(page->data(), page->size()));
    Owned<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    Owned<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(page->size())));
    webkit_uri_scheme_response_set_content_type(response.get(), "text/html; charset=utf-8");
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void follow_title(WebKitWebView* view, GParamSpec*, gpointer window) {
    const char* title = webkit_web_view_get_title(view);
    if (title && *title)
        gtk_window_set_title(GTK_WINDOW(window), title);
}

} // namespace

int main(int argc, char** argv) {
    bool sandbox = argc == 3 && std::string(argv[1]) == "--sandbox";
    if (argc != 2 && !sandbox) {
        std::fprintf(stderr, "usage: bare_webkit [--sandbox] <page file>\n");
        return 2;
    }
    const char* page_file = argv[argc - 1];
    std::ifstream in(page_file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", page_file);
        return 2;
    }
    const std::string page((std::istreambuf_iterator<char>(in)), {});
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "cannot open display\n");
        return 2;
    }

    WebKitWebContext* context = webkit_web_context_get_default();
    if (sandbox)
        webkit_web_context_set_sandbox_enabled(context, TRUE);
    webkit_web_context_register_uri_scheme(context, "velmara", serve_page, const_cast<std::string*>(&page),
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "velmara");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "velmara");

    // The window owns the view, and GTK owns the window until it is destroyed.
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
    gtk_window_set_title(GTK_WINDOW(window), "bare");
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "notify::title", G_CALLBACK(follow_title), window);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "velmara://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
