#pragma once

// The record of what the person handed to the shell: files opened, saved or launched, and folders
// chosen with everything below them. Pages reach nothing else. The record lives in grants.json in
// the per-user data folder and is never revoked; only the caps drop the oldest entries.

#include "platform/result.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmara {

inline constexpr std::size_t max_file_grants = 1000;
inline constexpr std::size_t max_dir_grants = 100;

// The message of the not_allowed refusal of a path that is not granted.
inline constexpr std::string_view not_granted_message =
    "the app can reach only files you opened or saved, or folders you chose";

// Grant keys, newest first. Lists read from grants.json are kept as read (duplicates and length
// included) until the next grant of that kind trims that list.
struct GrantList {
    std::vector<std::string> files;
    std::vector<std::string> dirs;

    bool operator==(const GrantList&) const = default;
};

// The text that stands for a path in the record: the path as written when it begins with "/",
// has no ".." component, holds no NUL and is valid UTF-8, with trailing "/" removed. Nothing is folded or
// resolved, so "/a/./b" and "/a/b" are different keys. "/" itself has no key.
std::optional<std::string> grant_key(const std::filesystem::path& path);

class Grants;

// A path without a key is silently not recorded. Each grant leaves its key once, at the front,
// and rewrites grants.json while it still holds the lock, so the file always holds a state that
// existed.
void grant_file(Grants& grants, const std::filesystem::path& file);
void grant_dir(Grants& grants, const std::filesystem::path& dir);

// Grants the file, and also its folder when the file is a sheet set (extension "vmsheets" in any
// ASCII case).
void grant_picked_file(Grants& grants, const std::filesystem::path& file);

// True when the path's key is a granted file, a granted folder, or lies below a granted folder.
bool is_granted(const Grants& grants, const std::filesystem::path& path);

// The path of the page's text when it is granted, else the not_allowed refusal.
Result<std::filesystem::path> require_granted(const Grants& grants, const std::string& path_text);

// The state with grants.json read from the data folder; with no data folder the grants live in
// memory only. A missing or malformed file gives empty lists, silently.
std::shared_ptr<Grants> load_grants(std::optional<std::filesystem::path> data_dir);

// grants.json's text: compact, "files" before "dirs", non-ASCII written as UTF-8.
std::string grants_json(const GrantList& lists);

// Either {"files":[...],"dirs":[...]} (any order, other members ignored, neither named twice) or
// [[...],[...]], every list entry a string; nothing for anything else. Entries that are no path
// with a key (empty, relative, "/", holding ".." or a NUL) are left out.
std::optional<GrantList> parse_grants(std::string_view text);

class Grants {
  public:
    explicit Grants(std::optional<std::filesystem::path> grants_file, GrantList lists = {});
    Grants(const Grants&) = delete;
    Grants& operator=(const Grants&) = delete;

    // Where the record is kept; nothing when it lives in memory only.
    const std::optional<std::filesystem::path>& grants_file() const { return m_grants_file; }

    // A copy of both lists taken under the lock.
    GrantList lists() const;

  private:
    friend void grant_file(Grants&, const std::filesystem::path&);
    friend void grant_dir(Grants&, const std::filesystem::path&);
    friend bool is_granted(const Grants&, const std::filesystem::path&);

    std::unique_lock<std::mutex> lock() const;
    void add(std::vector<std::string> GrantList::*list, std::size_t cap, std::string key);
    bool admits(std::string_view key) const;
    // Takes the held lock so that no write of the file can happen outside it.
    void save(const std::unique_lock<std::mutex>& held) const;

    const std::optional<std::filesystem::path> m_grants_file;
    mutable std::mutex m_mutex;
    GrantList m_lists;
};

} // namespace velmara
