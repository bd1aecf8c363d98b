#pragma once

// What the benchmark programs share: medians, temporary folders, fresh per-user folders, memory
// figures from /proc, a main-thread ticker, and the two kinds of result line that scripts/bench.sh
// gathers into its table.
//
//   FIGURE <benchmark> <name> <value> <unit>
//   RATIO  <benchmark> <name> <ratio> <at_most|at_least> <goal> <within|over|under>

#include "platform/app.hpp"
#include "platform/types.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velmara::bench {

// The median of the values; nothing for none.
std::optional<double> median(std::vector<double> values);

void print_figure(std::string_view benchmark, std::string_view name, double value, std::string_view unit);

enum class Goal { at_most, at_least };

// Prints the ratio and whether it meets the goal; a missing side prints "n/a".
void print_ratio(std::string_view benchmark, std::string_view name, std::optional<double> measured,
                 std::optional<double> reference, Goal goal, double bound);

// A folder under the system's temporary folder, removed with everything in it at the end.
class TempFolder {
  public:
    explicit TempFolder(const std::string& tag);
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder();

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return m_path / relative; }

  private:
    std::filesystem::path m_path;
};

// Writes the file whole, making its folder; an error says which file could not be written.
Status write_file(const std::filesystem::path& path, std::string_view bytes);

// HOME and the XDG folders (data, config, cache, runtime) set to new folders under the root, so
// that no state of an earlier run or of the person's own session is seen.
Status use_fresh_user_folders(const std::filesystem::path& root);

// The environment with HOME and the XDG folders replaced, for a child process.
std::vector<std::string>
fresh_user_environment(const std::filesystem::path& root,
                       const std::vector<std::pair<std::string, std::string>>& extra);

// The byte at offset i of every generated payload, so that pages and programs can check what
// they received without keeping a copy.
inline std::uint8_t pattern_byte(std::size_t i) {
    return static_cast<std::uint8_t>((static_cast<std::uint32_t>(i) * 2654435761u) >> 13);
}
Bytes pattern_bytes(std::size_t size);
// The same formula in script, for pages: patternByte(i).
std::string_view pattern_byte_script();

// A kB figure of /proc/<pid>/status ("VmRSS", "VmHWM"); nothing when it cannot be read.
std::optional<long> proc_status_kb(int pid, std::string_view key);
std::optional<long> self_status_kb(std::string_view key);

double elapsed_ms(std::chrono::steady_clock::time_point since);

// Runs the work on the application's main thread every period until stopped; the work runs at
// most once at a time.
class MainTicker {
  public:
    MainTicker(App& app, std::chrono::milliseconds period, std::function<void()> work);
    MainTicker(const MainTicker&) = delete;
    MainTicker& operator=(const MainTicker&) = delete;
    ~MainTicker();

    void stop();

  private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
    std::thread m_thread;
};

// Closes every window of the application, which ends its event loop. Main thread.
void close_all_windows(App& app);

// A JSON value from text that begins with the prefix; nothing for anything else.
std::optional<Json> json_after_prefix(const std::string& text, std::string_view prefix);

} // namespace velmara::bench
