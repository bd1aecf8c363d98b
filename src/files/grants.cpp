#include "files/grants.hpp"

#include "common/fs.hpp"
#include "common/json_reader.hpp"
#include "common/text.hpp"
#include "platform/fail_fast.hpp"
#include "platform/types.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

namespace velmara {

namespace {

// Only allocation can fail in here; the process cannot go on with a half-made grant.
[[noreturn]] void grants_failed(const std::exception& error) {
    fail_fast(std::string("grants: ") + error.what());
}

bool has_sheet_set_extension(std::string_view name) {
    auto dot = name.rfind('.');
    // A name whose only dot is its first character (".vmsheets") has no extension.
    if (dot == std::string_view::npos || dot == 0)
        return false;
    return ascii_iequals(name.substr(dot + 1), "vmsheets");
}

// The entries as read, less those that are no path with a key: an empty folder entry would admit
// every path, and "/" every path that begins "//".
std::optional<std::vector<std::string>> string_list(const JsonValue& value) {
    if (!value.is_array())
        return std::nullopt;
    std::vector<std::string> list;
    list.reserve(value.array.size());
    for (const auto& item : value.array) {
        if (!item.is_string())
            return std::nullopt;
        if (grant_key(std::filesystem::path(item.string)))
            list.push_back(item.string);
    }
    return list;
}

} // namespace

std::optional<std::string> grant_key(const std::filesystem::path& path) {
    try {
        std::string_view text = path.native();
        if (text.empty() || text.front() != '/')
            return std::nullopt;
        // The system reads a path only up to a NUL, so such a text names another file than itself.
        if (text.find('\0') != std::string_view::npos)
            return std::nullopt;
        for (std::size_t start = 0; start <= text.size();) {
            auto end = std::min(text.find('/', start), text.size());
            if (text.substr(start, end - start) == "..")
                return std::nullopt;
            start = end + 1;
        }
        // Replacing bad bytes would give two different paths one key.
        if (!is_valid_utf8(text))
            return std::nullopt;
        auto last = text.find_last_not_of('/');
        if (last == std::string_view::npos)
            return std::nullopt;
        return std::string(text.substr(0, last + 1));
    } catch (const std::exception& error) {
        grants_failed(error);
    }
}

Grants::Grants(std::optional<std::filesystem::path> grants_file, GrantList lists)
    : m_grants_file(std::move(grants_file)), m_lists(std::move(lists)) {}

std::unique_lock<std::mutex> Grants::lock() const {
    try {
        return std::unique_lock<std::mutex>(m_mutex);
    } catch (const std::system_error& error) {
        fail_fast(std::string("the grants lock failed: ") + error.what());
    }
}

GrantList Grants::lists() const {
    try {
        auto held = lock();
        return m_lists;
    } catch (const std::exception& error) {
        grants_failed(error);
    }
}

void Grants::add(std::vector<std::string> GrantList::*list, std::size_t cap, std::string key) {
    auto held = lock();
    auto& entries = m_lists.*list;
    std::erase(entries, key);
    entries.insert(entries.begin(), std::move(key));
    if (entries.size() > cap)
        entries.resize(cap);
    // Written even when nothing moved, so that the file matches the lists after every grant.
    save(held);
}

bool Grants::admits(std::string_view key) const {
    auto held = lock();
    if (std::find(m_lists.files.begin(), m_lists.files.end(), key) != m_lists.files.end())
        return true;
    for (const auto& dir : m_lists.dirs) {
        if (key == dir)
            return true;
        if (key.size() > dir.size() && key.starts_with(dir) && key[dir.size()] == '/')
            return true;
    }
    return false;
}

void Grants::save(const std::unique_lock<std::mutex>& held) const {
    if (!held.owns_lock() || held.mutex() != &m_mutex)
        fail_fast("grants.json written without the grants lock");
    if (!m_grants_file)
        return;
    // A plain truncating write would lose every grant if the process died halfway; the file is
    // replaced whole instead. A failure leaves the grant in memory for this run.
    (void)write_file_atomically(*m_grants_file, grants_json(m_lists), {.create_folders = true, .mode = 0600});
}

void grant_file(Grants& grants, const std::filesystem::path& file) {
    try {
        if (auto key = grant_key(file))
            grants.add(&GrantList::files, max_file_grants, std::move(*key));
    } catch (const std::exception& error) {
        grants_failed(error);
    }
}

void grant_dir(Grants& grants, const std::filesystem::path& dir) {
    try {
        if (auto key = grant_key(dir))
            grants.add(&GrantList::dirs, max_dir_grants, std::move(*key));
    } catch (const std::exception& error) {
        grants_failed(error);
    }
}

void grant_picked_file(Grants& grants, const std::filesystem::path& file) {
    grant_file(grants, file);
    try {
        std::string_view text = file.native();
        auto end = text.find_last_not_of('/');
        if (end == std::string_view::npos)
            return;
        text = text.substr(0, end + 1);
        auto slash = text.rfind('/');
        auto name = slash == std::string_view::npos ? text : text.substr(slash + 1);
        // A relative name's parent is the empty path, which has no key either.
        if (!has_sheet_set_extension(name) || slash == std::string_view::npos)
            return;
        // The parent of "/x.vmsheets" is "/", which has no key: no file grant opens the whole disk.
        grant_dir(grants,
                  slash == 0 ? std::filesystem::path("/") : std::filesystem::path(text.substr(0, slash)));
    } catch (const std::exception& error) {
        grants_failed(error);
    }
}

bool is_granted(const Grants& grants, const std::filesystem::path& path) {
    auto key = grant_key(path);
    return key && grants.admits(*key);
}

Result<std::filesystem::path> require_granted(const Grants& grants, const std::string& path_text) {
    try {
        std::filesystem::path path(path_text);
        if (!is_granted(grants, path))
            return make_error(ErrorKind::not_allowed, std::string(not_granted_message));
        return path;
    } catch (const std::exception& error) {
        grants_failed(error);
    }
}

std::shared_ptr<Grants> load_grants(std::optional<std::filesystem::path> data_dir) {
    try {
        if (!data_dir)
            return std::make_shared<Grants>(std::nullopt);
        auto file = *data_dir / "grants.json";
        GrantList lists;
        if (auto text = read_small_file(file))
            if (auto parsed = parse_grants(*text))
                lists = std::move(*parsed);
        return std::make_shared<Grants>(std::move(file), std::move(lists));
    } catch (const std::exception& error) {
        grants_failed(error);
    }
}

std::string grants_json(const GrantList& lists) {
    try {
        Json document = Json::object();
        document["files"] = lists.files;
        document["dirs"] = lists.dirs;
        // Every key is valid UTF-8 (made so, or checked by the reader), so nothing is ever
        // replaced; the handler only keeps the dump from throwing under the lock.
        return compact_json(document);
    } catch (const std::exception& error) {
        grants_failed(error);
    }
}

std::optional<GrantList> parse_grants(std::string_view text) {
    try {
        auto value = parse_json_strict(text);
        if (!value)
            return std::nullopt;
        constexpr std::string_view names[] = {"files", "dirs"};
        auto fields = record_fields(*value, names, std::size(names));
        if (!fields)
            return std::nullopt;
        auto file_list = string_list(*(*fields)[0]);
        auto dir_list = string_list(*(*fields)[1]);
        if (!file_list || !dir_list)
            return std::nullopt;
        return GrantList{std::move(*file_list), std::move(*dir_list)};
    } catch (const std::exception& error) {
        grants_failed(error);
    }
}

} // namespace velmara
