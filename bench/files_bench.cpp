// Bytes through the page bridge: readFile of a granted 64 MiB file and writeFile of 64 MiB, with
// the real bridge script, page-call channel and command bodies of the shell, against a page that
// fetches the same 64 MiB from memory through the velmara scheme. Also the peak resident memory of
// the process. Runs in WebKitGTK; needs a display.

#include "bench_support.hpp"
#include "files/grants.hpp"
#include "main/startup.hpp"
#include "platform/fail_fast.hpp"
#include "platform/gtk/gtk_app.hpp"

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace velmara::bench {
namespace {

constexpr const char* benchmark = "files";
constexpr std::size_t payload_size = 64u * 1024 * 1024;
constexpr int warm_up = 1;
constexpr int runs = 5;
constexpr auto time_limit = std::chrono::seconds(150);
constexpr std::string_view floor_path = "/.floor/big.bin";
constexpr std::string_view title_prefix = "vmbench:";

std::string bench_page(const std::filesystem::path& read_path, const std::filesystem::path& write_path) {
    std::string html =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>files</title></head><body><script>\n";
    html += pattern_byte_script();
    html += "\nconst N = " + std::to_string(payload_size) + ", WARM = " + std::to_string(warm_up) +
            ", RUNS = " + std::to_string(runs) + ";\n";
    html += "const FLOOR = " + Json(std::string(floor_path)).dump() +
            ", READ_PATH = " + Json(read_path.string()).dump() +
            ", WRITE_PATH = " + Json(write_path.string()).dump() + ";\n";
    html += R"JS(function check(bytes, what) {
  if (bytes.length !== N || bytes[N - 1] !== patternByte(N - 1) || bytes[98765] !== patternByte(98765))
    throw new Error("wrong bytes from " + what + " (" + bytes.length + ")");
}
const data = new Uint8Array(N);
for (let i = 0; i < N; i++) data[i] = patternByte(i);
const sides = {
  async fetch() {
    const t0 = performance.now();
    const response = await fetch(FLOOR, {cache: "no-store"});
    const bytes = new Uint8Array(await response.arrayBuffer());
    const ms = performance.now() - t0;
    check(bytes, "fetch");
    return ms;
  },
  async readFile() {
    const t0 = performance.now();
    const bytes = await velmaraDesktop.readFile(READ_PATH);
    const ms = performance.now() - t0;
    check(bytes, "readFile");
    return ms;
  },
  async writeFile() {
    const t0 = performance.now();
    await velmaraDesktop.writeFile(WRITE_PATH, data);
    return performance.now() - t0;
  },
};
(async () => {
  const names = Object.keys(sides);
  const out = {fetch: [], readFile: [], writeFile: []};
  try {
    for (let r = 0; r < WARM + RUNS; r++) {
      // The three take turns at going first.
      for (let k = 0; k < names.length; k++) {
        const name = names[(r + k) % names.length];
        const ms = await sides[name]();
        if (r >= WARM) out[name].push(ms);
      }
    }
  } catch (e) {
    out.error = String(e && e.message || e);
  }
  document.title = "vmbench:" + JSON.stringify(out);
})();
</script></body></html>
)JS";
    return html;
}

SchemeHandler with_floor(SchemeHandler real, std::shared_ptr<const Bytes> bytes) {
    return [real = std::move(real), bytes](App& app, SchemeRequest request, SchemeResponder responder) {
        if (request.path != floor_path) {
            real(app, std::move(request), std::move(responder));
            return;
        }
        SchemeResponse response;
        response.headers = {{"Content-Type", "application/octet-stream"}, {"Cache-Control", "no-store"}};
        response.body = *bytes;
        responder.respond(std::move(response));
    };
}

struct Outcome {
    std::vector<double> fetch, read, write;
    std::string problem;
    std::optional<long> rss_before_kb;
};

bool written_file_matches(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.size() != payload_size)
        return false;
    for (std::size_t i = 0; i < bytes.size(); i += 4093)
        if (bytes[i] != pattern_byte(i))
            return false;
    return bytes.back() == pattern_byte(bytes.size() - 1);
}

