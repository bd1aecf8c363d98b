// Page calls that arrive from the web process extension as messages. They pass the same gate as
// the scheme path's calls; what differs is how bytes travel: a file answer goes to the page's
// process as a descriptor, and the body of a write is written by that process into the temporary
// file the command created. Neither passes through this process.

#include "platform/gtk/web_channel.hpp"

#include "common/fs.hpp"
#include "common/json_reader.hpp"
#include "common/os_error.hpp"
#include "platform/gtk/gobject_ptr.hpp"
#include "platform/gtk/gtk_app_impl.hpp"
#include "platform/gtk/web_extension/protocol.hpp"
#include "platform/owned_fd.hpp"

#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <mutex>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmara::gtk {

namespace ext = velmara::web_extension;

namespace {

void log_dropped(const std::string& why) {
    g_printerr("velmara-desktop: a message from a page was dropped: %s\n", why.c_str());
}

// The message a page's call came with, answered once on the main thread. A holder that goes
// elsewhere (work dropped at shutdown) hands the reference to the main loop.
class PendingMessage {
  public:
    explicit PendingMessage(WebKitUserMessage* message)
        : m_message(GObjectPtr<WebKitUserMessage>::ref(message)) {}

    void reply(const ext::Reply& reply, OwnedFd fd = OwnedFd()) {
        std::string name(ext::reply_message_name(reply));
        WebKitUserMessage* answer = nullptr;
        if (fd) {
            auto list = GObjectPtr<GUnixFDList>::adopt(g_unix_fd_list_new());
            GErrorPtr error;
            if (g_unix_fd_list_append(list.get(), fd.get(), error.out()) < 0) {
                send_error(std::string("the file could not be handed over: ") + message_of(error));
                return;
            }
            answer = webkit_user_message_new_with_fd_list(name.c_str(), ext::make_reply(reply), list.get());
        } else {
            answer = webkit_user_message_new(name.c_str(), ext::make_reply(reply));
        }
        webkit_user_message_send_reply(m_message.get(), answer);
    }

    void send_error(const std::string& text) { reply(ext::Reply{ext::Reply::Kind::error, text, 0}); }

