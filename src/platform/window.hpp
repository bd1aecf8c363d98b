#pragma once

// A shell window and the description it is built from. Window handles are shared: a handle may
// outlive its native window, and every operation on a closed window fails with "window closed".

#include "platform/result.hpp"
#include "platform/types.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmara {

class Window;

enum class WindowEventKind {
    moved,
    resized,
    close_requested,
    destroyed,
    focus_gained,
    focus_lost,
    scale_factor_changed,
    other,
};

struct WindowEvent {
    WindowEventKind kind = WindowEventKind::other;
    // Set for moved (outer position) and resized (inner size), physical pixels.
    std::optional<PhysicalPosition> position;
    std::optional<PhysicalSize> size;
};

using WindowEventHandler = std::function<void(Window&, const WindowEvent&)>;

// A page's request to go to an address, or to open a window there.
struct NavigationRequest {
    std::string url;
    // Whether a person's action (a click, a key) started it.
    bool user_gesture = false;

    // Handlers that look only at the address take the request as its address.
    operator const std::string&() const { return url; }
};

// Answers whether a main-frame navigation may go ahead.
using NavigationHandler = std::function<bool(const NavigationRequest& request)>;

using TitleHandler = std::function<void(Window&, const std::string& title)>;

// A download request: the handler may change the destination; answering false refuses (and
// cancels) the download.
struct DownloadRequest {
    std::string url;
    std::filesystem::path destination;
};
using DownloadHandler = std::function<bool(Window&, DownloadRequest&)>;

// What a page's request for a new window becomes when the shell lets it open. The backend builds
// the window from the opener's request (so the page gets a live window object), applies the size
// and position the page asked for, calls after_build, and then shows it.
struct PopupSpec {
    std::string label;
    std::string title;
    TitleHandler on_document_title;
    DownloadHandler on_download;
    std::function<void(Window&)> after_build;
};

// Answers nothing to deny the request.
using NewWindowHandler = std::function<std::optional<PopupSpec>(const NavigationRequest& request)>;

struct WindowSpec {
    std::string label;
    std::string url;
    std::string title;
    // Run at document start in the main frame only, in this order, and only on the app origin.
    std::vector<std::string> init_scripts;
    std::optional<Size> inner_size;
    std::optional<Size> min_inner_size;
    std::optional<Position> position;
    bool maximized = false;
    bool resizable = true;
    bool centered = false;
    std::optional<std::string> parent_label;

    NavigationHandler on_navigation;
    NewWindowHandler on_new_window;
    DownloadHandler on_download;
    TitleHandler on_document_title;
};

// Operations marked "any thread" may be called from every thread; all others belong to the main
// thread.
class Window {
  public:
    virtual ~Window() = default;

    // Any thread.
    virtual const std::string& label() const = 0;
    // Any thread. Starts the script in the page's main frame when that frame shows a page of the
    // app's origin at the moment the script would start (decided on the main thread); otherwise
    // the script is dropped and on_dropped, when given, runs on the main thread. Answers whether it
    // could be handed on (false once the window is gone). Its outcome is not reported.
    virtual bool evaluate_script(std::string script, std::function<void()> on_dropped = {}) = 0;
    // Any thread.
    virtual bool is_closed() const = 0;

    virtual std::string url() const = 0;
    virtual std::string title() const = 0;
    virtual Status set_title(const std::string& title) = 0;
    virtual Status show() = 0;
    virtual Status focus() = 0;
    virtual Result<bool> is_focused() const = 0;
    virtual Status unminimize() = 0;
    // As if the person clicked the close button: a close request, then destruction.
    virtual Status close() = 0;
    // An error means the window cannot say.
    virtual Result<bool> is_fullscreen() const = 0;
    virtual Status set_fullscreen(bool on) = 0;
    virtual Result<bool> is_maximized() const = 0;
    virtual Status set_maximized(bool on) = 0;
    virtual Result<bool> is_visible() const = 0;
    virtual Result<bool> is_decorated() const = 0;
    virtual Status set_decorated(bool on) = 0;
    virtual Result<PhysicalPosition> outer_position() const = 0;
    virtual Result<PhysicalSize> outer_size() const = 0;
    virtual Result<PhysicalSize> inner_size() const = 0;
    virtual Status set_outer_position(Position position) = 0;
    virtual Status set_inner_size(Size size) = 0;
    virtual Result<double> scale_factor() const = 0;
    // Nothing when the window lies on no monitor.
    virtual Result<std::optional<Monitor>> current_monitor() const = 0;

    // Handlers run on the main thread in the order they were attached.
    virtual void on_event(WindowEventHandler handler) = 0;
};

using WindowPtr = std::shared_ptr<Window>;

} // namespace velmara
