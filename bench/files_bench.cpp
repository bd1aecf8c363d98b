// Bytes through the page bridge, in WebKitGTK with the shell's real bridge script, web process
// extension and command bodies: readFile and writeFile of 64 MiB against what the same page takes
// to allocate and fill a fresh 64 MiB Uint8Array and against a native write, fsync and rename of
// the same bytes by this process; small calls (readFile of 1 KiB, vm_info) on the extension's
// message path and on the scheme path; and how far the UI process's resident memory (this
// process's) grows during the big calls and during 50 parallel readFiles of 10 MiB. Needs a
// display.

#include "bench_support.hpp"
#include "common/fs.hpp"
#include "files/grants.hpp"
#include "main/startup.hpp"
#include "platform/fail_fast.hpp"
#include "platform/gtk/gtk_app.hpp"

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace velmara::bench {
namespace {

// Passed as the first argument to every print_figure and print_ratio call below, so all of this
// program's figures share one name.
constexpr const char* benchmark = "files";
// 64 MiB is 67,108,864 bytes; the medium and small files are cut from the start of the same
// pattern, so the page's check() can test any of them with the same patternByte.
constexpr std::size_t big_size = 64u * 1024 * 1024;
constexpr std::size_t medium_size = 10u * 1024 * 1024;
constexpr std::size_t small_size = 1024;
// The parallel phase asks for 50 × 10 MiB = 500 MiB at once, while its growth figure is held
// against 16 MiB.
constexpr int parallel_reads = 50;
// Rounds in turns() below this count are run but not recorded; with 7 kept runs, each big side
// ends with 7 values and its median is the 4th.
constexpr int warm_up = 1;
constexpr int runs = 7;
// Batches of 50 calls each.
constexpr int small_batches = 15;
// Checked on every tick; once passed, the tick records a problem and closes the windows instead of
// waiting for a result.
constexpr auto time_limit = std::chrono::seconds(300);
// The page's title is its only channel back to this process: final results start with this prefix;
// phase marks and native-write requests use the two below, which differ from it at the eighth
// character.
constexpr std::string_view title_prefix = "vmbench:";
constexpr std::string_view phase_prefix = "vmbench-phase:";
constexpr std::string_view native_prefix = "vmbench-native:";

// written is the target of both the page's writeFile and the native writes; the other three are
// read-only sources.
struct Paths {
    std::filesystem::path big, medium, small, written;
};

// The page gets its constants as JavaScript literals, runs the big turns, then the small batches,
// then the two memory phases, and finally puts everything it measured, or its error, into the
// title as JSON.
std::string bench_page(const Paths& paths) {
    std::string html =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>files</title></head><body><script>\n";
    html += pattern_byte_script();
    html += "\nconst N = " + std::to_string(big_size) + ", M = " + std::to_string(medium_size) +
            ", S = " + std::to_string(small_size) + ", PARALLEL = " + std::to_string(parallel_reads) +
            ", WARM = " + std::to_string(warm_up) + ", RUNS = " + std::to_string(runs) +
            ", SMALL_BATCHES = " + std::to_string(small_batches) + ";\n";
    // Json::dump yields a quoted, escaped string literal, which is also valid JavaScript, so paths
    // with quotes or backslashes still parse.
    html += "const BIG = " + Json(paths.big.string()).dump() +
            ", MEDIUM = " + Json(paths.medium.string()).dump() +
            ", SMALL = " + Json(paths.small.string()).dump() +
            ", WRITTEN = " + Json(paths.written.string()).dump() + ";\n";
    // check() samples only the last and middle bytes, so it catches a wrong length or offset
    // cheaply but not every corrupt byte. data is filled before any timing, so writeFile never
    // pays for building its argument. native_count makes each request title new, which is what the
    // shell waits for before writing again. In turns(), round r starts at names[r % count]: for
    // big (floor, readFile, writeFile, native), round 1 runs readFile, writeFile, native, floor.
    // The small sides run 2 warm-up batches and keep 15.
    html += R"JS(function check(bytes, n, what) {
  if (bytes.length !== n || bytes[n - 1] !== patternByte(n - 1) || bytes[n >> 1] !== patternByte(n >> 1))
    throw new Error("wrong bytes from " + what + " (" + bytes.length + ")");
}
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const data = new Uint8Array(N);
for (let i = 0; i < N; i++) data[i] = patternByte(i);
const scheme = window.__vmIpc, extension = window.__vmExtension;
const big = {
  async floor() {
    const t0 = performance.now();
    const bytes = new Uint8Array(N);
    bytes.fill(1);
    const ms = performance.now() - t0;
    if (bytes[N - 1] !== 1) throw new Error("fill");
    return ms;
  },
  async readFile() {
    const t0 = performance.now();
    const bytes = await velmaraDesktop.readFile(BIG);
    const ms = performance.now() - t0;
    check(bytes, N, "readFile");
    return ms;
  },
  async writeFile() {
    const t0 = performance.now();
    await velmaraDesktop.writeFile(WRITTEN, data);
    return performance.now() - t0;
  },
  // The shell process writes the same bytes natively when it sees the title, and answers with
  // its time; so both kinds of write take turns on the same disk.
  native() {
    return new Promise((resolve) => {
      window.__vmBenchNative = resolve;
      document.title = "vmbench-native:" + (++native_count);
    });
  },
};
let native_count = 0;
// The page's clock counts whole milliseconds, so each small figure is the mean of a batch.
const BATCH = 50;
async function batch(call, check) {
  const t0 = performance.now();
  for (let i = 0; i < BATCH; i++) check(await call());
  return (performance.now() - t0) / BATCH;
}
const small_read = (bytes, what) => check(new Uint8Array(bytes), S, what);
const small_info = (info) => {
  if (!info || typeof info !== "object") throw new Error("vm_info");
};
const small = {
  readFileMessage: () => batch(() => extension.invoke("vm_read_file", {path: SMALL}),
                               (bytes) => small_read(bytes, "readFile 1 KiB (message)")),
  readFileScheme: () => batch(() => scheme.invoke("vm_read_file", {path: SMALL}),
                              (bytes) => small_read(bytes, "readFile 1 KiB (scheme)")),
  infoMessage: () => batch(() => extension.invoke("vm_info", {}), small_info),
  infoScheme: () => batch(() => scheme.invoke("vm_info", {}), small_info),
};
// The shell watches the title: it notes its memory when a phase begins and the most it reached
// when the phase ends.
async function phase(name, work) {
  document.title = "vmbench-phase:" + name;
  await pause(300);
  await work();
  document.title = "vmbench-phase:end";
  await pause(300);
}
async function turns(sides, rounds, warm, out) {
  const names = Object.keys(sides);
  for (const name of names) out[name] = [];
  for (let r = 0; r < warm + rounds; r++) {
    // The sides take turns at going first.
    for (let k = 0; k < names.length; k++) {
      const name = names[(r + k) % names.length];
      const ms = await sides[name]();
      if (r >= warm) out[name].push(ms);
    }
  }
}
(async () => {
  const out = {};
  try {
    if (typeof extension !== "object") throw new Error("the page has no web process extension");
    await turns(big, RUNS, WARM, out);
    await turns(small, SMALL_BATCHES, 2, out);

    await phase("big", async () => {
      check(await velmaraDesktop.readFile(BIG), N, "readFile");
      await velmaraDesktop.writeFile(WRITTEN, data);
    });
    await phase("parallel", async () => {
      const all = [];
      for (let i = 0; i < PARALLEL; i++) all.push(velmaraDesktop.readFile(MEDIUM));
      for (const bytes of await Promise.all(all)) check(bytes, M, "parallel readFile");
    });
  } catch (e) {
    out.error = String(e && e.message || e);
  }
  document.title = "vmbench:" + JSON.stringify(out);
})();
</script></body></html>
)JS";
    return html;
}