  private:
    GObjectPtr<WebKitUserMessage> m_message;
};

// Bytes a command answers through this channel travel as a sealed in-memory file.
OwnedFd memory_file_of(const Bytes& bytes, std::string& error) {
    OwnedFd fd(::memfd_create("velmara-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) {
        error = g_strerror(errno);
        return fd;
    }
    if (auto written = write_all(fd.get(), bytes); !written) {
        error = written.error().message;
        return OwnedFd();
    }
    ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    return fd;
}

void deliver(PendingMessage& message, Answer answer) {
    if (auto* json = std::get_if<Json>(&answer)) {
        message.reply(ext::Reply{ext::Reply::Kind::json, compact_json(*json), 0});
    } else if (auto* rejection = std::get_if<Rejection>(&answer)) {
        message.send_error(rejection->text);
    } else if (auto* file = std::get_if<OpenedFile>(&answer)) {
        message.reply(ext::Reply{ext::Reply::Kind::file, {}, file->size}, std::move(file->fd));
    } else {
        const auto& bytes = std::get<Bytes>(answer);
        std::string error;
        OwnedFd fd = memory_file_of(bytes, error);
        if (!fd)
            message.send_error("the answer could not be handed over: " + error);
        else
            message.reply(ext::Reply{ext::Reply::Kind::file, {}, bytes.size()}, std::move(fd));
    }
}

// One fill of a bytes call: the pool thread that writes the file waits here for the extension's
// report. Whatever keeps it from arriving (the window or its web process gone, the main loop
// ended) settles it with EPIPE.
class FillWait {
  public:
    void settle(int code) {
        std::lock_guard lock(m_mutex);
        if (m_code)
            return;
        m_code = code;
        m_done.notify_all();
    }
    int wait() {
        std::unique_lock lock(m_mutex);
        m_done.wait(lock, [&] { return m_code.has_value(); });
        return *m_code;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    std::optional<int> m_code;
};

// Settles its wait with EPIPE when it goes without having been used.
struct FillGuard {
    std::shared_ptr<FillWait> wait;
    FillGuard(const FillGuard&) = delete;
    FillGuard& operator=(const FillGuard&) = delete;
    explicit FillGuard(std::shared_ptr<FillWait> w) : wait(std::move(w)) {}
    ~FillGuard() { wait->settle(EPIPE); }
};

void on_fill_answer(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<FillGuard>> guard(static_cast<std::shared_ptr<FillGuard>*>(data));
    GErrorPtr error;
    auto reply = GObjectPtr<WebKitUserMessage>::adopt(
        webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, error.out()));
    if (!reply)
        return;
    const char* name = webkit_user_message_get_name(reply.get());
    GUnixFDList* fds = webkit_user_message_get_fd_list(reply.get());
    auto code = ext::read_filled(name ? name : "", webkit_user_message_get_parameters(reply.get()),
                                 fds ? static_cast<std::size_t>(g_unix_fd_list_get_length(fds)) : 0);
    if (!code) {
        log_dropped(code.error().text());
        return;
    }
    (*guard)->wait->settle(*code);
}

// Main thread: hands the descriptor to the page's process and arranges for its report.
void send_fill(const std::weak_ptr<GtkAppWindow>& weak, std::uint64_t call_id, int fd,
               std::shared_ptr<FillGuard> guard) {
    auto window = weak.lock();
    if (!window || window->is_closed() || !window->web_view())
        return;
    auto list = GObjectPtr<GUnixFDList>::adopt(g_unix_fd_list_new());
    if (g_unix_fd_list_append(list.get(), fd, nullptr) < 0)
        return;
    std::string name(ext::fill_message);
    WebKitUserMessage* message =
        webkit_user_message_new_with_fd_list(name.c_str(), ext::make_fill(call_id), list.get());
    webkit_web_view_send_message_to_page(window->web_view(), message, nullptr, on_fill_answer,
                                         new std::shared_ptr<FillGuard>(std::move(guard)));
}

} // namespace

std::optional<std::filesystem::path> find_extension_dir(const std::filesystem::path& executable_dir) {
    for (const char* relative : {VELMARA_EXTENSION_INSTALL_RELDIR, VELMARA_EXTENSION_BUILD_RELDIR}) {
        auto folder = (executable_dir / relative).lexically_normal();
        std::error_code ec;
        if (std::filesystem::is_regular_file(folder / extension_file_name, ec))
            return folder;
    }
    return std::nullopt;
}

void run_in_page(WebKitWebView* view, const std::string& script, bool through_extension) {
    if (!through_extension) {
        webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
        return;
    }
    std::string name(ext::run_message);
    webkit_web_view_send_message_to_page(view, webkit_user_message_new(name.c_str(), ext::make_run(script)),
                                         nullptr, nullptr, nullptr);
}

namespace {

struct SpawnActions {
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t actions;
};

} // namespace

std::optional<std::string> sandbox_unavailable_reason() {
    for (const char* program : {"bwrap", "xdg-dbus-proxy"})
        if (!GCharPtr::adopt(g_find_program_in_path(program)))
            return std::string(program) + " is not installed";
    // WebKit's own set-up needs new user, PID and network namespaces; a machine that refuses them
    // (a container, a kernel setting) refuses the sandbox. The probe runs while GTK starts, so it
    // is spawned without a fork: copying the page tables of a process this size, and the faults
    // on every page it writes afterwards, would slow the start-up it runs beside.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return "bwrap could not be started: " + os_error_text(errno);
    OwnedFd errors_in(ends[0]);
    OwnedFd errors_out(ends[1]);
    SpawnActions spawn;
    posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&spawn.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&spawn.actions, errors_out.get(), STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&spawn.actions, STDERR_FILENO + 1);
    char* argv[] = {const_cast<char*>("bwrap"),
                    const_cast<char*>("--ro-bind"),
                    const_cast<char*>("/"),
                    const_cast<char*>("/"),
                    const_cast<char*>("--unshare-all"),
                    const_cast<char*>("--die-with-parent"),
                    const_cast<char*>("--"),
                    const_cast<char*>("true"),
                    nullptr};
    pid_t child = 0;
    if (int rc = posix_spawnp(&child, "bwrap", &spawn.actions, nullptr, argv, environ); rc != 0)
        return "bwrap could not be started: " + os_error_text(rc);
    errors_out.reset();

