// Files from the velmara origin, served by the real file server (a thread per request over a Site
// state), against the same files from file:// and against a bare in-memory handler:
//   (a) a page of 500 small scripts, navigation start to the load event;
//   (b) one 64 MiB file fetched by a page.
// Runs in WebKitGTK; needs a display (scripts/bench.sh provides a virtual one).

#include "bench_support.hpp"
#include "platform/fail_fast.hpp"
#include "platform/gtk/gtk_app.hpp"
#include "protocol/site.hpp"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace velmara::bench {
namespace {

constexpr const char* benchmark = "scheme";
// Named s000.js to s499.js by %03d, both in the page and in make_site_files, which must agree.
constexpr int small_files = 500;
constexpr int files_warm_up = 1;
constexpr int files_runs = 8;
// A round fetches both sides, so 7 rounds keep 6 times per side.
constexpr int big_warm_up = 1;
constexpr int big_runs = 6;
constexpr std::size_t big_size = 64u * 1024 * 1024;
constexpr auto time_limit = std::chrono::seconds(150);
// Requests for this path are answered by with_floor and never reach the file server.
constexpr std::string_view floor_path = "/.floor/big.bin";
constexpr std::string_view title_prefix = "vmbench:";

// The title carries the navigation entry's loadEventStart (milliseconds from navigation start) and
// how many of the scripts ran, counted in window.__c.
std::string files_page() {
    std::string html = "<!doctype html><html><head><meta charset=\"utf-8\"><title>files</title>\n";
    for (int i = 0; i < small_files; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "js/s%03d.js", i);
        html += std::string("<script src=\"") + name + "\"></script>\n";
    }
    html += R"JS(</head><body><p>files</p><script>
addEventListener("load", () => setTimeout(() => {
  const nav = performance.getEntriesByType("navigation")[0];
  document.title = "vmbench:" + JSON.stringify({loadMs: nav.loadEventStart, scripts: window.__c || 0});
}, 0));
</script></body></html>
)JS";
    return html;
}

// About 1 KiB of script each, so that the page's cost is the number of requests.
std::string small_script(int i) {
    std::string js = "window.__c=(window.__c||0)+1;window.__s" + std::to_string(i) +
                     "=function(x){return x*" + std::to_string(i) + ";};\n/*";
    while (js.size() < 1022)
        js += static_cast<char>('a' + js.size() % 26);
    return js + "*/";
}

// Each fetch is no-store and gets its own ?r= query; the bytes are checked at the last index and
// at 77777, and the pair order flips every round.
std::string big_page() {
    std::string html =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>big</title></head><body><script>\n";
    html += pattern_byte_script();
    html += "\nconst N = " + std::to_string(big_size) + ", WARM = " + std::to_string(big_warm_up) +
            ", RUNS = " + std::to_string(big_runs) + ", FLOOR = \"" + std::string(floor_path) + "\";\n";
    html += R"JS(async function timed(url) {
  const t0 = performance.now();
  const response = await fetch(url, {cache: "no-store"});
  const bytes = new Uint8Array(await response.arrayBuffer());
  const ms = performance.now() - t0;
  if (bytes.length !== N || bytes[N - 1] !== patternByte(N - 1) || bytes[77777] !== patternByte(77777))
    throw new Error("wrong bytes from " + url + " (" + bytes.length + ", status " + response.status + ")");
  return ms;
}
(async () => {
  const out = {real: [], floor: []};
  try {
    for (let r = 0; r < WARM + RUNS; r++) {
      // Each pair is taken in the other order the next time, so neither side always goes first.
      const order = r % 2 === 0 ? ["real", "floor"] : ["floor", "real"];
      for (const side of order) {
        const ms = await timed((side === "real" ? "/big.bin" : FLOOR) + "?r=" + r);
        if (r >= WARM) out[side].push(ms);
      }
    }
  } catch (e) {
    out.error = String(e);
  }
  document.title = "vmbench:" + JSON.stringify(out);
})();
</script></body></html>
)JS";
    return html;
}

// Stops at the first failed write and returns its status; big.bin holds the same bytes the floor
// handler serves from memory.
Status make_site_files(const std::filesystem::path& site, const Bytes& big) {
    if (auto s = write_file(site / "index.html", files_page()); !s)
        return s;
    for (int i = 0; i < small_files; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "js/s%03d.js", i);
        if (auto s = write_file(site / name, small_script(i)); !s)
            return s;
    }
    if (auto s = write_file(site / "big.html", big_page()); !s)
        return s;
    return write_file(site / "big.bin",
                      std::string_view(reinterpret_cast<const char*>(big.data()), big.size()));
}

