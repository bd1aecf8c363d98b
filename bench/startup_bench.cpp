// Start-up and memory: the real velmara-desktop against a bare WebKitGTK program (bare_webkit) on
// the same page, each started fresh many times with new HOME and XDG folders. Measures the time
// from exec to the page's load event (the page then sets its title, which is watched on the X
// server) and the resident memory of the UI process. Needs a display.

#include "bench_support.hpp"

// Xlib's names (Window, the macro Status) clash with the platform's, so Xlib comes after the
// shell's own headers and its Window is always written ::Window.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace velmara::bench {
namespace {

// Every figure and ratio printed at the end is reported under this name as its first argument.
constexpr const char* benchmark = "startup";
// Round 0 starts every program but its samples are dropped, so with 1 warm-up round and 10 runs
// each program is started 11 times and keeps 10 samples.
constexpr int warm_up = 1;
constexpr int runs = 10;
// A run that passes this limit is ended, sets the problem text and stops the whole benchmark, not
// just that program.
constexpr auto load_limit = std::chrono::seconds(30);
// print_runs labels the settled reading "1 s after load", so that label has to change along with
// this value.
constexpr auto settle = std::chrono::milliseconds(1000);
// The comparison in TitleWatch::shows is exact, so this must match, byte for byte, the title the
// page's script sets.
constexpr const char* loaded_title = "vmbench-loaded";

// The script changes the title only inside the load handler, so seeing the new title on the X
// server means the load event has fired.
constexpr std::string_view page =
    R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>vmbench</title></head>
<body><p>Hello.</p><script>
addEventListener("load", () => { document.title = "vmbench-loaded"; });
</script></body></html>
)HTML";

struct DisplayClose {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayClose>;

// A window can go between listing and reading it; such errors mean only "not this one".
int ignore_x_errors(Display*, XErrorEvent*) {
    // Returning instead of using Xlib's default handler keeps the process alive; the failed
    // request then only fails that one window's lookup.
    return 0;
}

class TitleWatch {
  public:
    // The error handler set here applies to the whole process, not to this display alone.
    static std::optional<TitleWatch> open() {
        DisplayPtr display(XOpenDisplay(nullptr));
        if (!display)
            return std::nullopt;
        XSetErrorHandler(ignore_x_errors);
        return TitleWatch(std::move(display));
    }

    // Whether a top-level window of the process carries the title.
    bool shows(int pid, std::string_view title) {
        Display* d = m_display.get();
        ::Window root_return = 0;
        ::Window parent = 0;
        ::Window* children = nullptr;
        unsigned count = 0;
        // If the tree cannot be read, the result is false and the caller just polls again.
        if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &count))
            return false;
        bool found = false;
        for (unsigned i = 0; i < count && !found; ++i)
            found = window_pid(children[i]) == pid && window_name(children[i]) == title;
        if (children)
            XFree(children);
        return found;
    }

  private:
    // The atoms are interned once; with False, they are created on the server if they do not exist
    // yet.
    explicit TitleWatch(DisplayPtr display)
        : m_display(std::move(display)), m_pid(XInternAtom(m_display.get(), "_NET_WM_PID", False)),
          m_name(XInternAtom(m_display.get(), "_NET_WM_NAME", False)),
          m_utf8(XInternAtom(m_display.get(), "UTF8_STRING", False)) {}

    // Gives nullopt when the request fails, or an empty string when the type or format differs;
    // the length 1024 is in 32-bit units, so a longer value is cut at 4096 bytes.
    std::optional<std::string> property(::Window window, Atom name, Atom type) {
        Atom actual = 0;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(m_display.get(), window, name, 0, 1024, False, type, &actual, &format, &items,
                               &after, &data) != Success ||
            !data)
            return std::nullopt;
        std::string value;
        if (actual == type && format == 8)
            value.assign(reinterpret_cast<const char*>(data), items);
        else if (actual == type && format == 32 && items > 0)
            value = std::to_string(*reinterpret_cast<unsigned long*>(data));
        XFree(data);
        return value;
    }

    int window_pid(::Window window) {
        auto value = property(window, m_pid, XA_CARDINAL);
        // -1 for a missing pid never equals a spawned process's pid.
        return value && !value->empty() ? std::atoi(value->c_str()) : -1;
    }

    // A missing name gives "", which never equals loaded_title.
    std::string window_name(::Window window) { return property(window, m_name, m_utf8).value_or(""); }

    DisplayPtr m_display;
    Atom m_pid;
    Atom m_name;
    Atom m_utf8;
};

