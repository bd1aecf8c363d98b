// The GTK backend in a real webview. Each test runs an application of its own: its main page runs
// the one page-side check (pages.hpp) the test names and reports it; the native side records what
// reached it, checks what the test asks for when the page is done, and closes every window, which
// ends the loop.

#include "common/assets.hpp"
#include "pages.hpp"
#include "platform/gtk/gtk_app.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace velmara {
namespace {

namespace fs = std::filesystem;

// Byte count of the blob the downloads check saves; download_bytes fills exactly this many, and
// test_download_state compares the kept file's size against it.
constexpr std::size_t download_size = 5000;

// One page check's outcome as the page sent it through test_report: a pass flag and free text that
// is shown when the check fails.
struct Report {
    bool ok = false;
    std::string detail;
};

// A download as handle_download first saw it: the source url and the destination the engine
// proposed, recorded before the handler may redirect it.
struct Download {
    std::string url;
    fs::path proposed;
};

// What one run is asked to do, and everything it observed. Written from the main thread, and from
// worker threads only where the mutex is taken.
struct Scenario {
    // The page check the main page runs; none when empty.
    std::string check;
    // Whether the shell windows besides the main one are built.
    bool other_windows = false;
    // Native checks, run on the main thread once the page is done, while every window is open.
    std::function<void(App&)> when_done;

    // Taken wherever a field may be written off the main thread: reports, echo sources, native
    // failures and on_main_in_worker.
    std::mutex mutex;
    // Page reports in arrival order, check name first; run_check expects exactly one, named after
    // the check that was run.
    std::vector<std::pair<std::string, Report>> reports;
    // The "from" field of each test_echo call, "(page)" when it is absent and "(not json)" when
    // the payload is not a JSON object; run_check requires that no foreign frame, foreign top page
    // or noopener popup ever shows up here.
    std::vector<std::string> echo_sources;
    // Every main-frame navigation offered to on_navigation, whether it was allowed or not, in
    // order.
    std::vector<std::string> navigations;
    // URLs handed to open_popup; the position in this list names each popup, so the first is
    // "popup-0".
    std::vector<std::string> new_window_urls;
    // Latest document title per window label; std::map keeps labels sorted, which fixes the order
    // of test_popup_titles and test_window_titles.
    std::map<std::string, std::string> titles;
    // Each download the handler saw, refused ones included.
    std::vector<Download> downloads;
    // Where the accepted download was redirected; stays empty until handle_download accepts one.
    fs::path kept_download;
    // Labels passed to the plug-in's on_window_created, in call order.
    std::vector<std::string> created_hook_labels;
    // Popup label and whether it was already visible when after_build ran.
    std::vector<std::pair<std::string, bool>> after_build;
    // Failures found on the native side through fail(); run_check turns each into a test failure
    // after the loop has ended.
    std::vector<std::string> native_failures;
    // Event kinds of the main window in order; resized and moved events that carry a value also
    // add it to the two lists below.
    std::vector<WindowEventKind> main_events;
    std::vector<PhysicalSize> main_resizes;
    std::vector<PhysicalPosition> main_moves;
    // Markers pushed by work that setup posts: 0 from the main thread, 1 to 200 from a worker, 201
    // from the main thread again; PostedWorkQueuesInOrder expects exactly 0 to 201 in that order.
    std::vector<int> post_order;
    // The first document title beginning "fatal:", which the page uses when it cannot report
    // normally; run_check requires it to stay empty.
    std::string fatal;
    // Flags set by the plug-in, by setup and by test_done, read after run() returns to check the
    // order of start-up and shutdown.
    bool initialized_before_setup = false;
    bool setup_ran = false;
    bool setup_ran_before_run = false;
    bool posted_work_ran_inline = false;
    bool on_main_in_setup = false;
    // Starts true, so it reads false only once the worker thread has actually asked.
    bool on_main_in_worker = true;
    bool done_called = false;
    // Number of plug-in on_exit calls; the lifecycle test expects one.
    int exit_hooks = 0;
    // What app->run() returned; -1 means it never returned a value here.
    int run_result = -1;
    // A loopback port that is bound but not listening, so a connection to it is refused at once.
    int refusing_port = 0;
    // A loopback port whose server answers every request with a small page.
    int answering_port = 0;
    // Keeps the main window alive past its closing, so ClosedWindowsRefuseOperations can call into
    // a closed window; TearDown drops it before the app.
    WindowPtr main_window;
};

// Read by every callback through scenario(); run() replaces it at the start of each test so
// nothing carries over, and the initial empty one means scenario() never dereferences null.
std::unique_ptr<Scenario> current_scenario = std::make_unique<Scenario>();

// The plain callbacks get no context pointer, so they reach the state of the current run through
// this accessor.
Scenario& scenario() {
    return *current_scenario;
}

// Download folders and the web storage and cache folders the tests inspect are all located under
// this directory.
fs::path home() {
    return fs::path(std::getenv("HOME"));
}

// Deterministic content for the downloads check: byte i is (i * 13 + 5) mod 256, so i = 20 gives
// 265, stored as 9; test_download_state compares the kept file against these bytes.
Bytes download_bytes() {
    Bytes bytes(download_size);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 13 + 5);
    return bytes;
}

// A 200 answer with an HTML body in UTF-8.
SchemeResponse html(std::string_view text) {
    return SchemeResponse{200, {{"Content-Type", "text/html; charset=utf-8"}}, to_bytes(text)};
}

// A JSON body from value.dump(); status 200 unless given, and the echo path passes 201.
SchemeResponse json_response(const Json& value, int status = 200) {
    return SchemeResponse{status, {{"Content-Type", "application/json"}}, to_bytes(value.dump())};
}

