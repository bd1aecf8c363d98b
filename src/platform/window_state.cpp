#include "platform/window_state.hpp"

#include "common/fs.hpp"
#include "common/json_reader.hpp"

#include <chrono>
#include <future>
#include <limits>
#include <set>
#include <utility>
#include <vector>

namespace velmara {

struct WindowState::Tracker {
    std::mutex mutex;
    // The records of the windows tracked in this run, also after they are gone.
    std::map<std::string, WindowStateRecord> records;
};

namespace {

// How long a save from another thread waits for the main thread to refresh the records; past it
// the save writes what the window events have kept current.
constexpr std::chrono::milliseconds refresh_wait{2000};

// The members of the file's top-level object, or nothing when the text is no such object or names
// a window twice.
std::optional<JsonValue::Members> file_members(std::string_view text) {
    auto parsed = parse_json_strict(text);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    std::set<std::string_view> names;
    for (const auto& member : parsed->object)
        if (!names.insert(member.first).second)
            return std::nullopt;
    return std::move(parsed->object);
}

std::optional<std::int64_t> integer_of(const JsonValue& value) {
    if (value.kind == JsonValue::Kind::integer)
        return value.integer;
    if (value.kind == JsonValue::Kind::unsigned_integer &&
        value.unsigned_integer <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(value.unsigned_integer);
    return std::nullopt;
}

std::optional<WindowStateRecord> record_of(const JsonValue& value) {
    if (!value.is_object())
        return std::nullopt;
    WindowStateRecord record;
    auto field = [&](std::string_view name) -> const JsonValue* {
        auto found = value.members_named(name);
        return found.size() == 1 ? found.front() : nullptr;
    };
    auto u32 = [&](std::string_view name, std::uint32_t& out) {
        auto* v = field(name);
        auto number = v ? integer_of(*v) : std::nullopt;
        if (!number || *number < 0 || *number > std::numeric_limits<std::uint32_t>::max())
            return false;
        out = static_cast<std::uint32_t>(*number);
        return true;
    };
    auto i32 = [&](std::string_view name, std::int32_t& out) {
        auto* v = field(name);
        auto number = v ? integer_of(*v) : std::nullopt;
        if (!number || *number < std::numeric_limits<std::int32_t>::min() ||
            *number > std::numeric_limits<std::int32_t>::max())
            return false;
        out = static_cast<std::int32_t>(*number);
        return true;
    };
    auto boolean = [&](std::string_view name, bool& out) {
        auto* v = field(name);
        if (!v || !v->is_bool())
            return false;
        out = v->boolean;
        return true;
    };
    if (u32("width", record.width) && u32("height", record.height) && i32("x", record.x) &&
        i32("y", record.y) && i32("prev_x", record.prev_x) && i32("prev_y", record.prev_y) &&
        boolean("maximized", record.maximized) && boolean("visible", record.visible) &&
        boolean("decorated", record.decorated) && boolean("fullscreen", record.fullscreen))
        return record;
    return std::nullopt;
}

Json json_of(const WindowStateRecord& record) {
    Json out = Json::object();
    out["width"] = record.width;
    out["height"] = record.height;
    out["x"] = record.x;
    out["y"] = record.y;
    out["prev_x"] = record.prev_x;
    out["prev_y"] = record.prev_y;
    out["maximized"] = record.maximized;
    out["visible"] = record.visible;
    out["decorated"] = record.decorated;
    out["fullscreen"] = record.fullscreen;
    return out;
}

// The plug-in's rule for restoring a saved place: any part of the window (at least one pixel)
// lies on some monitor. It only drops a place whose monitor has gone; a place the person left
// partly off screen is theirs to keep. Windows the shell places itself follow the stricter
// on_screen_for_popups_and_places (windows/popup.hpp), as a page or another app chose their place.
bool on_screen_for_window_state(const std::vector<Monitor>& monitors, const WindowStateRecord& record) {
    std::int64_t left = record.x;
    std::int64_t top = record.y;
    std::int64_t right = left + std::max<std::int64_t>(record.width, 1);
    std::int64_t bottom = top + std::max<std::int64_t>(record.height, 1);
    for (const auto& monitor : monitors) {
        std::int64_t m_left = monitor.position.x;
        std::int64_t m_top = monitor.position.y;
        std::int64_t m_right = m_left + monitor.size.width;
        std::int64_t m_bottom = m_top + monitor.size.height;
        if (left < m_right && right > m_left && top < m_bottom && bottom > m_top)
            return true;
    }
    return false;
}

// What the window says about itself; a field it cannot tell is nothing.
struct LiveState {
    std::optional<bool> maximized;
    std::optional<bool> fullscreen;
    std::optional<bool> visible;
    std::optional<bool> decorated;
    std::optional<PhysicalPosition> position;
    std::optional<PhysicalSize> size;

    // Whether size and position are those of the normal state; unknown counts as not.
    bool normal() const { return maximized == false && fullscreen == false; }
    bool special() const { return maximized == true || fullscreen == true; }
};

template <typename T> std::optional<T> known(const Result<T>& result) {
    return result ? std::optional<T>(*result) : std::nullopt;
}

LiveState live_state(const Window& window) {
    LiveState live;
    live.maximized = known(window.is_maximized());
    live.fullscreen = known(window.is_fullscreen());
    live.visible = known(window.is_visible());
    live.decorated = known(window.is_decorated());
    live.position = known(window.outer_position());
    live.size = known(window.inner_size());
    return live;
}

// A window that has just become maximized or full-screen may have reported the move that came
// with it while it still looked normal; when the record's position is where the window now sits,
// that move is taken back.
void take_back_maximize_move(WindowStateRecord& record, const LiveState& live) {
    if (record.maximized || record.fullscreen || !live.special() || !live.position)
        return;
    if (live.position->x == record.x && live.position->y == record.y) {
        record.x = record.prev_x;
        record.y = record.prev_y;
    }
}

void take_position(WindowStateRecord& record, PhysicalPosition position) {
    if (position.x == record.x && position.y == record.y)
        return;
    record.prev_x = record.x;
    record.prev_y = record.y;
    record.x = position.x;
    record.y = position.y;
}

// Brings the record up to date with the live window for the flags. Main thread.
void refresh(WindowStateRecord& record, const LiveState& live, StateFlags flags) {
    if ((flags & state_flag::position) != 0)
        take_back_maximize_move(record, live);
    if (live.normal()) {
        if ((flags & state_flag::size) != 0 && live.size) {
            record.width = live.size->width;
            record.height = live.size->height;
        }
        if ((flags & state_flag::position) != 0 && live.position)
            take_position(record, *live.position);
    }
    if ((flags & state_flag::maximized) != 0 && live.maximized)
        record.maximized = *live.maximized;
    if ((flags & state_flag::fullscreen) != 0 && live.fullscreen)
        record.fullscreen = *live.fullscreen;
    if ((flags & state_flag::visible) != 0 && live.visible)
        record.visible = *live.visible;
    if ((flags & state_flag::decorations) != 0 && live.decorated)
        record.decorated = *live.decorated;
}

void track_event(WindowState::Tracker& tracker, Window& window, const WindowEvent& event) {
    if (event.kind == WindowEventKind::close_requested) {
        // The last chance to read what no event reports (decorations, say) while the window lives.
        auto live = live_state(window);
        std::lock_guard lock(tracker.mutex);
        refresh(tracker.records[window.label()], live, state_flag::all);
        return;
    }
    bool moved = event.kind == WindowEventKind::moved && event.position;
    bool resized = event.kind == WindowEventKind::resized && event.size;
    if (!moved && !resized)
        return;
    LiveState live;
    live.maximized = known(window.is_maximized());
    live.fullscreen = known(window.is_fullscreen());
    live.position = moved ? event.position : known(window.outer_position());
    std::lock_guard lock(tracker.mutex);
    auto& record = tracker.records[window.label()];
    take_back_maximize_move(record, live);
    if (live.normal()) {
        if (moved)
            take_position(record, *event.position);
        if (resized) {
            record.width = event.size->width;
            record.height = event.size->height;
        }
    }
    if (live.maximized)
        record.maximized = *live.maximized;
    if (live.fullscreen)
        record.fullscreen = *live.fullscreen;
}

// Refreshes the records of the tracked windows that still live. Main thread.
void refresh_live_windows(App& app, WindowState::Tracker& tracker, StateFlags flags) {
    std::vector<std::string> labels;
    {
        std::lock_guard lock(tracker.mutex);
        for (const auto& entry : tracker.records)
            labels.push_back(entry.first);
    }
    for (const auto& label : labels) {
        auto window = app.window(label);
        if (!window || window->is_closed())
            continue;
        auto live = live_state(*window);
        std::lock_guard lock(tracker.mutex);
        refresh(tracker.records[label], live, flags);
    }
}

void restore(App& app, Window& window, const WindowStateRecord& saved, StateFlags flags,
             WindowStateRecord& record) {
    if ((flags & state_flag::decorations) != 0 && window.set_decorated(saved.decorated))
        record.decorated = saved.decorated;
    if ((flags & state_flag::size) != 0 && saved.width > 0 && saved.height > 0 &&
        window.set_inner_size(Size{double(saved.width), double(saved.height), Units::physical})) {
        record.width = saved.width;
        record.height = saved.height;
    }
    // A place on a monitor that is no longer there would put the window out of sight.
    if ((flags & state_flag::position) != 0 && on_screen_for_window_state(app.monitors(), saved) &&
        window.set_outer_position(Position{double(saved.x), double(saved.y), Units::physical})) {
        record.x = saved.x;
        record.y = saved.y;
        record.prev_x = saved.prev_x;
        record.prev_y = saved.prev_y;
    }
    if ((flags & state_flag::maximized) != 0 && window.set_maximized(saved.maximized))
        record.maximized = saved.maximized;
    if ((flags & state_flag::fullscreen) != 0 && window.set_fullscreen(saved.fullscreen))
        record.fullscreen = saved.fullscreen;
    // The window is shown right after this, and it stays so: a main window restored hidden could
    // never be reached again, so a saved "not visible" is not applied.
}

} // namespace

std::optional<std::map<std::string, WindowStateRecord>> parse_window_state(std::string_view text) {
    auto members = file_members(text);
    if (!members)
        return std::nullopt;
    std::map<std::string, WindowStateRecord> records;
    for (const auto& [label, value] : *members)
        if (auto record = record_of(value))
            records.emplace(label, *record);
    return records;
}

WindowState::WindowState(Filter filter, StateFlags flags, std::string file_name)
    : m_filter(std::move(filter)), m_flags(flags & state_flag::all), m_file_name(std::move(file_name)),
      m_tracker(std::make_shared<Tracker>()) {}

WindowState::~WindowState() = default;

void WindowState::set_before_rename(std::function<bool()> hook) {
    std::lock_guard lock(m_save_mutex);
    m_before_rename = std::move(hook);
}

void WindowState::on_window_created(App& app, Window& window) {
    const std::string& label = window.label();
    if (!m_filter || !m_filter(label))
        return;

    std::optional<WindowStateRecord> saved;
    if (const auto& folder = app.paths().config_dir)
        if (auto text = read_small_file(*folder / m_file_name))
            if (auto records = parse_window_state(*text))
                if (auto found = records->find(label); found != records->end())
                    saved = found->second;

    auto live = live_state(window);
    WindowStateRecord record;
    record.prev_x = record.x = live.position ? live.position->x : 0;
    record.prev_y = record.y = live.position ? live.position->y : 0;
    refresh(record, live, state_flag::all);
    // The window is about to be shown; what it says before that is not its state.
    record.visible = true;
    if (saved)
        restore(app, window, *saved, m_flags, record);

    {
        std::lock_guard lock(m_tracker->mutex);
        m_tracker->records[label] = record;
    }
    window.on_event(
        [tracker = m_tracker](Window& w, const WindowEvent& event) { track_event(*tracker, w, event); });
}

void WindowState::on_exit(App& app) {
    refresh_live_windows(app, *m_tracker, m_flags);
    std::lock_guard lock(m_save_mutex);
    (void)write(app);
}

Status WindowState::save(App& app, StateFlags flags) {
    if (!app.paths().config_dir)
        return make_error("no configuration folder");
    flags &= state_flag::all;
    if (app.on_main_thread()) {
        refresh_live_windows(app, *m_tracker, flags);
    } else {
        auto done = std::make_shared<std::promise<void>>();
        auto refreshed = done->get_future();
        app.post_to_main([&app, tracker = m_tracker, flags, done] {
            refresh_live_windows(app, *tracker, flags);
            done->set_value();
        });
        // A main thread that cannot get to it must not hold the save back for ever.
        refreshed.wait_for(refresh_wait);
    }
    std::lock_guard lock(m_save_mutex);
    return write(app);
}

Status WindowState::write(App& app) {
    const auto& folder = app.paths().config_dir;
    if (!folder)
        return make_error("no configuration folder");
    auto path = *folder / m_file_name;

    // Records of windows this run does not track stay as the file has them.
    Json out = Json::object();
    if (auto text = read_small_file(path))
        if (auto members = file_members(*text))
            for (const auto& [label, value] : *members)
                out[label] = to_json(value);
    {
        std::lock_guard lock(m_tracker->mutex);
        for (const auto& [label, record] : m_tracker->records)
            out[label] = json_of(record);
    }

    std::string text;
    try {
        text = out.dump(2, ' ', false, Json::error_handler_t::replace);
    } catch (const std::exception& error) {
        return make_error(std::string("cannot write the window state: ") + error.what());
    }
    AtomicWriteOptions options;
    options.create_folders = true;
    options.before_rename = m_before_rename;
    if (auto written = write_file_atomically(path, text, options); !written)
        return make_error(path.native() + ": " + written.error().message);
    return {};
}

} // namespace velmara