// argv[0] must be a path, because posix_spawn does not search PATH; the env pairs go to
// fresh_user_environment.
struct Program {
    std::string name;
    std::vector<std::string> argv;
    std::vector<std::pair<std::string, std::string>> env;
};

struct Sample {
    double load_ms = 0;
    long rss_at_load_kb = 0;
    long rss_settled_kb = 0;
};

// The pointers point into texts' buffers, so texts must outlive the result and stay unchanged; the
// trailing null ends the list as exec requires.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& text : texts)
        out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

// Sends SIGTERM, then checks up to 100 times, 50 ms apart (5 s in all), before SIGKILL and a
// blocking wait; either way the child is reaped.
void end_process(int pid) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

std::optional<Sample> start_once(TitleWatch& watch, const Program& program,
                                 const std::filesystem::path& run_root, std::string& problem) {
    // Copies are taken because c_strings needs writable strings and program is const.
    auto argv_texts = program.argv;
    auto env_texts = fresh_user_environment(run_root, program.env);
    auto argv = c_strings(argv_texts);
    auto envp = c_strings(env_texts);
    auto log = (run_root / "output.log").string();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The open on fd 1 is queued before the dup2, so stderr ends up in the same log file.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    // The clock starts before posix_spawn, so the cost of the spawn itself is part of load_ms.
    auto started = std::chrono::steady_clock::now();
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself rather than setting errno.
    if (rc != 0) {
        problem = program.name + " could not be started: " + std::strerror(rc);
        return std::nullopt;
    }

    Sample sample;
    // Every 2 ms: the title is checked first, then whether the child exited, then the time limit.
    while (true) {
        if (watch.shows(pid, loaded_title)) {
            sample.load_ms = elapsed_ms(started);
            // An unreadable VmRSS is recorded as 0 instead of failing the run.
            sample.rss_at_load_kb = proc_status_kb(pid, "VmRSS").value_or(0);
            break;
        }
        // This waitpid has already reaped the child, so end_process is not needed here.
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            problem = program.name + " ended before its page loaded (see " + log + ")";
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() - started > load_limit) {
            problem = program.name + " did not load its page in time";
            end_process(pid);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The second memory reading comes after a fixed settle delay.
    std::this_thread::sleep_for(settle);
    sample.rss_settled_kb = proc_status_kb(pid, "VmRSS").value_or(0);
    end_process(pid);
    // WebKit's own processes leave once their UI process has gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return sample;
}

// RSS is shown in MiB as kB divided by 1024; for example 204800 kB prints as 200.
void print_runs(const std::string& name, const std::vector<Sample>& samples) {
    std::printf("%s exec to load:", name.c_str());
    for (const auto& s : samples)
        std::printf(" %.0f", s.load_ms);
    std::printf(" ms; VmRSS 1 s after load:");
    for (const auto& s : samples)
        std::printf(" %.0f", static_cast<double>(s.rss_settled_kb) / 1024.0);
    std::printf(" MiB\n");
}

// The field is chosen by a pointer to member, so one helper serves any double field of Sample.
std::optional<double> median_of(const std::vector<Sample>& samples, double Sample::*field) {
    std::vector<double> values;
    for (const auto& s : samples)
        values.push_back(s.*field);
    return median(values);
}

std::optional<double> median_mib(const std::vector<Sample>& samples, long Sample::*field) {
    std::vector<double> values;
    for (const auto& s : samples)
        values.push_back(static_cast<double>(s.*field) / 1024.0);
    return median(values);
}

int run() {
    auto watch = TitleWatch::open();
    if (!watch) {
        std::printf("problem: no X display\n");
        return 1;
    }
    TempFolder root("startup");
    auto app_folder = root / "site/app";
    // Both files are written before either status is looked at, because the initializer list
    // builds both values first.
    for (auto status :
         {write_file(app_folder / "index.html", page), write_file(root / "site/shell.json", "{}")})
        if (!status) {
            std::printf("problem: %s\n", status.error().text().c_str());
            return 1;
        }

    // The order matters: indices 0, 1 and 2 are read below as bare, shell and bare-sandboxed. The
    // bare programs get the page's file path, while the shell gets its folder through
    // VELMARA_DESKTOP_ROOT.
    std::vector<Program> programs = {
        {"bare", {VELMARA_BENCH_BARE_WEBKIT, (app_folder / "index.html").string()}, {}},
        {"shell", {VELMARA_BENCH_SHELL}, {{"VELMARA_DESKTOP_ROOT", app_folder.string()}}},
        {"bare-sandboxed",
         {VELMARA_BENCH_BARE_WEBKIT, "--sandbox", (app_folder / "index.html").string()},
         {}},
    };
    std::vector<std::vector<Sample>> samples(programs.size());
    std::string problem;
    int serial = 0;
    // Once a run sets problem, no further runs are started in any round.
    for (int round = 0; round < warm_up + runs && problem.empty(); ++round) {
        // The programs take turns at going first, so that none always follows another.
        for (std::size_t k = 0; k < programs.size() && problem.empty(); ++k) {
            // With 3 programs: round 0 runs 0,1,2, round 1 runs 1,2,0, and round 2 runs 2,0,1.
            std::size_t index = (round + k) % programs.size();
            // serial is never reset, so every run across all rounds gets its own folder and log.
            auto run_root = root / ("run-" + std::to_string(serial++));
            auto sample = start_once(*watch, programs[index], run_root, problem);
            if (sample && round >= warm_up)
                samples[index].push_back(*sample);
        }
    }
    // The runs are printed even after a problem, so the partial samples are still shown.
    for (std::size_t i = 0; i < programs.size(); ++i)
        print_runs(programs[i].name, samples[i]);
    if (!problem.empty())
        std::printf("problem: %s\n", problem.c_str());

    auto bare_load = median_of(samples[0], &Sample::load_ms);
    auto shell_load = median_of(samples[1], &Sample::load_ms);
    auto bare_rss = median_mib(samples[0], &Sample::rss_settled_kb);
    auto shell_rss = median_mib(samples[1], &Sample::rss_settled_kb);
    auto bare_rss_load = median_mib(samples[0], &Sample::rss_at_load_kb);
    auto shell_rss_load = median_mib(samples[1], &Sample::rss_at_load_kb);
    if (bare_load)
        print_figure(benchmark, "bare_exec_to_load", *bare_load, "ms");
    if (shell_load)
        print_figure(benchmark, "shell_exec_to_load", *shell_load, "ms");
    // The medians are passed as optionals without checking, so a missing median reaches
    // print_ratio as is.
    print_ratio(benchmark, "shell_vs_bare_time", shell_load, bare_load, Goal::at_most, 1.10);
    // The shell runs its web processes sandboxed; so does this bare program.
    auto sandboxed_load = median_of(samples[2], &Sample::load_ms);
    if (sandboxed_load)
        print_figure(benchmark, "bare_sandboxed_exec_to_load", *sandboxed_load, "ms");
    print_ratio(benchmark, "shell_vs_bare_sandboxed_time", shell_load, sandboxed_load, Goal::at_most, 1.10);
    if (bare_rss_load)
        print_figure(benchmark, "bare_ui_rss_at_load", *bare_rss_load, "MiB");
    if (shell_rss_load)
        print_figure(benchmark, "shell_ui_rss_at_load", *shell_rss_load, "MiB");
    if (bare_rss)
        print_figure(benchmark, "bare_ui_rss_settled", *bare_rss, "MiB");
    if (shell_rss)
        print_figure(benchmark, "shell_ui_rss_settled", *shell_rss, "MiB");
    print_ratio(benchmark, "shell_vs_bare_rss", shell_rss, bare_rss, Goal::at_most, 1.10);
    // Any problem makes the exit status 1, even though the figures were already printed.
    return problem.empty() ? 0 : 1;
}

} // namespace
} // namespace velmara::bench

int main() {
    return velmara::bench::run();
}