// The native side of the write comparison: the same bytes, through a new file beside the target,
// flushed and renamed over it, as the shell writes.
std::vector<double> native_writes(const std::filesystem::path& target, const Bytes& bytes, int count) {
    // Each write is timed on its own from steady_clock; a failed write ends the whole run through
    // fail_fast rather than being recorded as a problem.
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        auto started = std::chrono::steady_clock::now();
        if (auto written = write_file_atomically(target, std::span<const std::uint8_t>(bytes)); !written)
            fail_fast("the native write failed: " + written.error().message);
        times.push_back(elapsed_ms(started));
    }
    return times;
}

// Samples this process's resident memory and keeps the most it saw since the last reset.
class RssSampler {
  public:
    // The thread starts in the constructor and polls about once a millisecond; m_thread is
    // declared after both atomics, so they are initialized before it first reads them.
    RssSampler()
        : m_thread([this] {
              while (!m_stop) {
                  // A failed read gives 0, which can never raise the peak.
                  long now = self_status_kb("VmRSS").value_or(0);
                  long seen = m_peak.load();
                  // On failure compare_exchange_weak reloads seen, so the loop ends as soon as the
                  // stored peak is at least now, and the peak only ever grows between resets.
                  while (now > seen && !m_peak.compare_exchange_weak(seen, now)) {
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}
    RssSampler(const RssSampler&) = delete;
    RssSampler& operator=(const RssSampler&) = delete;
    // Stopping before the join is required, or the join would wait on a loop that never ends.
    ~RssSampler() {
        m_stop = true;
        m_thread.join();
    }
    // Setting the peak to the current reading makes peak() minus the phase's base reading the
    // growth during that phase.
    void reset() { m_peak = self_status_kb("VmRSS").value_or(0); }
    long peak() const { return m_peak.load(); }

  private:
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_peak{0};
    std::thread m_thread;
};

// Reads the whole file, then checks its size, every 4093rd byte and the last one; for 64 MiB that
// is about 16,400 sampled bytes against pattern_byte.
bool file_matches(const std::filesystem::path& path, std::size_t size) {
    std::ifstream in(path, std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.size() != size)
        return false;
    for (std::size_t i = 0; i < bytes.size(); i += 4093)
        if (bytes[i] != pattern_byte(i))
            return false;
    return bytes.back() == pattern_byte(bytes.size() - 1);
}

void print_runs(const char* name, const std::vector<double>& values) {
    std::printf("%s:", name);
    for (double v : values)
        std::printf(" %.1f", v);
    std::printf(" ms\n");
}

int run() {
    // The grants file later goes under this folder's user/home/.local/share.
    TempFolder root("files");
    if (auto s = use_fresh_user_folders(root / "user"); !s)
        fail_fast(s.error().text());
    Paths paths{root / "documents/big.bin", root / "documents/medium.bin", root / "documents/small.bin",
                root / "documents/written.bin"};
    auto app_folder = root / "site/app";
    // Held from the start, so that the memory phases do not see it come.
    const Bytes payload = pattern_bytes(big_size);
    {
        // A view over payload without copying; the medium and small files are prefixes taken with
        // substr, so they start at pattern byte 0 as check() expects.
        std::string_view all(reinterpret_cast<const char*>(payload.data()), payload.size());
        // All five writes run before any status is looked at; the first failed one then ends the
        // run.
        for (auto status :
             {write_file(paths.big, all), write_file(paths.medium, all.substr(0, medium_size)),
              write_file(paths.small, all.substr(0, small_size)), write_file(root / "site/shell.json", "{}"),
              write_file(app_folder / "index.html", bench_page(paths))})
            if (!status)
                fail_fast(status.error().text());
    }
    ::setenv("VELMARA_DESKTOP_ROOT", app_folder.c_str(), 1);

    auto config = build_generated_config();
    // The files were handed to the shell, as if opened and saved through its dialogs.
    auto data_dir = root / "user/home/.local/share" / config.identifier;
    GrantList grants;
    // All four paths are granted, including written.bin, which does not exist until the first
    // write.
    grants.files = {paths.written.string(), paths.big.string(), paths.medium.string(), paths.small.string()};
    if (auto s = write_file(data_dir / "grants.json", grants_json(grants)); !s)
        fail_fast(s.error().text());

    auto builder = make_shell_builder();
    builder.credential_store(std::make_shared<MemoryCredentialStore>());
    auto app = gtk::build_gtk_app(std::move(builder), std::move(config));
    if (!app)
        fail_fast("the benchmark could not start: " + app.error().text());
    App& shell = **app;

    // Polls from construction to the end of run(), so it covers the whole time the shell's loop
    // runs.
    RssSampler sampler;
    // Keyed by phase name; an empty phase string means no phase is open.
    std::map<std::string, double> growth_mib;
    std::string phase;
    std::string last_title;
    // The last native request already served, so the ~30 ticks that see one title during a write
    // trigger only one native write.
    std::string last_native;
    long phase_base_kb = 0;
    std::optional<Json> result;
    std::string problem;
    auto started = std::chrono::steady_clock::now();
    bool done = false;
    // Every 10 ms the checks run in a fixed order: time limit, native request, phase mark, final
    // result; done makes every later tick return at once.
    MainTicker ticker(shell, std::chrono::milliseconds(10), [&] {
        if (done)
            return;
        auto main = shell.window("main");
        if (std::chrono::steady_clock::now() - started > time_limit) {
            problem = "time limit reached";
        } else {
            // A missing main window gives an empty title, which matches no prefix and leaves the
            // tick waiting.
            std::string title = main ? main->title() : std::string();
            if (title != last_title) {
                std::fprintf(stderr, "page title: %.60s (%zu bytes)\n", title.c_str(), title.size());
                last_title = title;
            }
            // rfind with position 0 only matches at the start, so this is a starts-with test.
            if (title.rfind(native_prefix, 0) == 0) {
                if (title != last_native) {
                    last_native = title;
                    // The time is handed back through the resolver the page left in
                    // __vmBenchNative; std::to_string writes six decimals, e.g. 123.456000.
                    double ms = native_writes(paths.written, payload, 1).front();
                    main->evaluate_script("window.__vmBenchNative && window.__vmBenchNative(" +
                                          std::to_string(ms) + ")");
                }
                // Returning here keeps request titles away from the result parsing below.
                return;
            }
            if (title.rfind(phase_prefix, 0) == 0) {
                std::string now = title.substr(phase_prefix.size());
                // The page holds each title for 300 ms, so the same mark is seen on many ticks: a
                // start only counts when no phase is open and that name has no figure yet, so
                // later ticks do not move the base.
                if (now == "end" && !phase.empty()) {
                    // The growth is the change in KiB divided by 1024; e.g. base 400,000 KiB and
                    // peak 465,536 KiB give 64.0 MiB.
                    growth_mib[phase] = static_cast<double>(sampler.peak() - phase_base_kb) / 1024.0;
                    phase.clear();
                } else if (now != "end" && phase.empty() && !growth_mib.count(now)) {
                    phase = now;
                    phase_base_kb = self_status_kb("VmRSS").value_or(0);
                    sampler.reset();
                }
                return;
            }
            // Only a title with the result prefix that parses as JSON ends the wait; the page's
            // first title, files, is skipped.
            result = main ? json_after_prefix(title, title_prefix) : std::nullopt;
            if (!result)
                return;
            if (result->contains("error"))
                problem = result->value("error", std::string("error"));
        }
        // Reached either by the time limit or by a result, with or without an error.
        done = true;
        close_all_windows(shell);
    });
    shell.run();
    ticker.stop();

    // A missing key, or no result at all, gives an empty vector, and the figures printed from it
    // are then skipped.
    auto take = [&](const char* key) {
        std::vector<double> values;
        if (result)
            for (const auto& v : result->value(key, Json::array()))
                values.push_back(v.get<double>());
        return values;
    };
    auto floor = take("floor"), read = take("readFile"), write = take("writeFile"), native = take("native");
    print_runs("fresh 64 MiB Uint8Array filled by the page", floor);
    print_runs("readFile 64 MiB", read);
    print_runs("writeFile 64 MiB", write);
    print_runs("native write, fsync and rename of 64 MiB", native);
    // The last write to written.bin is the page's writeFile in the big phase, so this checks the
    // bytes the page sent; it is skipped when a problem is already known.
    if (problem.empty() && !file_matches(paths.written, big_size))
        problem = "the written file does not hold the bytes sent";
    if (!problem.empty())
        std::printf("problem: %s\n", problem.c_str());

    auto m_floor = median(floor), m_read = median(read), m_write = median(write), m_native = median(native);
    auto figure = [](const char* name, std::optional<double> value, const char* unit) {
        if (value)
            print_figure(benchmark, name, *value, unit);
    };
    figure("page_fill64_floor", m_floor, "ms");
    figure("readFile64", m_read, "ms");
    figure("writeFile64", m_write, "ms");
    figure("native_write64", m_native, "ms");
    // With a goal of at most 1.3, a 40 ms fill floor lets readFile take up to 52 ms.
    print_ratio(benchmark, "readFile64_vs_page_fill", m_read, m_floor, Goal::at_most, 1.3);
    print_ratio(benchmark, "writeFile64_vs_native", m_write, m_native, Goal::at_most, 1.3);

    auto read_message = median(take("readFileMessage")), read_scheme = median(take("readFileScheme"));
    auto info_message = median(take("infoMessage")), info_scheme = median(take("infoScheme"));
    figure("readFile1k_message", read_message, "ms");
    figure("readFile1k_scheme", read_scheme, "ms");
    figure("vm_info_message", info_message, "ms");
    figure("vm_info_scheme", info_scheme, "ms");
    // readFile takes the message path; vm_info stays on the scheme path.
    print_ratio(benchmark, "readFile1k_message_vs_scheme", read_message, read_scheme, Goal::at_most, 1.0);
    print_ratio(benchmark, "vm_info_message_vs_scheme", info_message, info_scheme, Goal::at_most, 1.0);

    // For example, 24 MiB of growth gives a ratio of 1.5 against 16 MiB, over the goal.
    for (const auto& [name, mib] : growth_mib) {
        print_figure(benchmark, "ui_rss_growth_" + name, mib, "MiB");
        print_ratio(benchmark, "ui_rss_growth_" + name + "_vs_16MiB", mib, 16.0, Goal::at_most, 1.0);
    }
    // This only prints; the exit code still depends on problem alone.
    if (!growth_mib.count("big") || !growth_mib.count("parallel"))
        std::printf("problem: a memory phase was not seen\n");
    return problem.empty() ? 0 : 1;
}

} // namespace
} // namespace velmara::bench

int main() {
    int code = velmara::bench::run();
    velmara::exit_now(code);
}
