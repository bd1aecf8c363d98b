// grants.json: the reader never throws, the file the shell writes for what it read reads back the
// same, and a record made from the lists admits exactly its files and what lies under its folders:
// never a path that climbs out of them, nor a neighbour whose name merely begins the same.

#include "files/grants.hpp"
#include "fuzz_support.hpp"

#include <algorithm>

namespace {

// The rule itself: the key is a granted file, a granted folder, or lies below one.
bool admitted(const velmara::GrantList& lists, const std::optional<std::string>& key) {
    if (!key)
        return false;
    if (std::find(lists.files.begin(), lists.files.end(), *key) != lists.files.end())
        return true;
    return std::any_of(lists.dirs.begin(), lists.dirs.end(),
                       [&](const std::string& dir) { return *key == dir || key->starts_with(dir + "/"); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmara;
    auto lists = parse_grants(fuzz::as_text(data, size));
    if (!lists)
        return 0;

    std::string written = grants_json(*lists);
    auto again = parse_grants(written);
    VELMARA_FUZZ_CHECK(again.has_value());
    VELMARA_FUZZ_CHECK(*again == *lists);
    VELMARA_FUZZ_CHECK(grants_json(*again) == written);

    // Only a few entries are looked at, so that long lists do not slow the run down.
    Grants grants(std::nullopt, *lists);
    VELMARA_FUZZ_CHECK(grants.lists() == *lists);
    auto some = [](const std::vector<std::string>& list) {
        return std::vector<std::string>(list.begin(), list.begin() + std::min<std::size_t>(list.size(), 8));
    };
    for (const auto& file : some(lists->files)) {
        auto key = grant_key(file);
        if (key && *key == file) {
            VELMARA_FUZZ_CHECK(is_granted(grants, file));
            auto required = require_granted(grants, file);
            VELMARA_FUZZ_CHECK(required.ok() && required->native() == file);
        }
    }
    // Paths near each entry: itself, below it, beside it, above it and climbing out of it.
    for (const auto* list : {&lists->files, &lists->dirs})
        for (const auto& entry : some(*list))
            for (std::string_view suffix : {"", "/", "/inside", "x", "-x/inside", ".", "/..", "/../x"}) {
                std::string path = entry + std::string(suffix);
                VELMARA_FUZZ_CHECK(is_granted(grants, path) == admitted(*lists, grant_key(path)));
            }
    for (const auto& dir : some(lists->dirs)) {
        auto key = grant_key(dir);
        if (!key || *key != dir)
            continue;
        VELMARA_FUZZ_CHECK(is_granted(grants, dir));
        VELMARA_FUZZ_CHECK(is_granted(grants, dir + "/inside"));
        for (std::string_view escape : {"/..", "/../outside", "/inside/../../outside", "/./.."}) {
            std::string path = dir + std::string(escape);
            VELMARA_FUZZ_CHECK(!is_granted(grants, path));
            auto required = require_granted(grants, path);
            VELMARA_FUZZ_CHECK(!required.ok() &&
                               required.error() ==
                                   make_error(ErrorKind::not_allowed, std::string(not_granted_message)));
        }
    }

    // Granting moves the key to the front once and keeps each list within its cap.
    if (!lists->files.empty()) {
        std::string first = lists->files.front();
        if (auto key = grant_key(first)) {
            grant_file(grants, first);
            auto after = grants.lists();
            VELMARA_FUZZ_CHECK(!after.files.empty() && after.files.front() == *key);
            VELMARA_FUZZ_CHECK(std::count(after.files.begin(), after.files.end(), *key) == 1);
            VELMARA_FUZZ_CHECK(after.files.size() <= max_file_grants);
            VELMARA_FUZZ_CHECK(after.dirs == lists->dirs);
        }
    }
    return 0;
}
