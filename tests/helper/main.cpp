// A second process for tests that need one; the first argument names the role, the rest are the
// role's own. Exit codes: 0 and the role's documented codes; 2 for a usage error.
#include "common/fs.hpp"
#include "platform/app.hpp"
#include "platform/single_instance.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using namespace velmara;

namespace {

// Just enough of an application for a plug-in's initialisation; nothing here runs a loop.
class NoDialogs final : public Dialogs {
  public:
    std::optional<DialogPicks> pick(const FileDialogSpec&) override { return std::nullopt; }
    void message(MessageDialogSpec, std::function<void(bool)>) override {}
};

class HelperApp final : public AppCore {
  public:
    explicit HelperApp(AppBuilder builder) : AppCore(std::move(builder), GeneratedConfig{}, Paths{}) {}

    Status start() { return initialize_plugins(); }

    Dialogs& dialogs() override { return m_dialogs; }
    Result<WindowPtr> build_window(WindowSpec) override { return make_error("no windows here"); }
    std::vector<Monitor> monitors() const override { return {}; }
    std::optional<Monitor> primary_monitor() const override { return std::nullopt; }
    Status open_url(const std::string&) override { return make_error("no opener here"); }
    void post_to_main(std::function<void()>) override {}
    bool on_main_thread() const override { return true; }
    TimerId start_timer(std::chrono::milliseconds, std::function<void()>) override { return 1; }
    void stop_timer(TimerId) override {}
    int run() override { return 0; }

  private:
    NoDialogs m_dialogs;
};

// second-start RUNTIME_DIR IDENTIFIER [ARGS...]: a start of the application with the
// single-instance plug-in. It hands over and exits with 0, or prints "separate instance" and exits
// with 3 when it would run on as an instance of its own, or exits with 4 when initialisation fails.
int second_start(const std::vector<std::string>& args) {
    if (args.size() < 2)
        return 2;
    AppBuilder builder;
    builder.plugin(std::make_unique<SingleInstance>(args[1], std::filesystem::path(args[0]),
                                                    [](App&, std::vector<std::string>, std::string) {}));
    HelperApp app(std::move(builder));
    if (auto status = app.start(); !status) {
        std::fprintf(stderr, "%s\n", status.error().text().c_str());
        return 4;
    }
    std::printf("separate instance\n");
    return 3;
}

// early-hand-over RUNTIME_DIR IDENTIFIER [ARGS...]: the hand-over a start tries before it builds
// its application. Exits with 0 when a running instance took it, 3 when the start would go on.
int early_hand_over(const std::vector<std::string>& args) {
    if (args.size() < 2)
        return 2;
    return hand_over_to_running_instance(args[1], std::filesystem::path(args[0])) ? 0 : 3;
}

int outcome_code(HandoverOutcome outcome) {
    switch (outcome) {
    case HandoverOutcome::delivered:
        return 0;
    case HandoverOutcome::not_acknowledged:
        return 1;
    case HandoverOutcome::no_instance:
        return 3;
    }
    return 2;
}

// Sends a well-formed message without checking who listens: 0 when a byte came back, 1 when the
// connection ended without one, 3 when it could not connect.
int raw_hand_over(const std::filesystem::path& socket_path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return 3;
    auto message = encode_handover({"raw"}, "/");
    (void)::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    pollfd fds[1] = {{fd, POLLIN, 0}};
    std::uint8_t byte = 0;
    bool answered = ::poll(fds, 1, 5000) > 0 && ::recv(fd, &byte, 1, 0) == 1;
    ::close(fd);
    return answered ? 0 : 1;
}

// hand-over-as UID RUNTIME_DIR IDENTIFIER: drops to the user, tries hand_over() and then a raw
// message that skips the client's own check of the listener. Exits with 10 times the code of the
// first (0 delivered, 1 not acknowledged, 3 no instance) plus that of raw_hand_over(); 5 when the
// user cannot be taken.
int hand_over_as(const std::vector<std::string>& args) {
    if (args.size() < 3)
        return 2;
    char* end = nullptr;
    auto uid = static_cast<uid_t>(std::strtoul(args[0].c_str(), &end, 10));
    if (args[0].empty() || *end != '\0')
        return 2;
    if (::setgid(uid) != 0 || ::setuid(uid) != 0)
        return 5;
    int first = outcome_code(hand_over(args[1], args[2], {"from-" + args[0]}, "/", std::chrono::seconds(5)));
    return 10 * first + raw_hand_over(std::filesystem::path(args[1]) / (args[2] + ".sock"));
}

// stalled-write TARGET: writes a new version of TARGET atomically and stops just before the rename,
// its temporary file whole beside the target; prints "written" and waits there to be killed. Exits
// with 1 when the write fails first.
int stalled_write(const std::vector<std::string>& args) {
    if (args.size() != 1)
        return 2;
    AtomicWriteOptions options;
    options.before_rename = []() -> bool {
        std::printf("written\n");
        std::fflush(stdout);
        for (;;)
            ::pause();
    };
    auto written = write_file_atomically(args[0], std::string_view("from the helper"), options);
    std::fprintf(stderr, "%s\n", !written ? written.error().message.c_str() : "renamed");
    return 1;
}

struct Role {
    std::string_view name;
    int (*run)(const std::vector<std::string>& args);
};

constexpr Role roles[] = {
    {"second-start", second_start},
    {"early-hand-over", early_hand_over},
    {"hand-over-as", hand_over_as},
    {"stalled-write", stalled_write},
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: test_helper ROLE ...\n");
        return 2;
    }
    std::vector<std::string> args(argv + 2, argv + argc);
    for (const auto& role : roles)
        if (role.name == argv[1])
            return role.run(args);
    std::fprintf(stderr, "unknown role %s\n", argv[1]);
    return 2;
}
