/*
 * Helpers shared by the benchmark programs: medians, FIGURE and RATIO lines on standard output,
 * temporary and fresh per-user folders, memory figures read from /proc, and a ticker that runs
 * work on the application's main thread. Every printing function flushes after its line, so a
 * script reading the output sees each result as it is written. use_fresh_user_folders changes this
 * process's own environment, while fresh_user_environment builds a list for a child and leaves its
 * own alone; both make the same folder set under a root. MainTicker keeps its state behind a
 * shared pointer held by the ticker, its timing thread and each posted tick, so a tick that runs
 * late still finds that state.
 */
#include "bench_support.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

// Declared here for the walk over the inherited environment in fresh_user_environment.
extern char** environ;

namespace velmara::bench {

// Takes the vector by value, so sorting leaves the caller's values in their order. For {3, 1, 2}
// the sorted middle is 2; for {4, 1, 3, 2} it is the mean of 2 and 3, which is 2.5.
std::optional<double> median(std::vector<double> values) {
    if (values.empty())
        return std::nullopt;
    std::sort(values.begin(), values.end());
    std::size_t mid = values.size() / 2;
    // An odd count gives the single middle element; an even count gives the mean of the two
    // elements on either side of the centre, at mid - 1 and mid.
    if (values.size() % 2 == 1)
        return values[mid];
    return (values[mid - 1] + values[mid]) / 2.0;
}

// The %.*s form prints the string_views by length, since they need not end in a zero byte; the
// value gets three decimals.
void print_figure(std::string_view benchmark, std::string_view name, double value, std::string_view unit) {
    std::printf("FIGURE %.*s %.*s %.3f %.*s\n", static_cast<int>(benchmark.size()), benchmark.data(),
                static_cast<int>(name.size()), name.data(), value, static_cast<int>(unit.size()),
                unit.data());
    // Flushed at once, so a script reading through a pipe gets the line now rather than when a
    // buffer fills.
    std::fflush(stdout);
}

void print_ratio(std::string_view benchmark, std::string_view name, std::optional<double> measured,
                 std::optional<double> reference, Goal goal, double bound) {
    const char* relation = goal == Goal::at_most ? "at_most" : "at_least";
    // A missing side, or a reference of zero or below, prints n/a for both the ratio and the
    // verdict, which also keeps the division below from dividing by zero.
    if (!measured || !reference || *reference <= 0) {
        std::printf("RATIO %.*s %.*s n/a %s %.2f n/a\n", static_cast<int>(benchmark.size()), benchmark.data(),
                    static_cast<int>(name.size()), name.data(), relation, bound);
    } else {
        double ratio = *measured / *reference;
        // Example: measured 20000 and reference 25000 give 0.8; with at_least and a bound of 2.0
        // the goal is not met, so the verdict is "under".
        bool met = goal == Goal::at_most ? ratio <= bound : ratio >= bound;
        const char* verdict = met ? "within" : (goal == Goal::at_most ? "over" : "under");
        std::printf("RATIO %.*s %.*s %.3f %s %.2f %s\n", static_cast<int>(benchmark.size()), benchmark.data(),
                    static_cast<int>(name.size()), name.data(), ratio, relation, bound, verdict);
    }
    std::fflush(stdout);
}

TempFolder::TempFolder(const std::string& tag) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("velmara-bench-" + tag + "-XXXXXX")).string();
    // mkdtemp replaces the trailing XXXXXX of the pattern in place and creates the folder with
    // mode 0700. A failure prints the reason and aborts, because a constructor has no result to
    // carry it.
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    m_path = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ec;
    // Removal errors land in the error code and are ignored, so the destructor never throws.
    std::filesystem::remove_all(m_path, ec);
}

Status write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::error_code ec;
    // Errors from making the folder are not checked here; if the folder is missing, the open fails
    // and the stream's state reports it below.
    std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Checked after close, so a failure while flushing the last bytes is reported too.
    if (!out)
        return make_error("cannot write " + path.string());
    return {};
}

namespace {

// The one list of variables and their folders, so that making, exporting and overriding all use
// the same set.
std::vector<std::pair<std::string, std::filesystem::path>> user_folders(const std::filesystem::path& root) {
    return {{"HOME", root / "home"},
            {"XDG_DATA_HOME", root / "home/.local/share"},
            {"XDG_CONFIG_HOME", root / "home/.config"},
            {"XDG_CACHE_HOME", root / "home/.cache"},
            {"XDG_RUNTIME_DIR", root / "runtime"}};
}

// Stops at the first folder that cannot be made. create_directories leaves existing folders alone,
// so calling this again on the same root succeeds.
Status make_user_folders(const std::filesystem::path& root) {
    for (const auto& [name, folder] : user_folders(root)) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec)
            return make_error("cannot make " + folder.string() + ": " + ec.message());
    }
    // The runtime folder must be private, as the session's own is.
    ::chmod((root / "runtime").c_str(), 0700);
    return {};
}

} // namespace

Status use_fresh_user_folders(const std::filesystem::path& root) {
    // All folders are made before any variable is exported, so a failure leaves the environment as
    // it was; setenv with overwrite 1 replaces any value the session had.
    if (auto made = make_user_folders(root); !made)
        return made;
    for (const auto& [name, folder] : user_folders(root))
        ::setenv(name.c_str(), folder.c_str(), 1);
    return {};
}

