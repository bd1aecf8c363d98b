// The velmara scheme's file server: any request path, still percent-encoded, names at most a
// regular file inside the application folder, the same file as its fully encoded form names, and
// the answer for it is the file, the built-in page or "Not found".

#include "common/text.hpp"
#include "fuzz_support.hpp"
#include "protocol/site.hpp"

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct Tree {
    fs::path base;
    fs::path root;
    fs::path canonical_root;

    Tree() {
        std::string pattern = (fs::temp_directory_path() / "velmara-site-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        base = pattern;
        root = base / "app";
        for (const char* folder :
             {"app/sub/deeper", "app/empty", "app/dir with space", "app/ünï", "app-evil"})
            fs::create_directories(base / folder);
        for (const char* file : {"app/index.html", "app/a.txt", "app/sub/index.html", "app/sub/b.js",
                                 "app/sub/deeper/c.css", "app/dir with space/d.json", "app/ünï/e.svg",
                                 "app/.hidden", "app/%41.txt", "app/x+y.txt", "app-evil/secret.txt"})
            std::ofstream(base / file) << file;
        // A link that stays inside the folder; the server follows links.
        fs::create_symlink("a.txt", root / "link.txt");
        canonical_root = fs::canonical(root);
    }
    ~Tree() {
        std::error_code ec;
        fs::remove_all(base, ec);
    }
};

const Tree& tree() {
    static const Tree made;
    return made;
}

std::string encode_every_byte(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        out += '%';
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmara;
    if (size > 4096)
        return 0;
    const Tree& t = tree();
    std::string_view url_path = fuzz::as_text(data, size);
    auto found = resolve_site_path(t.root, url_path);

    if (found) {
        VELMARA_FUZZ_CHECK(fs::is_regular_file(*found));
        const std::string& text = found->native();
        VELMARA_FUZZ_CHECK(text.starts_with(t.root.native() + "/"));
        std::string relative = text.substr(t.root.native().size() + 1);
        for (const auto& part : fs::path(relative))
            VELMARA_FUZZ_CHECK(part != "..");
        auto real = fs::weakly_canonical(*found);
        VELMARA_FUZZ_CHECK(real.native().starts_with(t.canonical_root.native() + "/"));
        // The same file, asked for with every byte encoded.
        auto encoded = resolve_site_path(t.root, "/" + encode_every_byte(relative));
        VELMARA_FUZZ_CHECK(encoded && *encoded == *found);
    }
    // Only the decoded text counts: the path with every byte of it encoded names the same file, and
    // a path that cannot be decoded names none.
    if (auto decoded = percent_decode(url_path))
        VELMARA_FUZZ_CHECK(resolve_site_path(t.root, encode_every_byte(*decoded)) == found);
    else
        VELMARA_FUZZ_CHECK(!found);

    static const Site site = make_site(t.root, {{"X-Extra", "1"}, {"Bad Name", "x"}});
    SchemeRequest request;
    request.path = std::string(url_path);
    SchemeResponse response = serve_site_request(site, request);
    VELMARA_FUZZ_CHECK(!response.headers.empty() && response.headers.front().first == "X-Extra");
    std::string_view without_query = url_path.substr(0, url_path.find('?'));
    if (without_query == "/.shell/account.html") {
        VELMARA_FUZZ_CHECK(response.status == 200);
    } else if (!resolve_site_path(t.root, without_query.empty() ? std::string_view("/") : without_query)) {
        VELMARA_FUZZ_CHECK(response.status == 404);
        VELMARA_FUZZ_CHECK(to_string(response.body) == "Not found");
    } else {
        VELMARA_FUZZ_CHECK(response.status == 200);
        VELMARA_FUZZ_CHECK(!response.body.empty());
    }
    return 0;
}