// Puts the app's invoke key in place of the first "@KEY@", so foreign pages can try calls with the
// real key and run_check can confirm they still never reach the handler; the page must contain the
// marker, since replace at npos throws std::out_of_range, and the dynamic_cast to a reference
// throws if app is not an AppCore.
std::string with_key(App& app, std::string_view page) {
    std::string text(page);
    text.replace(text.find("@KEY@"), 5, dynamic_cast<AppCore&>(app).invoke_key());
    return text;
}

std::string host_of(const std::string& uri) {
    auto start = uri.find("://");
    if (start == std::string::npos)
        return {};
    start += 3;
    auto end = uri.find_first_of("/?#", start);
    return uri.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Replaces every occurrence; each next search starts just past the inserted value, so a value that
// itself contains the placeholder is not expanded again, e.g. "a@P@b@P@" with "80" becomes
// "a80b80".
void replace_all(std::string& text, std::string_view placeholder, const std::string& value) {
    for (auto at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
}

// Serves the app scheme: requests to host "other-host" get their path and uri echoed back as JSON,
// the main page gets its placeholders filled from the current scenario, and the remaining paths
// exercise a 201 answer with repeated headers, an answer sent from a detached thread, a responder
// never answered, and 404.
void serve_app(App&, SchemeRequest request, SchemeResponder responder) {
    const std::string& path = request.path;
    // Same scheme, other host: a cross-origin request for the page, so the answer carries a
    // wildcard CORS header for the page's script to be able to read it.
    if (host_of(request.uri) == "other-host") {
        auto response = json_response(Json{{"path", path}, {"uri", request.uri}});
        response.headers.emplace_back("Access-Control-Allow-Origin", "*");
        responder.respond(std::move(response));
    } else if (path == "/index.html") {
        std::string page(test_pages::main_page);
        // run() sets both ports before app->run(), and this handler runs only inside the loop, so
        // they are already known here.
        replace_all(page, "@PORT@", std::to_string(scenario().refusing_port));
        replace_all(page, "@ANSWERING_PORT@", std::to_string(scenario().answering_port));
        replace_all(page, "@CHECK@", scenario().check);
        responder.respond(html(page));
    } else if (path == "/frame.html") {
        responder.respond(html(test_pages::frame_page));
    } else if (path == "/popup.html") {
        responder.respond(html(test_pages::popup_page));
    } else if (path == "/popup-noopener.html") {
        responder.respond(html(test_pages::noopener_popup_page));
    } else if (path.rfind("/echo-request/", 0) == 0) {
        Json echo{{"method", request.method},
                  {"path", path},
                  {"uri", request.uri},
                  {"test", std::string(request.headers.get("x-vm-test").value_or(""))},
                  {"body", to_string(request.body)}};
        // Status 201 and the X-Multi header given twice let the page check that status and
        // repeated header names arrive unchanged.
        auto response = json_response(echo, 201);
        response.headers.emplace_back("X-Multi", "1");
        response.headers.emplace_back("X-Multi", "2");
        responder.respond(std::move(response));
    } else if (path == "/late-from-thread") {
        // The responder moves into the thread, so the answer is sent off the main thread after
        // this handler has already returned.
        std::thread([responder = std::move(responder)]() mutable {
            responder.respond(
                SchemeResponse{200, {{"Content-Type", "text/plain"}}, to_bytes("from a worker")});
        }).detach();
    } else if (path == "/dropped") {
        // The responder goes unanswered, which must still finish the request.
    } else {
        // Anything else is an unknown path and gets 404.
        responder.respond(SchemeResponse{404, {}, to_bytes("Not found")});
    }
}

// Serves the second scheme; the two foreign pages carry the real invoke key, and every other path
// gets the plain page.
void serve_other(App& app, SchemeRequest request, SchemeResponder responder) {
    if (request.path == "/foreign.html")
        responder.respond(html(with_key(app, test_pages::foreign_frame_page)));
    else if (request.path == "/top.html")
        responder.respond(html(with_key(app, test_pages::foreign_top_page)));
    else
        responder.respond(html(test_pages::plain_page));
}

// Closing the last window ends the loop, so this is what makes run() return; each close result is
// ignored.
void close_all(App& app) {
    for (const auto& window : app.windows())
        (void)window->close();
}

// Can be called from any thread; the failure is only reported after run() has returned.
void fail(const std::string& text) {
    auto& s = scenario();
    std::lock_guard lock(s.mutex);
    s.native_failures.push_back(text);
}

// Window operations after the page's window_geometry check has moved and resized the main window.
void check_main_window(App& app) {
    // Runs through when_done on the main thread after the page finished, while every window is
    // still open.
    auto main = app.window("main");
    if (!main) {
        fail("no main window");
        return;
    }
    // Expected sizes are logical values times this factor: at 2.0 the 1000x700 size and 50,60
    // position that test_move_and_resize asked for are expected as 2000x1400 and 100,120.
    auto scale = main->scale_factor();
    if (!scale || *scale < 1)
        fail("scale factor");
    double factor = scale.value_or(1);
    // The page's last check moved and resized the window.
    auto inner = main->inner_size();
    PhysicalSize want{static_cast<std::uint32_t>(1000 * factor), static_cast<std::uint32_t>(700 * factor)};
    if (!inner || !(*inner == want))
        fail("inner size " + (inner ? std::to_string(inner->width) + "x" + std::to_string(inner->height)
                                    : inner.error().text()));
    auto position = main->outer_position();
    PhysicalPosition moved_to{static_cast<std::int32_t>(50 * factor), static_cast<std::int32_t>(60 * factor)};
    if (!position || !(*position == moved_to))
        fail("outer position " + (position ? std::to_string(position->x) + "," + std::to_string(position->y)
                                           : position.error().text()));
    auto outer = main->outer_size();
    // The outer size includes the window frame, so it may be larger than the inner size but never
    // smaller.
    if (!outer || outer->width < want.width || outer->height < want.height)
        fail("outer size smaller than the inner one");
    if (!main->set_title("Renamed") || main->title() != "Renamed")
        fail("title after set_title: " + main->title());
    if (main->is_visible().value_or(false) != true)
        fail("main window not visible");
    // Decorations are switched off, checked, and switched back on, so the window keeps its frame
    // for the rest of the run.
    if (!main->set_decorated(false) || main->is_decorated().value_or(true) != false)
        fail("decorations did not go");
    (void)main->set_decorated(true);
    // value_or(true) makes an error count as failure here, as if the state were on.
    if (main->is_fullscreen().value_or(true) || main->is_maximized().value_or(true))
        fail("fullscreen or maximized without being asked");
    // A false result means the script could not be started on this window from the main thread.
    if (!main->evaluate_script("document.body.dataset.native = 'yes'"))
        fail("evaluate_script on the main thread");
    if (main->url() != "velmara://localhost/index.html")
        fail("url " + main->url());

    // The primary monitor must match one entry of monitors() by name, position and size together.
    auto monitors = app.monitors();
    auto primary = app.primary_monitor();
    if (monitors.empty() || !primary)
        fail("no monitors");
    else if (std::none_of(monitors.begin(), monitors.end(), [&](const Monitor& m) {
                 return m.name == primary->name && m.position == primary->position && m.size == primary->size;
             }))
        fail("the primary monitor is not among the monitors");
    else if (primary->size.width == 0 || primary->size.height == 0)
        fail("primary monitor without a size");
    // current_monitor answers a Result holding an optional; both layers must hold a value.
    auto current = main->current_monitor();
    if (!current || !current->has_value())
        fail("current monitor");
    // No desktop handler exists for this scheme anywhere, so nothing is launched.
    if (app.open_url("velmara-no-such-scheme:nothing").ok())
        fail("open_url of an unknown scheme succeeded");

    // setup asked for 460x520 logical with resizable off; centring over the parent must not change
    // that size.
    auto fixed = app.window("asset");
    // A missing window becomes an error result, so one comparison below covers both failures.
    auto fixed_inner = fixed ? fixed->inner_size() : Result<PhysicalSize>(make_error("no asset window"));
    PhysicalSize fixed_size{static_cast<std::uint32_t>(460 * factor),
                            static_cast<std::uint32_t>(520 * factor)};
    if (!fixed_inner || !(*fixed_inner == fixed_size))
        fail("the window of fixed size has another size");
}

// The popup the page's popup check opened, with the features it asked for.
void check_popup_window(App& app) {
    // The first popup open_popup labelled; its 420x310 size and 40,50 position are logical values
    // scaled below to physical pixels.
    auto popup = app.window("popup-0");
    if (!popup) {
        fail("no popup-0");
        return;
    }
    double factor = popup->scale_factor().value_or(1);
    auto popup_inner = popup->inner_size();
    PhysicalSize asked{static_cast<std::uint32_t>(420 * factor), static_cast<std::uint32_t>(310 * factor)};
    if (!popup_inner || !(*popup_inner == asked))
        fail("popup inner size");
    if (popup->title() != "Popup of main")
        fail("popup title " + popup->title());
    auto popup_position = popup->outer_position();
    PhysicalPosition asked_at{static_cast<std::int32_t>(40 * factor), static_cast<std::int32_t>(50 * factor)};
    if (!popup_position || !(*popup_position == asked_at))
        fail("popup position");
}

// Dispatches page commands: returns false for names it does not handle and true once it has taken
// the call, and each taken call is resolved or rejected, sometimes later from another thread.
bool handle_invoke(App& app, Invocation& call) {
    auto& s = scenario();
    const std::string& name = call.command;
    // The payload is either JSON or raw bytes; args is null when bytes arrived.
    const Json* args = std::get_if<Json>(&call.payload);
    if (name == "test_report") {
        std::lock_guard lock(s.mutex);
        // Stored under the mutex so reports from any thread are kept in arrival order.
        s.reports.emplace_back(args->value("name", ""),
                               Report{args->value("ok", false), args->value("detail", "")});
        call.resolver.resolve(true);
    } else if (name == "test_echo") {
        {
            std::lock_guard lock(s.mutex);
            s.echo_sources.push_back(args && args->is_object() ? args->value("from", "(page)")
                                                               : "(not json)");
        }
        // Only headers whose lowercased name starts with "x-vm-" are echoed, keyed in lower case,
        // so the case a header arrives in does not matter.
        std::map<std::string, std::string> vm_headers;
        for (const auto& [key, value] : call.headers.items()) {
            std::string lower = key;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            if (lower.rfind("x-vm-", 0) == 0)
                vm_headers[lower] = value;
        }
        Json headers = Json::object();
        for (const auto& [key, value] : vm_headers)
            headers[key] = value;
        call.resolver.resolve(Json{{"payload", args ? *args : Json()}, {"headers", headers}});
    } else if (name == "test_bytes") {
        // Expects a bytes payload where byte i is (i * 31 + 7) & 255 (i = 9 gives 286, so 30) plus
        // the x-vm-path header, and answers the bytes reversed so the way back is checked as well.
        const Bytes* bytes = std::get_if<Bytes>(&call.payload);
        if (!bytes) {
            call.resolver.reject(make_error("the payload did not arrive as bytes"));
        } else if (call.headers.get("x-vm-path").value_or("") != "/tmp/some file.bin") {
            call.resolver.reject(make_error("x-vm-path did not arrive"));
        } else {
            for (std::size_t i = 0; i < bytes->size(); ++i)
                if ((*bytes)[i] != static_cast<std::uint8_t>((i * 31 + 7) & 255)) {
                    call.resolver.reject(make_error("byte " + std::to_string(i) + " changed on the way in"));
                    // Rejects at the first changed byte only, so the call is answered once; true
                    // still marks the command as handled.
                    return true;
                }
            call.resolver.resolve_bytes(Bytes(bytes->rbegin(), bytes->rend()));
        }
    } else if (name == "test_reject") {
        // Non-ASCII text and quotes in the rejection so the rejection_text check sees the message
        // arrive intact.
        call.resolver.reject(make_error(ErrorKind::not_allowed, "nö — \"quoted\""));
    } else if (name == "test_eval_from_worker") {
        // dump() turns the token into a quoted, escaped JavaScript string literal.
        std::string script = "window.__fromWorker(" + Json(args->value("token", "")).dump() + ")";
        // The resolver moves into the thread: the call is answered from the worker, with whether
        // the script could be started there.
        std::thread([window = call.window, script, resolver = std::move(call.resolver)]() mutable {
            bool started = window && window->evaluate_script(script);
            resolver.resolve(started);
        }).detach();
    } else if (name == "test_main_url") {
        auto main = app.window("main");
        call.resolver.resolve(main ? Json(main->url()) : Json());
    } else if (name == "test_nav_log") {
        call.resolver.resolve(Json(s.navigations));
    } else if (name == "test_popup_titles") {
        // Only windows labelled "popup-…", in label order.
        Json titles = Json::array();
        for (const auto& [label, title] : s.titles)
            if (label.rfind("popup-", 0) == 0)
                titles.push_back(title);
        call.resolver.resolve(titles);
    } else if (name == "test_window_titles") {
        Json titles = Json::object();
        for (const auto& [label, title] : s.titles)
            titles[label] = title;
        call.resolver.resolve(titles);
    } else if (name == "test_download_state") {
        // First recorded download whose proposed file name matches.
        auto find = [&](std::string_view file) -> const Download* {
            for (const auto& d : s.downloads)
                if (d.proposed.filename() == file)
                    return &d;
            return nullptr;
        };
        Json seen = Json::array();
        for (const auto& d : s.downloads)
            seen.push_back(d.proposed.filename().string());
        const Download* refused = find("report.bin");
        const Download* kept = find("keep.bin");
        std::error_code ec;
        // The error_code overload of file_size reports a missing file without throwing, and its
        // error value never equals download_size.
        bool complete =
            kept && !s.kept_download.empty() && fs::file_size(s.kept_download, ec) == download_size;
        // The page is told "done" only when both downloads are in; ok and detail are worked out
        // only then.
        Json state{{"seen", seen}, {"done", refused && complete}, {"ok", false}, {"detail", ""}};
        if (refused && complete) {
            std::string detail;
            for (const Download* d : {refused, kept}) {
                // Both downloads must come from a blob URL of the app's own origin and be proposed
                // under ~/Downloads.
                if (d->url.rfind("blob:velmara://localhost/", 0) != 0)
                    detail += "url " + d->url + "; ";
                if (d->proposed.parent_path() != home() / "Downloads")
                    detail += "proposed " + d->proposed.string() + "; ";
            }
            // A refused download must leave nothing at its proposed path.
            if (fs::exists(home() / "Downloads" / "report.bin"))
                detail += "the refused download was saved; ";
            std::ifstream in(s.kept_download, std::ios::binary);
            Bytes content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (content != download_bytes())
                detail += "the kept download's bytes differ; ";
            state["ok"] = detail.empty();
            state["detail"] = detail;
        }
        call.resolver.resolve(state);
    } else if (name == "test_move_and_resize") {
        auto main = app.window("main");
        // The && stops early: the move is asked for only when the resize call succeeded.
        bool asked = main && main->set_inner_size(Size{1000, 700, Units::logical}) &&
                     main->set_outer_position(Position{50, 60, Units::logical});
        call.resolver.resolve(asked);
    } else if (name == "test_geometry_events") {
        double factor = app.window("main") ? app.window("main")->scale_factor().value_or(1) : 1;
        PhysicalSize size{static_cast<std::uint32_t>(1000 * factor),
                          static_cast<std::uint32_t>(700 * factor)};
        PhysicalPosition position{static_cast<std::int32_t>(50 * factor),
                                  static_cast<std::int32_t>(60 * factor)};
        // Geometry events carry physical values; each expected one is looked for anywhere in the
        // history, since other sizes or positions may arrive before it.
        bool resized = std::find(s.main_resizes.begin(), s.main_resizes.end(), size) != s.main_resizes.end();
        bool moved = std::find(s.main_moves.begin(), s.main_moves.end(), position) != s.main_moves.end();
        call.resolver.resolve(Json{{"resized", resized}, {"moved", moved}});
    } else if (name == "test_done") {
        // Native checks run while every window is still open; only after the call is resolved are
        // the windows closed, which ends run().
        s.done_called = true;
        if (s.when_done)
            s.when_done(app);
        call.resolver.resolve(true);
        close_all(app);
    } else {
        return false;
    }
    return true;
}

// Records every download, refuses report.bin by returning false, and redirects any other to
// ~/chosen/kept.bin, returning true to accept it.
bool handle_download(Window&, DownloadRequest& request) {
    auto& s = scenario();
    s.downloads.push_back({request.url, request.destination});
    if (request.destination.filename() == "report.bin")
        return false;
    // The redirect target's folder is created before the destination is handed back.
    fs::create_directories(home() / "chosen");
    request.destination = home() / "chosen" / "kept.bin";
    s.kept_download = request.destination;
    return true;
}

// Keeps the latest title per window; a title beginning "fatal:" is also kept as the run's fatal
// message.
void record_title(Window& window, const std::string& title) {
    auto& s = scenario();
    s.titles[window.label()] = title;
    if (title.rfind("fatal:", 0) == 0)
        s.fatal = title;
}

// Returning a spec lets the popup open; the label counts URLs seen so far, so the first popup is
// "popup-0" and the second "popup-1".
std::optional<PopupSpec> open_popup(const std::string& url) {
    auto& s = scenario();
    s.new_window_urls.push_back(url);
    PopupSpec popup;
    popup.label = "popup-" + std::to_string(s.new_window_urls.size() - 1);
    popup.title = "Popup of main";
    popup.on_document_title = record_title;
    popup.on_download = handle_download;
    // value_or(true) makes an unknown visibility count as visible, which the tests expecting false
    // would catch.
    popup.after_build = [](Window& window) {
        scenario().after_build.emplace_back(window.label(), window.is_visible().value_or(true));
    };
    return popup;
}

// Called by the app inside its loop; records thread and timing facts, builds the main window, and
// builds the two other shell windows only when the scenario asks for them.
Status setup(App& app) {
    auto& s = scenario();
    s.setup_ran = true;
    s.on_main_in_setup = app.on_main_thread();

    // Work posted from the main thread waits for the loop; work posted from other threads keeps
    // its order with it.
    app.post_to_main([&s] { s.post_order.push_back(0); });
    // Work posted from the main thread must not run inline, so post_order has to be empty right
    // after the post.
    s.posted_work_ran_inline = !s.post_order.empty();
    // join() finishes all 200 posts from the worker before 201 is posted, so the queue order is
    // fully determined.
    std::thread([&app, &s] {
        {
            std::lock_guard lock(s.mutex);
            s.on_main_in_worker = app.on_main_thread();
        }
        for (int i = 1; i <= 200; ++i)
            app.post_to_main([&s, i] { s.post_order.push_back(i); });
    }).join();
    app.post_to_main([&s] { s.post_order.push_back(201); });

    WindowSpec main;
    main.label = "main";
    main.url = "velmara://localhost/index.html";
    main.title = "Main window";
    main.init_scripts = {std::string(test_pages::init_script_a), std::string(test_pages::init_script_b)};
    main.inner_size = Size{900, 640, Units::logical};
    main.min_inner_size = Size{400, 300, Units::logical};
    // Logs every main-frame navigation but allows only the app scheme's localhost pages.
    main.on_navigation = [](const std::string& url) {
        scenario().navigations.push_back(url);
        return url.rfind("velmara://localhost/", 0) == 0;
    };
    main.on_new_window = open_popup;
    main.on_download = handle_download;
    // Beyond recording the title, a fatal title closes every window, because the page can no
    // longer reach test_done.
    main.on_document_title = [&app](Window& window, const std::string& title) {
        record_title(window, title);
        // The page cannot report, so the run ends here.
        if (title.rfind("fatal:", 0) == 0)
            close_all(app);
    };
    auto built = app.build_window(std::move(main));
    if (!built)
        return std::move(built).take_error();
    // Kept so ClosedWindowsRefuseOperations can still call the window after it has closed.
    s.main_window = *built;
    (*built)->on_event([](Window&, const WindowEvent& event) {
        scenario().main_events.push_back(event.kind);
        if (event.kind == WindowEventKind::resized && event.size)
            scenario().main_resizes.push_back(*event.size);
        if (event.kind == WindowEventKind::moved && event.position)
            scenario().main_moves.push_back(*event.position);
    });

    WindowSpec again;
    again.label = "main";
    // A second window with the label "main" must be refused; if it is built, setup fails.
    if (app.build_window(std::move(again)))
        return make_error("a second window labelled main was built");
    if (!s.other_windows)
        return {};

    // A page of another origin, with the init scripts asked for: the allow list keeps them off.
    WindowSpec foreign;
    // Loads from the second scheme, so the init scripts asked for here must not run on its page.
    foreign.label = "foreign";
    foreign.url = "velmara-test-other://localhost/top.html";
    foreign.init_scripts = {std::string(test_pages::init_script_a), std::string(test_pages::init_script_b)};
    foreign.on_document_title = record_title;
    if (auto window = app.build_window(std::move(foreign)); !window)
        return std::move(window).take_error();

    // Also the window of fixed size, centred over its parent.
    WindowSpec asset;
    asset.label = "asset";
    asset.url = std::string(asset_scheme) + "://localhost/index.html";
    asset.on_document_title = record_title;
    asset.inner_size = Size{460, 520, Units::logical};
    asset.resizable = false;
    asset.centered = true;
    // Parented to "main" and centred over it, with a fixed size check_main_window compares.
    asset.parent_label = "main";
    if (auto window = app.build_window(std::move(asset)); !window)
        return std::move(window).take_error();
    return {};
}

// Records when initialize runs relative to setup, which windows the plug-in hears about, and how
// often on_exit runs.
class RecordingPlugin : public Plugin {
  public:
    std::string_view name() const override { return "recording"; }
    Status initialize(App&) override {
        scenario().initialized_before_setup = !scenario().setup_ran;
        return {};
    }
    void on_window_created(App&, Window& window) override {
        scenario().created_hook_labels.push_back(window.label());
    }
    void on_exit(App&) override { ++scenario().exit_hooks; }
};

// Embeds the fallback page as /index.html and an icon; the identifier names the data and cache
// folders the storage test inspects.
GeneratedConfig test_config() {
    GeneratedConfig config;
    config.product_name = "Strandel";
    config.version_text = "0.4.0";
    config.identifier = "app.velmara.desktop.gtktest";
    auto page = assets::fallback_html_br();
    config.embedded_files["/index.html"] = Bytes(page.begin(), page.end());
    auto icon = assets::icon_png();
    config.default_icon_png = Bytes(icon.begin(), icon.end());
    return config;
}

// Ends a run that hangs, with what it had collected, instead of leaving it to the harness.
class Watchdog {
  public:
    // The thread waits up to limit; the predicate form of wait_for returns true once m_stopped is
    // set, and then it returns quietly.
    explicit Watchdog(std::chrono::seconds limit)
        : m_thread([this, limit] {
              std::unique_lock lock(m_mutex);
              if (m_wake.wait_for(lock, limit, [&] { return m_stopped; }))
                  return;
              std::fprintf(stderr, "the webview run of check '%s' did not finish; reports so far:\n",
                           scenario().check.c_str());
              for (const auto& [name, report] : scenario().reports)
                  std::fprintf(stderr, "  %s: %s %s\n", name.c_str(), report.ok ? "ok" : "FAILED",
                               report.detail.c_str());
              std::fflush(stderr);
              // _exit skips destructors and atexit handlers, so a hung loop or stray thread cannot
              // keep the process from ending.
              _exit(3);
          }) {}
    // The flag is set under the mutex before the notify, so the wakeup cannot be missed; then the
    // thread is joined.
    ~Watchdog() {
        {
            std::lock_guard lock(m_mutex);
            m_stopped = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopped = false;
    std::thread m_thread;
};

// Binds the socket to a free port on loopback; answers the port, or 0 when that failed.
int bind_to_loopback(int socket) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (socket < 0 || ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

// Owns the bound socket for the whole run, so the port stays reserved and nothing else can take
// it.
class RefusingPort {
  public:
    // m_socket is declared before m_port, so it is initialized first and bind_to_loopback gets the
    // open socket.
    RefusingPort() : m_socket(::socket(AF_INET, SOCK_STREAM, 0)), m_port(bind_to_loopback(m_socket)) {}
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    ~RefusingPort() {
        if (m_socket >= 0)
            ::close(m_socket);
    }
    int number() const { return m_port; }

  private:
    int m_socket;
    int m_port;
};

// A plain HTTP server on loopback that answers each request with the same small page, so that a
// frame loaded from it ends its load with an event the page can wait for.
class AnsweringPort {
  public:
    // Listens with a backlog of 8; on any failure the port reads 0 and no thread starts, so the
    // destructor has nothing to join.
    AnsweringPort() : m_socket(::socket(AF_INET, SOCK_STREAM, 0)), m_port(bind_to_loopback(m_socket)) {
        if (m_port == 0 || ::listen(m_socket, 8) != 0) {
            m_port = 0;
            return;
        }
        m_thread = std::thread([this] { serve(); });
    }
    AnsweringPort(const AnsweringPort&) = delete;
    AnsweringPort& operator=(const AnsweringPort&) = delete;
    // Order matters: shutdown wakes accept, join waits for the thread, and only then is the
    // descriptor closed, so it stays valid for the whole of the thread's work.
    ~AnsweringPort() {
        // Shutting the listening socket down wakes the accept() that waits.
        if (m_socket >= 0)
            ::shutdown(m_socket, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        if (m_socket >= 0)
            ::close(m_socket);
    }
    int number() const { return m_port; }

  private:
    void serve() {
        static constexpr std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                                                   "Content-Length: 22\r\nConnection: close\r\n\r\n"
                                                   "<title>answered</title>";
        // One answer per connection: reads until the blank line ending the headers, 64 KiB, or the
        // peer closing, ignores the request, and sends with MSG_NOSIGNAL so a vanished client
        // causes no SIGPIPE.
        while (true) {
            int client = ::accept(m_socket, nullptr, nullptr);
            // accept fails after the destructor's shutdown, which ends the loop.
            if (client < 0)
                return;
            std::string request;
            char buffer[1024];
            while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
                ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            (void)!::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }

    int m_socket;
    int m_port;
    std::thread m_thread;
};

// Each test builds its own app through run(); TearDown drops the kept main window before the app
// itself.
class Webview : public ::testing::Test {
  protected:
    void TearDown() override {
        scenario().main_window.reset();
        app.reset();
    }

    // Builds an application for this test alone and runs it until its last window has closed;
    // what it saw is left in scenario().
    void run(std::string check, bool other_windows = false, std::function<void(App&)> when_done = {}) {
        // A fresh scenario first, so every callback of this run writes into clean state.
        current_scenario = std::make_unique<Scenario>();
        auto& s = scenario();
        s.check = std::move(check);
        s.other_windows = other_windows;
        s.when_done = std::move(when_done);
        AppBuilder builder;
        builder.plugin(std::make_unique<RecordingPlugin>());
        builder.register_uri_scheme_async("velmara", serve_app);
        builder.register_uri_scheme_async("velmara-test-other", serve_other);
        builder.invoke_handler(handle_invoke);
        builder.setup(setup);
        auto built = gtk::build_gtk_app(std::move(builder), test_config());
        ASSERT_TRUE(built.ok()) << built.error().text();
        app = std::move(built).value();
        // Taken right after the build: it must be false, showing setup runs only once the loop
        // runs.
        s.setup_ran_before_run = s.setup_ran;
        // Both ports and the watchdog live until app->run() returns and are gone after each test.
        RefusingPort port;
        s.refusing_port = port.number();
        AnsweringPort answering;
        s.answering_port = answering.number();
        Watchdog watchdog(std::chrono::seconds(30));
        s.run_result = app->run();
    }

    // Runs the page check named and expects it to pass; whatever it was, no caller the gate
    // refuses may have reached the handler.
    void run_check(const std::string& check, bool other_windows = false,
                   std::function<void(App&)> when_done = {}) {
        // Every check also requires that no fatal title came, test_done was reached, exactly one
        // report named after the check passed, and no native failure was recorded.
        ASSERT_NO_FATAL_FAILURE(run(check, other_windows, std::move(when_done)));
        auto& s = scenario();
        ASSERT_EQ(s.fatal, "");
        ASSERT_TRUE(s.done_called) << "the main page did not finish its check";
        ASSERT_EQ(s.reports.size(), 1u);
        EXPECT_EQ(s.reports[0].first, check);
        EXPECT_TRUE(s.reports[0].second.ok) << check << ": " << s.reports[0].second.detail;
        for (const char* source : {"foreign-iframe", "foreign-top", "noopener-popup"})
            EXPECT_EQ(std::count(s.echo_sources.begin(), s.echo_sources.end(), source), 0) << source;
        for (const auto& failure : s.native_failures)
            ADD_FAILURE() << failure;
    }

    std::unique_ptr<App> app;
};

// Runs this program again in one of its child modes; answers its exit status and output.
std::pair<int, std::string> run_child(const std::string& environment, const char* mode) {
    // Runs this same executable again through env with the given variables and a mode argument,
    // merging stderr into the output; pclose returns a wait status for the W* macros.
    auto exe = fs::read_symlink("/proc/self/exe").string();
    std::string command = "env " + environment + " '" + exe + "' " + mode + " 2>&1";
    FILE* child = popen(command.c_str(), "r");
    if (!child)
        return {-1, "popen failed"};
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, child))
        output += buffer;
    return {pclose(child), output};
}

TEST(GtkApp, ReportsAMissingDisplay) {
    // With both display variables unset and the X11 backend forced, no display can open; the child
    // must exit with status 0 after printing the message.
    auto [status, output] = run_child("-u DISPLAY -u WAYLAND_DISPLAY GDK_BACKEND=x11", "--no-display-child");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_EQ(output.rfind("error: cannot open display: ", 0), 0u) << output;
}

TEST(GtkApp, StopsTheProcessWhenSetupFails) {
    // A failed start ends through abort() after the message; the shell under sh reports 128 + 6.
    auto [status, output] = run_child("NO_AT_BRIDGE=1", "--setup-failure-child");
    // Either a signal or an exit of 128 + SIGABRT is accepted; "run returned" must never be
    // printed.
    EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGABRT)) << output;
    EXPECT_NE(output.find("Failed to setup app: the main window is gone"), std::string::npos) << output;
    EXPECT_EQ(output.find("run returned"), std::string::npos) << output;
}

class FailingPlugin : public Plugin {
  public:
    std::string_view name() const override { return "failing"; }
    Status initialize(App&) override { return make_error("not today"); }
};

TEST(GtkApp, RefusesToBuildWithBadSchemesOrAFailingPlugin) {
    // Each case prepares a builder that must fail to build with exactly this error text.
    struct Case {
        const char* name;
        std::function<void(AppBuilder&)> prepare;
        std::string error;
    } cases[] = {
        {"ipc scheme taken", [](AppBuilder& b) { b.register_uri_scheme_async("velmara-ipc", serve_app); },
         "the scheme velmara-ipc is reserved by the platform"},
        {"asset scheme taken", [](AppBuilder& b) { b.register_uri_scheme_async("velmara-shell", serve_app); },
         "the scheme velmara-shell is reserved by the platform"},
        {"built-in scheme", [](AppBuilder& b) { b.register_uri_scheme_async("https", serve_app); },
         "the scheme https belongs to the web engine"},
        {"invalid name", [](AppBuilder& b) { b.register_uri_scheme_async("Bad Name", serve_app); },
         "the scheme name Bad Name is not valid"},
        {"failing plug-in", [](AppBuilder& b) { b.plugin(std::make_unique<FailingPlugin>()); },
         "failing: not today"},
    };
    for (auto& c : cases) {
        AppBuilder builder;
        c.prepare(builder);
        auto built = gtk::build_gtk_app(std::move(builder), test_config());
        ASSERT_FALSE(built.ok()) << c.name;
        EXPECT_EQ(built.error().text(), c.error) << c.name;
    }
}

TEST_F(Webview, RunsSetupInsideTheLoopAndEndsWithTheLastWindow) {
    ASSERT_NO_FATAL_FAILURE(run("", true));
    auto& s = scenario();
    EXPECT_TRUE(s.done_called);
    EXPECT_TRUE(s.initialized_before_setup);
    // False: setup had not run when the build returned, so it ran inside the loop.
    EXPECT_FALSE(s.setup_ran_before_run);
    EXPECT_TRUE(s.setup_ran);
    EXPECT_TRUE(s.on_main_in_setup);
    EXPECT_FALSE(s.on_main_in_worker);
    EXPECT_EQ(s.run_result, 0);
    EXPECT_EQ(s.exit_hooks, 1);
    EXPECT_TRUE(app->windows().empty());
    // Plug-ins hear of the shell windows, not of the popups pages open.
    EXPECT_EQ(s.created_hook_labels, (std::vector<std::string>{"main", "foreign", "asset"}));
}

TEST_F(Webview, PostedWorkQueuesInOrder) {
    ASSERT_NO_FATAL_FAILURE(run(""));
    auto& s = scenario();
    EXPECT_FALSE(s.posted_work_ran_inline);
    // 202 entries: 0, then 1 to 200, then 201.
    ASSERT_EQ(s.post_order.size(), 202u);
    for (int i = 0; i < 202; ++i)
        EXPECT_EQ(s.post_order[static_cast<std::size_t>(i)], i);
}

TEST_F(Webview, ClosedWindowsRefuseOperations) {
    // The rename before closing lets the test confirm that a closed window still remembers its
    // last title.
    ASSERT_NO_FATAL_FAILURE(run("", false, [](App& app) { (void)app.window("main")->set_title("Renamed"); }));
    auto& s = scenario();
    ASSERT_TRUE(s.done_called);
    ASSERT_TRUE(s.main_window);
    auto& window = *s.main_window;
    EXPECT_TRUE(window.is_closed());
    EXPECT_FALSE(window.evaluate_script("1"));
    EXPECT_EQ(window.set_title("x").error().text(), "window closed");
    EXPECT_EQ(window.inner_size().error().text(), "window closed");
    EXPECT_EQ(window.close().error().text(), "window closed");
    EXPECT_EQ(window.current_monitor().error().text(), "window closed");
    // What it showed last is still known.
    EXPECT_EQ(window.url(), "velmara://localhost/index.html");
    EXPECT_EQ(window.title(), "Renamed");
    ASSERT_GE(s.main_events.size(), 2u);
    auto close_requested =
        std::find(s.main_events.begin(), s.main_events.end(), WindowEventKind::close_requested);
    EXPECT_NE(close_requested, s.main_events.end());
    EXPECT_EQ(s.main_events.back(), WindowEventKind::destroyed);
    // close_requested must come before the last event, which is destroyed.
    EXPECT_LT(close_requested - s.main_events.begin(), static_cast<long>(s.main_events.size()) - 1);
}

// The page checks whose outcome the page alone can tell.
struct PageCheck {
    const char* name;
    // Whether the check needs the shell windows besides the main one.
    bool other_windows = false;
};

// Lets gtest print a parameter by its check name.
void PrintTo(const PageCheck& check, std::ostream* out) {
    *out << check.name;
}

class WebviewPage : public Webview, public ::testing::WithParamInterface<PageCheck> {};

TEST_P(WebviewPage, Passes) {
    run_check(GetParam().name, GetParam().other_windows);
}

// The generator uses each check name as the test-name suffix.
INSTANTIATE_TEST_SUITE_P(
    Checks, WebviewPage,
    ::testing::Values(PageCheck{"init_order"}, PageCheck{"bytes_round_trip"}, PageCheck{"rejection_text"},
                      PageCheck{"unknown_command"}, PageCheck{"plugin_command_refused"},
                      PageCheck{"script_from_worker"}, PageCheck{"frames"}, PageCheck{"downloads"},
                      PageCheck{"scheme_requests"}, PageCheck{"other_windows", true}),
    [](const ::testing::TestParamInfo<PageCheck>& info) { return std::string(info.param.name); });

TEST_F(Webview, KeepsWebStorageInTheApplicationsFolders) {
    ASSERT_NO_FATAL_FAILURE(run_check("web_storage"));
    // The path is built from the identifier in test_config; local storage files of the app origin
    // have a name beginning with the prefix below.
    auto data = home() / ".local/share/app.velmara.desktop.gtktest/webview";
    bool stored = false;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(data / "localstorage", ec))
        stored = stored || entry.path().filename().string().rfind("velmara_localhost", 0) == 0;
    EXPECT_TRUE(stored) << "no local storage of velmara://localhost under " << data;
    EXPECT_TRUE(fs::is_directory(home() / ".cache/app.velmara.desktop.gtktest"));
}

TEST_F(Webview, JsonCallsReachTheHandlerOnce) {
    ASSERT_NO_FATAL_FAILURE(run_check("json_round_trip"));
    auto& s = scenario();
    // The page's own echo must reach the handler exactly once.
    EXPECT_EQ(std::count(s.echo_sources.begin(), s.echo_sources.end(), "(page)"), 1);
}

TEST_F(Webview, NavigationsOfTheMainFrameReachTheGuard) {
    ASSERT_NO_FATAL_FAILURE(run_check("navigation_guard"));
    // Refused targets are in the log too, which shows the guard is asked before any navigation is
    // refused.
    EXPECT_EQ(scenario().navigations,
              (std::vector<std::string>{"velmara://localhost/index.html", "mailto:nobody@example.invalid",
                                        "velmara-test-other://localhost/guarded.html",
                                        "http://127.0.0.1:" + std::to_string(scenario().refusing_port) +
                                            "/refused"}));
}

TEST_F(Webview, PopupsOpenWhereAskedAndReachTheNewWindowHandler) {
    ASSERT_NO_FATAL_FAILURE(run_check("popup", false, check_popup_window));
    auto& s = scenario();
    // The second URL is the noopener page; both popups must be hidden still when after_build runs.
    EXPECT_EQ(s.new_window_urls, (std::vector<std::string>{"velmara://localhost/popup.html",
                                                           "velmara://localhost/popup-noopener.html"}));
    // after_build runs before the popup is shown.
    EXPECT_EQ(s.after_build,
              (std::vector<std::pair<std::string, bool>>{{"popup-0", false}, {"popup-1", false}}));
}

TEST_F(Webview, NoopenerPopupsGetNoPageSideCall) {
    ASSERT_NO_FATAL_FAILURE(run_check("noopener_popup"));
    auto& s = scenario();
    EXPECT_EQ(s.new_window_urls, (std::vector<std::string>{"velmara://localhost/popup-noopener.html"}));
    EXPECT_EQ(s.after_build, (std::vector<std::pair<std::string, bool>>{{"popup-0", false}}));
}

TEST_F(Webview, WindowOperationsWork) {
    // Needs the other windows, because check_main_window also measures the asset window.
    run_check("window_geometry", true, check_main_window);
}

} // namespace
} // namespace velmara