std::vector<std::string>
fresh_user_environment(const std::filesystem::path& root,
                       const std::vector<std::pair<std::string, std::string>>& extra) {
    (void)make_user_folders(root);
    // The replacements: the user folders first, then the extra pairs, in that order.
    std::vector<std::pair<std::string, std::string>> replaced;
    for (const auto& [name, folder] : user_folders(root))
        replaced.emplace_back(name, folder.string());
    for (const auto& pair : extra)
        replaced.push_back(pair);
    std::vector<std::string> env;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        auto eq = text.find('=');
        std::string_view name = text.substr(0, eq);
        // An inherited entry is dropped when its name matches any replacement; an entry with no
        // '=' has eq at npos, so its whole text is the name.
        bool overridden =
            std::any_of(replaced.begin(), replaced.end(), [&](const auto& r) { return r.first == name; });
        if (!overridden)
            env.emplace_back(text);
    }
    // The replacements are appended after the kept entries, user folders first, then the extras.
    for (const auto& [name, value] : replaced)
        env.push_back(name + "=" + value);
    return env;
}

Bytes pattern_bytes(std::size_t size) {
    // Fills offsets 0 to size - 1 with pattern_byte, so a receiver can check each byte by its
    // offset alone.
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = pattern_byte(i);
    return bytes;
}

// Must stay in step with pattern_byte: >>> 13 is the unsigned shift, and & 255 matches the
// narrowing to uint8_t.
std::string_view pattern_byte_script() {
    // Math.imul keeps the product in 32 bits, as the unsigned multiplication does natively.
    return "function patternByte(i) { return (Math.imul(i, 2654435761) >>> 13) & 255; }";
}

std::optional<long> proc_status_kb(int pid, std::string_view key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // A line matches only when the key is followed directly by a colon, so a key does not
        // match a longer key that starts with it. atol skips the spaces after the colon and stops
        // at " kB". A file that cannot be opened yields no lines and so nothing.
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':')
            return std::atol(line.c_str() + key.size() + 1);
    }
    return std::nullopt;
}

std::optional<long> self_status_kb(std::string_view key) {
    return proc_status_kb(::getpid(), key);
}

double elapsed_ms(std::chrono::steady_clock::time_point since) {
    // A double count of milliseconds, so times under a millisecond keep their fraction.
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// State shared by the ticker, its thread and each posted tick. stopped is guarded by the mutex;
// queued is atomic because the timing thread and the main thread both write it without that lock.
struct MainTicker::Shared {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopped = false;
    std::atomic<bool> queued{false};
    std::function<void()> work;
};

MainTicker::MainTicker(App& app, std::chrono::milliseconds period, std::function<void()> work)
    : m_shared(std::make_shared<Shared>()) {
    m_shared->work = std::move(work);
    m_thread = std::thread([&app, period, shared = m_shared] {
        std::unique_lock lock(shared->mutex);
        // Each wait ends when the period passes or when stop sets stopped and notifies; wait_for
        // returns true only when the predicate holds, which ends the loop.
        while (!shared->wake.wait_for(lock, period, [&] { return shared->stopped; })) {
            // A tick still waiting on the main thread is not queued twice.
            if (shared->queued.exchange(true))
                continue;
            // The posted tick holds its own shared pointer, so the state outlives the ticker if
            // the tick runs afterwards. It reads stopped under the lock, so once stop has returned
            // on the main thread no later tick runs the work.
            app.post_to_main([shared] {
                // Cleared before the work runs, so the timing thread may queue the next tick while
                // this one works; the main thread still runs the ticks one after another.
                shared->queued = false;
                bool stopped = false;
                {
                    std::lock_guard held(shared->mutex);
                    stopped = shared->stopped;
                }
                if (!stopped)
                    shared->work();
            });
        }
    });
}

MainTicker::~MainTicker() {
    stop();
}

void MainTicker::stop() {
    {
        std::lock_guard lock(m_shared->mutex);
        // Set under the lock, so the timing thread's predicate sees it when woken.
        m_shared->stopped = true;
    }
    m_shared->wake.notify_all();
    // A join from the ticker's own thread would throw, so it is skipped there; a second call, as
    // from the destructor after an explicit stop, finds the thread no longer joinable.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

void close_all_windows(App& app) {
    for (const auto& window : app.windows())
        if (!window->is_closed())
            (void)window->close();
}

std::optional<Json> json_after_prefix(const std::string& text, std::string_view prefix) {
    // A text shorter than the prefix, or one that does not start with it, gives nothing. The rest
    // is parsed with exceptions off, and invalid JSON comes back as discarded, which also gives
    // nothing. Example: "vmbench:{"port":1}" with the prefix "vmbench:" gives {"port":1}.
    if (text.size() < prefix.size() || text.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    auto parsed =
        Json::parse(text.begin() + static_cast<std::ptrdiff_t>(prefix.size()), text.end(), nullptr, false);
    if (parsed.is_discarded())
        return std::nullopt;
    return parsed;
}

} // namespace velmara::bench