int run() {
    TempFolder root("files");
    if (auto s = use_fresh_user_folders(root / "user"); !s)
        fail_fast(s.error());
    auto payload = std::make_shared<const Bytes>(pattern_bytes(payload_size));
    auto read_path = root / "documents/read.bin";
    auto write_path = root / "documents/written.bin";
    auto app_folder = root / "site/app";
    std::string_view payload_text(reinterpret_cast<const char*>(payload->data()), payload->size());
    for (auto status : {write_file(read_path, payload_text), write_file(root / "site/shell.json", "{}"),
                        write_file(app_folder / "index.html", bench_page(read_path, write_path))})
        if (!status)
            fail_fast(status.error());
    ::setenv("VELMARA_DESKTOP_ROOT", app_folder.c_str(), 1);

    auto config = build_generated_config();
    // Both files were handed to the shell, as if opened and saved through its dialogs.
    auto data_dir = root / "user/home/.local/share" / config.identifier;
    GrantList grants;
    grants.files = {write_path.string(), read_path.string()};
    if (auto s = write_file(data_dir / "grants.json", grants_json(grants)); !s)
        fail_fast(s.error());

    auto builder = make_shell_builder();
    builder.credential_store(std::make_shared<MemoryCredentialStore>());
    auto& scheme = builder.schemes[std::string(app_scheme)];
    scheme = with_floor(std::move(scheme), payload);
    auto app = gtk::build_gtk_app(std::move(builder), std::move(config));
    if (!app)
        fail_fast("the benchmark could not start: " + app.error());
    App& shell = **app;

    Outcome outcome;
    auto started = std::chrono::steady_clock::now();
    bool done = false;
    MainTicker ticker(shell, std::chrono::milliseconds(50), [&] {
        if (done)
            return;
        auto main = shell.window("main");
        if (main && !outcome.rss_before_kb)
            outcome.rss_before_kb = self_status_kb("VmRSS");
        if (std::chrono::steady_clock::now() - started > time_limit) {
            outcome.problem = "time limit reached";
        } else {
            auto result = main ? json_after_prefix(main->title(), title_prefix) : std::nullopt;
            if (!result)
                return;
            if (result->contains("error"))
                outcome.problem = result->value("error", std::string("error"));
            auto take = [&](const char* key, std::vector<double>& into) {
                for (const auto& v : result->value(key, Json::array()))
                    into.push_back(v.get<double>());
            };
            take("fetch", outcome.fetch);
            take("readFile", outcome.read);
            take("writeFile", outcome.write);
        }
        done = true;
        close_all_windows(shell);
    });
    shell.run();
    ticker.stop();
    auto peak = self_status_kb("VmHWM");

    auto print_runs = [](const char* name, const std::vector<double>& values) {
        std::printf("%s:", name);
        for (double v : values)
            std::printf(" %.1f", v);
        std::printf(" ms\n");
    };
    print_runs("fetch 64 MiB from memory", outcome.fetch);
    print_runs("readFile 64 MiB", outcome.read);
    print_runs("writeFile 64 MiB", outcome.write);
    if (outcome.problem.empty() && !written_file_matches(write_path))
        outcome.problem = "the written file does not hold the bytes sent";
    if (!outcome.problem.empty())
        std::printf("problem: %s\n", outcome.problem.c_str());

    auto fetch = median(outcome.fetch);
    auto read = median(outcome.read);
    auto write = median(outcome.write);
    if (fetch)
        print_figure(benchmark, "fetch64_memory", *fetch, "ms");
    if (read)
        print_figure(benchmark, "readFile64", *read, "ms");
    if (write)
        print_figure(benchmark, "writeFile64", *write, "ms");
    print_ratio(benchmark, "readFile_vs_fetch", read, fetch, Goal::at_most, 1.2);
    print_ratio(benchmark, "writeFile_vs_fetch", write, fetch, Goal::at_most, 1.0);
    if (outcome.rss_before_kb)
        print_figure(benchmark, "ui_rss_before_page", static_cast<double>(*outcome.rss_before_kb) / 1024.0,
                     "MiB");
    if (peak)
        print_figure(benchmark, "ui_peak_rss_VmHWM", static_cast<double>(*peak) / 1024.0, "MiB");
    return outcome.problem.empty() ? 0 : 1;
}

} // namespace
} // namespace velmara::bench

int main() {
    int code = velmara::bench::run();
    velmara::exit_now(code);
}
