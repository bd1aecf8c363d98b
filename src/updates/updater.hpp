#pragma once

// The updater: fetches the release manifest from the feed, compares versions, downloads the
// package, checks its Minisign signature and starts it as the installer.
//
// The feed answers a release manifest, or 204 when it has nothing to offer:
//   {"version": "0.5.0", "notes": "…", "pub_date": "2025-06-01T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://…", "signature": "…"}}}
// `version` is a semantic version; `notes` and `pub_date` may be left out; the platform key is
// target-arch ("linux-x86_64", "linux-aarch64"). `signature` is the text of the package's
// minisign signature file, or its base64, and its trusted comment must name the offered version
// as "version 0.5.0", so that an old signed package cannot be offered as a new one.
//
// The package is the installer itself. Once its signature verifies it is made executable and
// started, detached from this process, with the path of the running program as its argument; it
// puts the new version in place and starts it.

#include "platform/result.hpp"
#include "platform/semver.hpp"
#include "updates/http_fetch.hpp"
#include "updates/minisign.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmara {

// The machine this build runs on, as the feed's platform keys name it.
#if defined(__x86_64__)
inline constexpr std::string_view build_arch = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view build_arch = "aarch64";
#elif defined(__i386__)
inline constexpr std::string_view build_arch = "i686";
#elif defined(__arm__)
inline constexpr std::string_view build_arch = "armv7";
#else
inline constexpr std::string_view build_arch = "unknown";
#endif

struct UpdaterOptions {
    HttpSettings http;
    // The values of the feed address's placeholders {{target}}, {{arch}} and {{bundle_type}}.
    std::string target = "linux";
    std::string arch = std::string(build_arch);
    std::string bundle_type = "installer";
    // The program the installer is told to replace; nothing means the running one.
    std::optional<std::filesystem::path> executable;
    // Where the private download folder is made; nothing means the system's temporary folder.
    std::optional<std::filesystem::path> temp_base;
    // Ends the process once the installer runs; nothing means exit_now. Tests record the call.
    std::function<void(int)> exit_process;
};

struct Release {
    SemVer version;
    std::string notes;
    std::string pub_date;
    std::string package_url;
    std::string signature;
};

class Updater {
  public:
    // Fails with a description when the key is not a Minisign public key or the feed address
    // uses a scheme the settings do not allow.
    static Result<Updater> create(std::string_view pubkey, std::string endpoint, SemVer current,
                                  UpdaterOptions options);

    // Any thread; blocks. Nothing when the feed offers no version newer than the running one.
    Result<std::optional<Release>> check() const;

    // Any thread; blocks. Checks the signature's key and trusted comment, downloads the package
    // into a private folder, verifies it, makes it executable, runs before_start and starts it.
    // Nothing is made executable or run unless the signature verifies.
    Status download_and_install(const Release& release, const std::function<void()>& before_start) const;

    // The feed address with its placeholders filled in.
    const std::string& request_address() const { return m_request_address; }
    const UpdaterOptions& options() const { return m_options; }

  private:
    Updater(MinisignKey key, std::string request_address, SemVer current, UpdaterOptions options)
        : m_key(key), m_request_address(std::move(request_address)), m_current(std::move(current)),
          m_options(std::move(options)) {}

    MinisignKey m_key;
    std::string m_request_address;
    SemVer m_current;
    UpdaterOptions m_options;
};

// Replaces "{{name}}", and its percent-encoded form "%7B%7Bname%7D%7D" (hex digits in either
// case), for each name given; other text is left as written.
std::string fill_placeholders(std::string_view text,
                              const std::vector<std::pair<std::string_view, std::string>>& values);

// The manifest's release when its version is newer than `current`; nothing when it is not.
// Fails for a body that is not a well-formed manifest, and for a newer release without a usable
// entry for the platform.
Result<std::optional<Release>> parse_release_manifest(std::string_view body, const SemVer& current,
                                                      std::string_view platform_key);

// Whether the words of the trusted comment (separated by blanks and tabs) hold "version"
// followed by exactly this version text.
bool trusted_comment_names_version(std::string_view comment, std::string_view version);

// Starts the program in a session of its own, not as a child of this process, with standard
// input on /dev/null, standard output and error inherited and no other descriptor. Fails when it
// could not be executed.
Status start_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

} // namespace velmara
