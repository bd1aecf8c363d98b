/*
 * Checks an update feed, downloads a signed installer and starts it as a detached process on a
 * POSIX system. Updater::create parses the minisign key and fills the placeholders in the feed
 * address. check fetches the release manifest and parses it, giving an empty optional when nothing
 * newer is offered. download_and_install checks the signature against the key and the release
 * version, then downloads the package into a private folder. It verifies the package by reading it
 * back through the same descriptor, makes it executable and starts it with start_detached. The
 * folder is removed on any failure after it is made, and kept once the installer has started.
 */
#include "updates/updater.hpp"

#include "common/fs.hpp"
#include "common/json_reader.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"
#include "platform/owned_fd.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

// The process environment, handed unchanged to the installer through execve.
extern char** environ;

namespace velmara {

namespace {

// A folder of mode 0700 made with mkdtemp and removed with its contents when the object goes,
// unless it was kept (the started installer runs from it).
class PrivateFolder {
  public:
    // mkdtemp rewrites the XXXXXX in place, so the same string becomes the new folder's path; when
    // it fails there is nothing to remove.
    static Result<std::unique_ptr<PrivateFolder>> create(const std::filesystem::path& base) {
        std::string pattern = (base / "velmara-update-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            return make_error("could not make a private download folder: " + os_error_text(errno));
        return std::unique_ptr<PrivateFolder>(new PrivateFolder(pattern));
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    // Removal errors go into the error_code, so the destructor does not throw.
    ~PrivateFolder() {
        if (m_kept)
            return;
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    const std::filesystem::path& path() const { return m_path; }
    void keep() { m_kept = true; }

  private:
    explicit PrivateFolder(std::filesystem::path path) : m_path(std::move(path)) {}
    std::filesystem::path m_path;
    bool m_kept = false;
};

// Loops because write may accept only part of the span. An interrupted write is retried, and any
// other error stores errno in error and returns false, which the download callback passes on.
bool write_all(int fd, std::span<const std::uint8_t> bytes, int& error) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads the downloaded file back through the descriptor it was written with and checks it.
Status verify_file(int fd, const MinisignKey& key, const MinisignSignature& signature,
                   std::uint64_t max_bytes) {
    // After the download the offset sits at the end, so it is moved back to the start; reading the
    // open descriptor checks the written file rather than whatever the path names later.
    if (::lseek(fd, 0, SEEK_SET) != 0)
        return make_error("could not read the package back: " + os_error_text(errno));
    Blake2b512 hash;
    // A legacy signature needs all the data at once, so its bytes are collected in whole; a
    // prehashed signature only feeds the hash.
    std::vector<std::uint8_t> whole;
    std::vector<std::uint8_t> buffer(64 * 1024);
    std::uint64_t total = 0;
    while (true) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return make_error("could not read the package back: " + os_error_text(errno));
        }
        if (n == 0)
            break;
        total += static_cast<std::uint64_t>(n);
        // Reading more than max_bytes ends the check, which also bounds how much memory whole can
        // take.
        if (total > max_bytes)
            return make_error("the package grew while it was checked");
        std::span<const std::uint8_t> piece(buffer.data(), static_cast<std::size_t>(n));
        if (signature.prehashed)
            hash.update(piece);
        else
            whole.insert(whole.end(), piece.begin(), piece.end());
    }
    if (signature.prehashed) {
        auto digest = hash.finish();
        return verify_minisign_digest(key, signature, digest);
    }
    return verify_minisign_data(key, signature, whole);
}

// Returns the single member with that name, or null when it is absent. A repeated name writes a
// message into error and also returns null. error is written but never cleared, so callers can
// make several lookups and check it once; with several duplicates, the last message stays.
const JsonValue* single_member(const JsonValue& object, std::string_view name, std::string& error,
                               std::string_view where) {
    auto named = object.members_named(name);
    if (named.size() > 1) {
        error = std::string(where) + " names \"" + std::string(name) + "\" twice";
        return nullptr;
    }
    return named.empty() ? nullptr : named.front();
}

} // namespace

// Replaces {{name}} and the percent-encoded %7B%7Bname%7D%7D, in either hex case, while scanning
// left to right. Unmatched text is copied one character at a time, so unknown placeholders stay
// and inserted values are not scanned again. Example: "v{{arch}}/%7b%7barch%7D%7D" with arch
// x86_64 gives "vx86_64/x86_64".
std::string fill_placeholders(std::string_view text,
                              const std::vector<std::pair<std::string_view, std::string>>& values) {
    // The bound check stops substr from throwing when a test position lies past the end of the
    // text.
    auto iequals_at = [&](std::size_t at, std::string_view what) {
        return at <= text.size() && ascii_iequals(text.substr(at, what.size()), what);
    };
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        bool replaced = false;
        for (const auto& [name, value] : values) {
            std::string plain = "{{" + std::string(name) + "}}";
            if (text.substr(at).starts_with(plain)) {
                out += value;
                at += plain.size();
                replaced = true;
                break;
            }
            // The names hold no letters that percent-encoding would touch: only the braces differ.
            if (iequals_at(at, "%7B%7B") && text.substr(at + 6).starts_with(name) &&
                iequals_at(at + 6 + name.size(), "%7D%7D")) {
                out += value;
                at += 6 + name.size() + 6;
                replaced = true;
                break;
            }
        }
        if (!replaced)
            out += text[at++];
    }
    return out;
}

Result<std::optional<Release>> parse_release_manifest(std::string_view body, const SemVer& current,
                                                      std::string_view platform_key) {
    constexpr std::string_view where = "the release manifest";
    auto manifest = parse_json_strict(body, 64);
    if (!manifest)
        return make_error("the release manifest is not JSON");
    if (!manifest->is_object())
        return make_error("the release manifest is not a JSON object");
    std::string error;
    const auto* version = single_member(*manifest, "version", error, where);
    const auto* notes = single_member(*manifest, "notes", error, where);
    const auto* pub_date = single_member(*manifest, "pub_date", error, where);
    const auto* platforms = single_member(*manifest, "platforms", error, where);
    if (!error.empty())
        return make_error(error);
    if (!version || !version->is_string())
        return make_error("the release manifest has no version text");
    auto offered = parse_semver(version->string);
    if (!offered)
        return make_error("the release manifest's version \"" + version->string +
                          "\" is not a semantic version");
    // notes and pub_date are optional and may be null; only when they are text are they copied
    // into the release.
    if ((notes && !notes->is_null() && !notes->is_string()) ||
        (pub_date && !pub_date->is_null() && !pub_date->is_string()))
        return make_error("the release manifest's notes and pub_date must be texts");
    if (!platforms || !platforms->is_object())
        return make_error("the release manifest has no platforms object");
    // Versions are compared in semantic-version order; an equal or older version means no update,
    // decided before the platform entry is read.
    if (compare_semver(*offered, current) <= 0)
        return std::optional<Release>();

    std::string entry_where = "the release manifest's entry for " + std::string(platform_key);
    const auto* entry = single_member(*platforms, platform_key, error, "the release manifest's platforms");
    if (!error.empty())
        return make_error(error);
    if (!entry)
        return make_error("the release manifest has no package for " + std::string(platform_key));
    if (!entry->is_object())
        return make_error(entry_where + " is not a JSON object");
    const auto* url = single_member(*entry, "url", error, entry_where);
    const auto* signature = single_member(*entry, "signature", error, entry_where);
    if (!error.empty())
        return make_error(error);
    if (!url || !url->is_string() || url->string.empty())
        return make_error(entry_where + " has no url");
    if (!signature || !signature->is_string() || signature->string.empty())
        return make_error(entry_where + " has no signature");

    Release release;
    release.version = *offered;
    if (notes && notes->is_string())
        release.notes = notes->string;
    if (pub_date && pub_date->is_string())
        release.pub_date = pub_date->string;
    release.package_url = url->string;
    release.signature = signature->string;
    return std::optional<Release>(std::move(release));
}

// Splits the comment into words at spaces and tabs and looks for the word "version" followed
// directly by the exact version text. Example: with 1.4.0, "file:app version 1.4.0" matches, but
// "version:1.4.0" and "version 1.4.0-rc" do not.
bool trusted_comment_names_version(std::string_view comment, std::string_view version) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < comment.size()) {
        auto start = comment.find_first_not_of(" \t", at);
        if (start == std::string_view::npos)
            break;
        auto end = comment.find_first_of(" \t", start);
        words.push_back(
            comment.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        at = end == std::string_view::npos ? comment.size() : end;
    }
    for (std::size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == "version" && words[i + 1] == version)
            return true;
    return false;
}