    // What it says on refusing, kept short: it goes into one line on stderr.
    std::string text;
    char buffer[512];
    while (true) {
        ssize_t n = ::read(errors_in.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (text.size() < 4096)
            text.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            return "bwrap could not be waited for: " + os_error_text(errno);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return std::nullopt;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return "bwrap cannot make namespaces here" + (text.empty() ? std::string() : " (" + text + ")");
}

gboolean GtkApp::on_page_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
    GtkApp* app = (*static_cast<std::shared_ptr<Link>*>(data))->app;
    return app && app->handle_page_message(view, message) ? TRUE : FALSE;
}

bool GtkApp::handle_page_message(WebKitWebView* view, WebKitUserMessage* message) {
    const char* name = webkit_user_message_get_name(message);
    GUnixFDList* fds = webkit_user_message_get_fd_list(message);
    auto call =
        ext::read_call(name ? name : "", webkit_user_message_get_parameters(message),
                       fds ? static_cast<std::size_t>(g_unix_fd_list_get_length(fds)) : 0, app_origin);
    if (!call) {
        log_dropped(call.error().text());
        return false;
    }
    // Messages name their page, so a popup, which runs its opener's scripts, is told apart here.
    CallerInfo caller;
    auto window = window_for_view(view);
    caller.window = window;
    caller.shell_window = window && window->kind() == WindowKind::shell;
    // The document that called is the committed one: the view's own address names a navigation
    // under way, and stays on a refused one's address.
    if (window)
        caller.view_url = window->committed_url();
    caller.origin_header = std::string(app_origin);
    caller.key_header = call->key;

    auto invocation = std::make_shared<Invocation>();
    invocation->command = std::move(call->command);
    for (auto& [header, value] : call->headers)
        invocation->headers.add(std::move(header), std::move(value));
    invocation->takes_open_file = true;
    if (call->page_bytes) {
        std::weak_ptr<GtkAppWindow> weak = window;
        auto queue = m_queue;
        std::uint64_t id = call->id;
        invocation->payload = PageBytes{
            call->bytes_size, [weak, queue, id](int fd) {
                auto wait = std::make_shared<FillWait>();
                auto guard = std::make_shared<FillGuard>(wait);
                queue->post([weak, id, fd, guard]() mutable { send_fill(weak, id, fd, std::move(guard)); });
                guard.reset();
                return wait->wait();
            }};
    } else {
        // Arguments that are not JSON reach the command as an empty object, as on the scheme path.
        auto parsed = parse_json_bounded(call->args_json, max_ipc_json_depth);
        invocation->payload = parsed ? std::move(*parsed) : Json::object();
    }
    auto pending = std::make_shared<PendingMessage>(message);
    auto queue = m_queue;
    invocation->resolver = Resolver([pending, queue](Answer answer) {
        auto shared = std::make_shared<Answer>(std::move(answer));
        if (is_main_thread())
            deliver(*pending, std::move(*shared));
        else
            queue->post([pending, shared] { deliver(*pending, std::move(*shared)); });
    });
    m_queue->post([this, invocation, caller] { dispatch_invocation(std::move(*invocation), caller); });
    return true;
}

} // namespace velmara::gtk
