// The cloud proxy: the paths a page may reach stay inside the user call and the sync API however a
// server decodes them once, and the packed answer carries the status, the kept headers and the body
// exactly. Input: the path, the status, the answer's header lines and its body, 0x1F between them.

#include "account/cloud.hpp"
#include "common/text.hpp"
#include "fuzz_support.hpp"

#include <algorithm>
#include <charconv>

namespace {

using namespace velmara;

// RFC 3986's removal of "." and ".." segments.
std::string without_dot_segments(std::string_view path) {
    // The path is assumed to start with '/', so reading begins at index 1.
    std::vector<std::string_view> kept;
    bool trailing = false;
    std::size_t at = 1;
    // Using <= lets a trailing '/' produce a final empty segment, which is kept.
    while (at <= path.size()) {
        auto end = std::min(path.find('/', at), path.size());
        std::string_view part = path.substr(at, end - at);
        // Only a final "." or ".." leaves a trailing slash; for example, "/a/b/../c/." keeps a and
        // c and gives "/a/c/".
        trailing = end == path.size() && (part == "." || part == "..");
        if (part == "..") {
            // A ".." at the root is dropped, so "/.." resolves to "/".
            if (!kept.empty())
                kept.pop_back();
        } else if (part != ".") {
            kept.push_back(part);
        }
        at = end + 1;
    }
    std::string out;
    for (auto part : kept)
        out += "/" + std::string(part);
    if (trailing || out.empty())
        out += "/";
    return out;
}

// The value is read big-endian, and the caller must ensure four bytes from at.
std::uint32_t read_u32(const Bytes& bytes, std::size_t at) {
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
           std::uint32_t{bytes[at + 2]} << 8 | std::uint32_t{bytes[at + 3]};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Fields fields(fuzz::as_text(data, size));
    std::string_view path = fields.next();
    std::string_view status_text = fields.next();
    std::string_view header_lines = fields.next();
    std::string_view body = fields.rest();

    if (is_allowed_cloud_path(path)) {
        VELMARA_FUZZ_CHECK(std::all_of(path.begin(), path.end(), [](char c) { return c > 32 && c < 127; }));
        // The query is cut off before decoding, so an encoded '?' stays part of the path.
        std::string_view without_query = path.substr(0, path.find('?'));
        auto decoded = percent_decode(without_query);
        // If decoding fails, the path checks below are skipped.
        if (decoded) {
            // No decoded backslash is allowed, so a server that treats '\' as a separator still
            // cannot leave the allowed tree.
            VELMARA_FUZZ_CHECK(decoded->find('\\') == std::string::npos);
            std::string resolved = without_dot_segments(*decoded);
            // After a single decode and dot removal, the path must be exactly the user call or lie
            // under the sync API.
            VELMARA_FUZZ_CHECK(resolved == "/api/v1/me" || resolved.starts_with("/api/v1/sync/"));
        }
    }

    HttpReply reply;
    // If parsing fails, reply.status keeps its default; with trailing junk, only the leading
    // digits are read.
    std::from_chars(status_text.data(), status_text.data() + status_text.size(), reply.status);
    fuzz::Fields lines(header_lines, '\n');
    while (!lines.rest().empty()) {
        std::string_view line = lines.next();
        auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string name(line.substr(0, colon));
        for (auto& c : name)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        std::string_view value = line.substr(colon + 1);
        // Only leading spaces are removed from the value; tabs and trailing spaces stay.
        value.remove_prefix(std::min(value.find_first_not_of(' '), value.size()));
        reply.headers.emplace_back(std::move(name), std::string(value));
    }
    reply.body = std::string(body);

    std::string header_object = cloud_header_object(reply);
    auto parsed = parse_json_strict(header_object);
    VELMARA_FUZZ_CHECK(parsed && parsed->is_object());
    std::string previous;
    for (const auto& [name, value] : parsed->object) {
        VELMARA_FUZZ_CHECK(name == "content-type" || name == "retry-after" || name == "x-velmara-sha256" ||
                           name == "x-velmara-version");
        // Strictly increasing means the names come sorted and with no repeats.
        VELMARA_FUZZ_CHECK(previous < name);
        previous = name;
        VELMARA_FUZZ_CHECK(value.is_string() && is_visible_ascii_or_tab(value.string));
        VELMARA_FUZZ_CHECK(reply.header(name) == value.string);
    }

    Bytes packed = pack_cloud_answer(reply.status, header_object, reply.body);
    // The layout is a 2-byte status, a 4-byte header length, the header JSON and then the body.
    // For example, status 200, "{}" and body "hi" give 10 bytes, starting 0x00 0xC8 0 0 0 2.
    VELMARA_FUZZ_CHECK(packed.size() == 6 + header_object.size() + reply.body.size());
    // Only the low 16 bits of the status survive packing.
    VELMARA_FUZZ_CHECK((std::uint32_t{packed[0]} << 8 | packed[1]) ==
                       (static_cast<std::uint32_t>(reply.status) & 0xFFFF));
    VELMARA_FUZZ_CHECK(read_u32(packed, 2) == header_object.size());
    std::string_view packed_text(reinterpret_cast<const char*>(packed.data()), packed.size());
    VELMARA_FUZZ_CHECK(packed_text.substr(6, header_object.size()) == header_object);
    VELMARA_FUZZ_CHECK(packed_text.substr(6 + header_object.size()) == reply.body);
    return 0;
}
