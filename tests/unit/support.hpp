/*
 * Helpers the unit tests share. A TempDir makes a private folder that is deleted with everything
 * in it when the object ends. ShellHarness owns one such folder and lays out bin/app, data and
 * config inside it, so every path it hands to the app points into that folder. Its start builds
 * and starts a headless app with the ordinary dispatcher, and window looks windows up only after
 * that. json_of and rejection_of pull the JSON or the rejection text out of an Answer without
 * caring which one it holds.
 */
#pragma once

// Shared pieces of the unit tests: temporary folders, small files, and a headless shell.

#include "main/dispatcher.hpp"
#include "main/setup.hpp"
#include "platform/headless/headless_app.hpp"
#include "protocol/site.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmara::testing {

class TempDir {
  public:
    // mkdtemp replaces the trailing XXXXXX with unique characters and creates the folder; if that
    // fails the tests cannot go on, so the process aborts.
    explicit TempDir(const std::string& tag = "test") {
        std::string pattern =
            (std::filesystem::temp_directory_path() / ("velmara-" + tag + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        m_path = pattern;
    }
    // Copies are refused because each copy would delete the same folder.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        // Owner rights are restored on the top folder before removal, and errors land in ec so the
        // destructor never throws.
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(m_path, ec);
    }
    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return m_path / relative; }

  private:
    std::filesystem::path m_path;
};

// Creates the file's folder when it is missing.
inline void write_text(const std::filesystem::path& path, std::string_view text) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    // Write errors are ignored; binary and trunc leave exactly the given bytes.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
  public:
    // Only the name pointer is kept, so the string must outlive the object; no value unsets the
    // variable for the object's life.
    ScopedEnv(const char* name, std::optional<std::string> value) : m_name(name) {
        if (const char* old = std::getenv(name))
            m_old = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

  private:
    const char* m_name;
    std::optional<std::string> m_old;
};

// A shell on the headless backend: the executable folder bin/ holds app/ with index.html (so the
// environment is not consulted), data/ and config/ are the per-user folders.
struct ShellHarness {
    TempDir dir{"shell"};
    std::filesystem::path bin = dir / "bin";
    std::filesystem::path app_folder = bin / "app";
    std::unique_ptr<headless::HeadlessApp> app;

    ShellHarness() { write_text(app_folder / "index.html", "<!doctype html><title>t</title>"); }

    void shell_json(const std::string& text) { write_text(bin / "shell.json", text); }

    Paths paths() const {
        Paths p;
        p.resource_dir = bin;
        p.data_dir = dir / "data";
        p.config_dir = dir / "config";
        return p;
    }

    // Builds and starts the application with the shell's scheme, dispatcher and setup hook.
    Status start(std::optional<Paths> custom = std::nullopt,
                 std::shared_ptr<CredentialStore> credentials = std::make_shared<MemoryCredentialStore>()) {
        AppBuilder builder;
        builder.register_uri_scheme_async("velmara", site_scheme_handler());
        // Every command goes through the shell's own dispatcher here.
        builder.invoke_handler(dispatch_command);
        builder.setup(setup_shell);
        builder.credential_store(std::move(credentials));
        app = std::make_unique<headless::HeadlessApp>(std::move(builder), headless::test_config(),
                                                      custom.value_or(paths()));
        // Returns the start status instead of asserting, so tests can check a failing start.
        return app->start();
    }

    // Requires start to have run, since app is dereferenced.
    std::shared_ptr<headless::HeadlessWindow> window(std::string_view label) const {
        return app->headless_window(label);
    }
};

inline const Json& json_of(const Answer& answer) {
    // A static null Json lets the returned reference stay valid when the answer is a rejection.
    static const Json none;
    auto* json = std::get_if<Json>(&answer);
    return json ? *json : none;
}

inline std::string rejection_of(const Answer& answer) {
    auto* rejection = std::get_if<Rejection>(&answer);
    // A marker text instead of an empty string, so comparing an accepted answer with an expected
    // rejection fails with a readable value.
    return rejection ? rejection->text : std::string("(not rejected)");
}

} // namespace velmara::testing
