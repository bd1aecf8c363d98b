#pragma once

// The window-state plug-in: restores the size, place and state of the windows its filter admits
// when they are created, keeps their records current while they live, and writes them to one JSON
// file in the configuration folder (on demand and when the application exits).

#include "platform/app.hpp"
#include "platform/result.hpp"
#include "platform/window.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmara {

using StateFlags = std::uint32_t;

namespace state_flag {
inline constexpr StateFlags size = 1;
inline constexpr StateFlags position = 2;
inline constexpr StateFlags maximized = 4;
inline constexpr StateFlags visible = 8;
inline constexpr StateFlags decorations = 16;
inline constexpr StateFlags fullscreen = 32;
inline constexpr StateFlags all = 63;
} // namespace state_flag

// One window's record. Size is the inner size and position the outer one, physical pixels, both
// of the window's normal (not maximized, not full-screen) state; prev_x and prev_y hold the
// position before the latest move, so a move that came with a maximize can be taken back.
struct WindowStateRecord {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t prev_x = 0;
    std::int32_t prev_y = 0;
    bool maximized = false;
    bool visible = true;
    bool decorated = true;
    bool fullscreen = false;
    bool operator==(const WindowStateRecord&) const = default;
};

inline constexpr std::string_view default_window_state_file = ".window-state.json";

// The records of a window-state file; nothing when the file is not one JSON object with distinct
// members. A member whose value is no valid record is left out.
std::optional<std::map<std::string, WindowStateRecord>> parse_window_state(std::string_view text);

class WindowState final : public Plugin {
  public:
    using Filter = std::function<bool(const std::string& label)>;

    WindowState(Filter filter, StateFlags flags,
                std::string file_name = std::string(default_window_state_file));
    WindowState(const WindowState&) = delete;
    WindowState& operator=(const WindowState&) = delete;
    ~WindowState() override;

    std::string_view name() const override { return "window-state"; }

    void on_window_created(App& app, Window& window) override;
    // Writes the records it tracks with the plug-in's flags; the windows are gone by then.
    void on_exit(App& app) override;

    // Any thread. Refreshes the records of the live tracked windows from the windows themselves
    // (on the main thread) for the given flags and writes the file. Saves run one at a time.
    Status save(App& app, StateFlags flags);

    // Called between the flush and the rename of every write; answering false abandons the write.
    // Tests use it to stop a save half-way.
    void set_before_rename(std::function<bool()> hook);

    struct Tracker;

  private:
    Status write(App& app);

    Filter m_filter;
    StateFlags m_flags;
    std::string m_file_name;
    std::shared_ptr<Tracker> m_tracker;
    std::mutex m_save_mutex;
    std::function<bool()> m_before_rename;
};

} // namespace velmara