// The key is parsed first, so a bad key fails before the address is built. The filled address must
// be an absolute URL using https, or http only when allow_http is set.
Result<Updater> Updater::create(std::string_view pubkey, std::string endpoint, SemVer current,
                                UpdaterOptions options) {
    auto key = parse_minisign_key(pubkey);
    if (!key)
        return std::move(key).take_error();
    std::string address = fill_placeholders(endpoint, {{"current_version", current.to_string()},
                                                       {"target", options.target},
                                                       {"arch", options.arch},
                                                       {"bundle_type", options.bundle_type}});
    auto scheme = absolute_url_scheme(address);
    if (!scheme)
        return make_error("the update feed address is not a valid URL once its placeholders are filled in");
    if (*scheme != "https" && !(options.http.allow_http && *scheme == "http"))
        return make_error("the update feed address must use https");
    return Updater(*key, std::move(address), std::move(current), std::move(options));
}

Result<std::optional<Release>> Updater::check() const {
    std::string body;
    FetchLimits limits{m_options.http.max_manifest_bytes, m_options.http.manifest_time_limit};
    auto fetched =
        http_get(m_request_address, m_options.http, limits, [&body](std::span<const std::uint8_t> piece) {
            body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
            return true;
        });
    if (!fetched)
        return make_error("could not fetch the release manifest: " + fetched.error().text());
    // Status 204 means the feed offers nothing and gives no release; any other status outside 2xx
    // is an error.
    if (fetched->status == 204)
        return std::optional<Release>();
    if (fetched->status < 200 || fetched->status > 299)
        return make_error("the update feed answered with status " + std::to_string(fetched->status));
    // The platform key is target and arch joined by a hyphen.
    return parse_release_manifest(body, m_current, m_options.target + "-" + m_options.arch);
}

