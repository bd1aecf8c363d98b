/*
 * Parses and orders semantic versions. parse_semver first splits off build metadata after the
 * first '+', then the pre-release after the first '-', and checks each part with
 * valid_identifiers. It then requires exactly three core numbers that parse_number accepts.
 * compare_semver ranks versions by the core numbers, then by whether a pre-release is present,
 * then identifier by identifier, and it never looks at build. split_dots serves both and keeps
 * empty pieces, so doubled, leading or trailing dots are refused.
 */
#include "platform/semver.hpp"

#include <charconv>
#include <vector>

namespace velmara {

namespace {

bool is_digits(std::string_view s) {
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// "0" is accepted, but "01" is refused. from_chars reports out of range above 2^64-1, so such
// numbers also give nullopt.
std::optional<std::uint64_t> parse_number(std::string_view s) {
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return value;
}

// Always returns at least one piece: "1..2" gives "1", "", "2", and "" gives a single empty piece.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto dot = s.find('.', start);
        parts.push_back(
            s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos)
            return parts;
        start = dot + 1;
    }
}

// numeric_rule is set only for the pre-release, where "0" passes and "01" fails; build identifiers
// may keep leading zeros.
bool valid_identifiers(std::string_view s, bool numeric_rule) {
    for (auto part : split_dots(s)) {
        if (part.empty())
            return false;
        for (char c : part) {
            bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
            if (!ok)
                return false;
        }
        if (numeric_rule && is_digits(part) && part.size() > 1 && part[0] == '0')
            return false;
    }
    return true;
}

} // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer version;
    // The build part is removed before the dash is searched for, because build metadata may
    // contain '-', as in "1.0.0+build-5"; the later search sees only "1.0.0".
    auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        version.build = std::string(text.substr(plus + 1));
        if (!valid_identifiers(version.build, false))
            return std::nullopt;
        text = text.substr(0, plus);
    }
    // The first dash starts the pre-release, so "1.0.0-rc-1" has the pre-release "rc-1".
    auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        version.pre_release = std::string(text.substr(dash + 1));
        if (!valid_identifiers(version.pre_release, true))
            return std::nullopt;
        text = text.substr(0, dash);
    }
    auto core = split_dots(text);
    if (core.size() != 3)
        return std::nullopt;
    auto major = parse_number(core[0]);
    auto minor = parse_number(core[1]);
    auto patch = parse_number(core[2]);
    if (!major || !minor || !patch)
        return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

int compare_semver(const SemVer& a, const SemVer& b) {
    // The lambda is generic so that one helper compares uint64 values, sizes and bools.
    auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = cmp(a.major, b.major))
        return c;
    if (int c = cmp(a.minor, b.minor))
        return c;
    if (int c = cmp(a.patch, b.patch))
        return c;
    // A version without a pre-release ranks above any pre-release of it.
    if (a.pre_release.empty() || b.pre_release.empty())
        return cmp(a.pre_release.empty(), b.pre_release.empty());
    auto pa = split_dots(a.pre_release);
    auto pb = split_dots(b.pre_release);
    // Example: "alpha.1" against "alpha.beta". "alpha" ties; then 1 is numeric and beta is not, so
    // the result is -1.
    for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
        bool na = is_digits(pa[i]);
        bool nb = is_digits(pb[i]);
        if (na && nb) {
            // Compare numeric identifiers by length first so very long ones cannot overflow.
            if (int c = cmp(pa[i].size(), pb[i].size()))
                return c;
            // For digit strings of equal length, character order is the same as numeric order.
            if (int c = pa[i].compare(pb[i]))
                return c < 0 ? -1 : 1;
        } else if (na != nb) {
            // Numeric identifiers rank below alphanumeric ones.
            return na ? -1 : 1;
        } else if (int c = pa[i].compare(pb[i])) {
            return c < 0 ? -1 : 1;
        }
    }
    // When all shared identifiers are equal, the longer list ranks higher, so "alpha" < "alpha.1".
    return cmp(pa.size(), pb.size());
}

// Writes the same text form that parse_semver reads, with "-" and "+" added only for non-empty
// parts.
std::string SemVer::to_string() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre_release.empty())
        out += "-" + pre_release;
    if (!build.empty())
        out += "+" + build;
    return out;
}

} // namespace velmara