GeneratedConfig bench_config() {
    GeneratedConfig config;
    config.product_name = "Velmara scheme benchmark";
    config.version_text = "0.0.0";
    config.identifier = "app.velmara.bench.scheme";
    config.website_base = "http://127.0.0.1:9";
    return config;
}

// The floor: the same bytes from memory, answered at once by a bare handler on the same scheme
// API, with the headers the file server puts on a file.
SchemeHandler with_floor(SchemeHandler real, std::shared_ptr<const Bytes> big) {
    // Any path other than floor_path goes to the wrapped handler with the request and responder
    // unchanged.
    return [real = std::move(real), big](App& app, SchemeRequest request, SchemeResponder responder) {
        if (request.path != floor_path) {
            real(app, std::move(request), std::move(responder));
            return;
        }
        SchemeResponse response;
        response.headers = {{"Content-Type", "application/octet-stream"},
                            {"X-Content-Type-Options", "nosniff"},
                            {"Cache-Control", "no-cache"}};
        response.body = *big;
        responder.respond(std::move(response));
    };
}

// Main thread only.
class Driver {
  public:
    Driver(App& app, std::filesystem::path site) : m_app(app), m_site(std::move(site)) {}

    void start() {
        m_started = std::chrono::steady_clock::now();
        // Keeps the loop alive between the measured windows, which come and go.
        WindowSpec anchor;
        anchor.label = "anchor";
        anchor.url = "about:blank";
        anchor.title = "anchor";
        if (auto built = m_app.build_window(std::move(anchor)); !built)
            fail_fast("the anchor window could not be built: " + built.error().text());
        m_ticker = std::make_unique<MainTicker>(m_app, std::chrono::milliseconds(50), [this] { tick(); });
    }

    void stop() {
        if (m_ticker)
            m_ticker->stop();
    }

    std::vector<double> velmara_load, file_load, big_real, big_floor;
    std::string problem;

  private:
    enum class Step { idle, waiting, done };

    int files_steps() const { return 2 * (files_warm_up + files_runs); }

    // A pair of runs per round, the order turned round every other round.
    bool step_is_velmara(int step) const { return (step % 2 == 0) == ((step / 2) % 2 == 0); }

    // The time limit is checked even while a window is waiting, so a page that never reports still
    // ends the run.
    void tick() {
        if (m_step == Step::done)
            return;
        if (std::chrono::steady_clock::now() - m_started > time_limit) {
            problem = "time limit reached";
            finish();
            return;
        }
        // A new window opens only when no other is waiting and the 300 ms gap after the last one
        // has passed.
        if (m_step != Step::idle || std::chrono::steady_clock::now() < m_next_at)
            return;
        if (m_index < files_steps())
            open_files_window();
        else if (m_index == files_steps())
            open_big_window();
        else
            finish();
    }

    void open_files_window() {
        bool velmara = step_is_velmara(m_index);
        // The query makes every run's URL different; the label is unique per step, so window_done
        // closes the right window.
        std::string query = "?run=" + std::to_string(m_index);
        WindowSpec spec;
        spec.label = "files-" + std::to_string(m_index);
        spec.url = velmara ? "velmara://localhost/index.html" + query
                           : "file://" + (m_site / "index.html").string() + query;
        spec.title = spec.label;
        int index = m_index;
        spec.on_document_title = [this, index, velmara](Window& window, const std::string& title) {
            auto result = json_after_prefix(title, title_prefix);
            // Titles from a step that is no longer current are ignored, so a late title cannot be
            // counted twice.
            if (!result || m_step != Step::waiting || index != m_index)
                return;
            int scripts = result->value("scripts", 0);
            // A short count is recorded as a problem, but the load time is still kept.
            if (scripts != small_files)
                problem = "a page ran " + std::to_string(scripts) + " of its scripts";
            // Steps 0 and 1 are the warm-up pair when files_warm_up is 1.
            bool warm_up = index / 2 < files_warm_up;
            if (!warm_up)
                (velmara ? velmara_load : file_load).push_back(result->value("loadMs", 0.0));
            window_done(window.label());
        };
        open(std::move(spec));
    }