// The steps are ordered so that unchecked bytes never run. The signature and its trusted comment
// are checked before any download. The comment must name this release's version, so a signed
// package for another version is refused. The file is made executable only after its content
// verifies.
Status Updater::download_and_install(const Release& release,
                                     const std::function<void()>& before_start) const {
    auto signature = parse_minisign_signature(release.signature);
    if (!signature)
        return make_error("the package signature cannot be read: " + signature.error().text());
    if (auto checked = verify_minisign_comment(m_key, *signature); !checked)
        return checked;
    std::string version = release.version.to_string();
    if (!trusted_comment_names_version(signature->trusted_comment, version))
        return make_error("the signature is not for version " + version + " (its trusted comment is \"" +
                          signature->trusted_comment + "\")");
    auto scheme = absolute_url_scheme(release.package_url);
    // The package address follows the same scheme rule as the feed address.
    if (!scheme || (*scheme != "https" && !(m_options.http.allow_http && *scheme == "http")))
        return make_error("the package address \"" + release.package_url + "\" is not an https address");

    std::error_code ec;
    // On failure, temp_directory_path sets ec and returns an empty path, which the check below
    // turns into an error.
    std::filesystem::path base =
        m_options.temp_base ? *m_options.temp_base : std::filesystem::temp_directory_path(ec);
    if (base.empty())
        return make_error("no temporary folder for the download");
    auto folder = PrivateFolder::create(base);
    if (!folder)
        return std::move(folder).take_error();
    auto package_path = (*folder)->path() / "installer";
    // O_EXCL and O_NOFOLLOW make open fail if anything, including a symbolic link, already has
    // this name; mode 0600 keeps the file private while it is unchecked.
    OwnedFd fd(::open(package_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        return make_error("could not create the package file: " + os_error_text(errno));

    int write_error = 0;
    FetchLimits limits{m_options.http.max_package_bytes, std::chrono::seconds(0)};
    auto fetched =
        http_get(release.package_url, m_options.http, limits, [&](std::span<const std::uint8_t> piece) {
            return write_all(fd.get(), piece, write_error);
        });
    // When write_all fails, the callback returns false; the write error is then reported instead
    // of the fetch's own result.
    if (write_error != 0)
        return make_error("could not write the package: " + os_error_text(write_error));
    if (!fetched)
        return make_error("could not download the package: " + fetched.error().text());
    if (fetched->status < 200 || fetched->status > 299)
        return make_error("the package server answered with status " + std::to_string(fetched->status));

    // The read-back uses the same byte cap as the download.
    if (auto verified = verify_file(fd.get(), m_key, *signature, m_options.http.max_package_bytes); !verified)
        return verified;
    if (::fchmod(fd.get(), 0700) != 0)
        return make_error("could not make the package executable: " + os_error_text(errno));
    // A file still open for writing cannot be executed.
    fd.reset();

    // Without a configured executable, the running program's path is read from /proc/self/exe; on
    // failure, read_symlink sets ec and returns an empty path, which is refused below.
    std::filesystem::path program =
        m_options.executable ? *m_options.executable : std::filesystem::read_symlink("/proc/self/exe", ec);
    if (program.empty())
        return make_error("the path of the running program is unknown");
    // before_start runs only after every check has passed, just before the installer is started.
    if (before_start)
        before_start();
    // The installer gets the running program's path as its only argument. The folder is kept only
    // after a successful start, because the installer runs from it; any earlier return removes it
    // with the file.
    if (auto started = start_detached(package_path, {program.string()}); !started)
        return make_error("the installer could not be started: " + started.error().text());
    (*folder)->keep();
    return {};
}

// Starts the program by a double fork. The child calls setsid and forks again, then exits at once
// so the caller can reap it. The grandchild resets its signals, points standard input at
// /dev/null, closes other descriptors and execs. A close-on-exec pipe reports the outcome: it
// closes without data when exec succeeds and carries errno when the second fork or exec fails.
Status start_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
    // Everything the new processes need is made before the fork: after it, only async-signal-safe
    // calls are allowed, since the other threads of this process did not come along.
    std::string path = program.string();
    // argv[0] is the program path and args follow; storage owns the strings behind the char*
    // pointers, and the final null ends the list as execve requires.
    std::vector<std::string> storage;
    storage.push_back(path);
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : storage)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    char** envp = environ;

    // Opened close-on-exec, so only the copy that dup2 places on descriptor 0 survives exec.
    OwnedFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null_fd.get() < 0)
        return make_error("could not open /dev/null: " + os_error_text(errno));
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return make_error("could not make a pipe: " + os_error_text(errno));
    OwnedFd read_end(pipe_fds[0]);
    OwnedFd write_end(pipe_fds[1]);
    int report_fd = write_end.get();
    int stdin_source = null_fd.get();

    rlimit limit{};
    // The fallback loop closes descriptors below max_fd: the soft RLIMIT_NOFILE when it is finite
    // and below 2^20, otherwise 4096, so the loop always ends.
    int max_fd = 4096;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < 1 << 20)
        max_fd = static_cast<int>(limit.rlim_cur);
    // The empty signal set and the default action are built before fork, for the grandchild to
    // apply.
    sigset_t no_signals;
    sigemptyset(&no_signals);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;

    pid_t child = ::fork();
    if (child < 0)
        return make_error("could not start a process: " + os_error_text(errno));
    // After setsid the child leads a new session, so its own child, the installer, is not a
    // session leader and cannot acquire a controlling terminal.
    if (child == 0) {
        ::setsid();
        pid_t grandchild = ::fork();
        // The middle process exits at once with status 0, after reporting a failed second fork
        // through the pipe.
        if (grandchild != 0) {
            if (grandchild < 0) {
                int error = errno;
                (void)!::write(report_fd, &error, sizeof error);
            }
            ::_exit(0);
        }
        // Signal masks and ignored signals survive exec; the installer should start clean.
        ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
        // Every signal from 1 to NSIG-1 is set to its default; the calls that fail, such as those
        // for SIGKILL and SIGSTOP, are ignored.
        for (int signal_number = 1; signal_number < NSIG; ++signal_number)
            ::sigaction(signal_number, &default_action, nullptr);
        // If /dev/null is already descriptor 0, dup2 would change nothing and leave close-on-exec
        // set, so the flag is cleared directly instead.
        if (stdin_source == STDIN_FILENO)
            ::fcntl(STDIN_FILENO, F_SETFD, 0);
        else
            ::dup2(stdin_source, STDIN_FILENO);
        // The shell's sockets, lock files and pipes must not live on in the installer.
        bool closed = false;
#ifdef SYS_close_range
        // Closes 3 to report_fd-1 and report_fd+1 upward, keeping the pipe's write end open for an
        // exec error; when report_fd is 3 the first range would be empty and is skipped. If either
        // call fails, the loop below closes descriptors one at a time.
        closed = (report_fd <= 3 ||
                  ::syscall(SYS_close_range, 3U, static_cast<unsigned>(report_fd - 1), 0U) == 0) &&
                 ::syscall(SYS_close_range, static_cast<unsigned>(report_fd + 1), ~0U, 0U) == 0;
#endif
        if (!closed)
            for (int fd = 3; fd < max_fd; ++fd)
                if (fd != report_fd)
                    ::close(fd);
        ::execve(path.c_str(), argv.data(), envp);
        // Reached only when execve failed: errno goes through the pipe and the grandchild exits
        // with 127.
        int error = errno;
        (void)!::write(report_fd, &error, sizeof error);
        ::_exit(127);
    }
    // The parent closes its own write end, so the read below sees end of file once the
    // grandchild's copy is closed by exec or exit.
    write_end.reset();
    int status = 0;
    // Reaps the middle process, which exits right after the second fork, so it does not linger as
    // a zombie.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t n = 0;
    do {
        n = ::read(read_end.get(), &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    // A full int means the second fork or exec failed and carries its errno; end of file means the
    // installer started.
    if (n == static_cast<ssize_t>(sizeof error))
        return make_error(os_error_text(error));
    return {};
}

} // namespace velmara