    void open_big_window() {
        WindowSpec spec;
        spec.label = "big";
        spec.url = "velmara://localhost/big.html";
        spec.title = "big";
        spec.on_document_title = [this](Window& window, const std::string& title) {
            auto result = json_after_prefix(title, title_prefix);
            if (!result || m_step != Step::waiting)
                return;
            // An error is recorded, but whatever times the page collected are still kept.
            if (result->contains("error"))
                problem = result->value("error", std::string("error"));
            for (const auto& v : result->value("real", Json::array()))
                big_real.push_back(v.get<double>());
            for (const auto& v : result->value("floor", Json::array()))
                big_floor.push_back(v.get<double>());
            window_done(window.label());
        };
        open(std::move(spec));
    }

    void open(WindowSpec spec) {
        // Set before building, so a title that arrives during the build is accepted; on failure
        // the run finishes at once.
        m_step = Step::waiting;
        if (auto built = m_app.build_window(std::move(spec)); !built) {
            problem = "a window could not be built: " + built.error().text();
            finish();
        }
    }

    // Closed from the loop rather than inside WebKit's title notification; the next window
    // waits a moment, so that the last one's web process has gone.
    void window_done(const std::string& label) {
        // Runs later on the main loop; bumping the index and returning to idle lets the next tick
        // open the next step after 300 ms.
        m_app.post_to_main([this, label] {
            if (auto window = m_app.window(label))
                (void)window->close();
            ++m_index;
            m_step = Step::idle;
            m_next_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        });
    }

    void finish() {
        // Done makes every later tick return at once, after which the windows are closed.
        m_step = Step::done;
        close_all_windows(m_app);
    }

    App& m_app;
    std::filesystem::path m_site;
    std::unique_ptr<MainTicker> m_ticker;
    std::chrono::steady_clock::time_point m_started;
    std::chrono::steady_clock::time_point m_next_at;
    Step m_step = Step::idle;
    int m_index = 0;
};

void print_runs(const char* name, const std::vector<double>& runs) {
    std::printf("%s:", name);
    for (double v : runs)
        std::printf(" %.1f", v);
    std::printf(" ms\n");
}

int run() {
    TempFolder root("scheme");
    if (auto s = use_fresh_user_folders(root / "user"); !s)
        fail_fast(s.error().text());
    auto big = std::make_shared<const Bytes>(pattern_bytes(big_size));
    auto site = root / "site";
    if (auto s = make_site_files(site, *big); !s)
        fail_fast(s.error().text());

    // setup dereferences this pointer, which is only set after build_gtk_app returns, so the code
    // requires setup to run later, from run().
    Driver* driver = nullptr;
    AppBuilder builder;
    // The floor wraps the real handler, so both sides of the big fetch go through the same scheme
    // registration.
    builder.register_uri_scheme_async(std::string(app_scheme), with_floor(site_scheme_handler(), big));
    builder.credential_store(std::make_shared<MemoryCredentialStore>());
    builder.setup([&](App& app) -> Status {
        app.state().manage(std::make_shared<Site>(make_site(site, {})));
        driver->start();
        return {};
    });
    auto app = gtk::build_gtk_app(std::move(builder), bench_config());
    if (!app)
        fail_fast("the benchmark could not start: " + app.error().text());
    // Lives on the stack until run() returns, past every callback that uses it.
    Driver instance(**app, site);
    driver = &instance;
    (*app)->run();
    instance.stop();

    print_runs("500 files, velmara origin", instance.velmara_load);
    print_runs("500 files, file://", instance.file_load);
    print_runs("64 MiB, file server", instance.big_real);
    print_runs("64 MiB, in-memory handler", instance.big_floor);
    if (!instance.problem.empty())
        std::printf("problem: %s\n", instance.problem.c_str());

    auto velmara = median(instance.velmara_load);
    auto file = median(instance.file_load);
    auto real = median(instance.big_real);
    auto floor = median(instance.big_floor);
    if (velmara)
        print_figure(benchmark, "files500_velmara_load", *velmara, "ms");
    if (file)
        print_figure(benchmark, "files500_file_load", *file, "ms");
    print_ratio(benchmark, "files500_velmara_vs_file", velmara, file, Goal::at_most, 1.0);
    if (real)
        print_figure(benchmark, "big64_file_server", *real, "ms");
    if (floor)
        print_figure(benchmark, "big64_memory_floor", *floor, "ms");
    // The file server may take up to 1.15 times the in-memory handler, e.g. 115 ms against 100 ms.
    print_ratio(benchmark, "big64_server_vs_floor", real, floor, Goal::at_most, 1.15);
    // The exit code depends only on the problem; missing figures are just not printed.
    return instance.problem.empty() ? 0 : 1;
}

} // namespace
} // namespace velmara::bench

int main() {
    int code = velmara::bench::run();
    // Request threads that are still winding down end with the process.
    velmara::exit_now(code);
}
