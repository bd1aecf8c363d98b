#pragma once

// Plain value types shared by the platform interface and the system modules.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velmara {

// Records keep their declared field order; maps that must come out in byte order are built from
// sorted containers before they become JSON.
using Json = nlohmann::ordered_json;

// JSON text on one line without blanks; text that is not UTF-8 is written with U+FFFD in its place
// instead of failing. Every JSON the shell sends or stores is written by it, except the files kept
// indented for people.
std::string compact_json(const Json& value);

using Bytes = std::vector<std::uint8_t>;

inline Bytes to_bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}
inline std::string to_string(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Header names are compared without regard to ASCII case; values are kept as the bytes that
// arrived, so the byte rules of the commands can be applied to them.
class Headers {
  public:
    Headers() = default;
    Headers(std::initializer_list<std::pair<std::string, std::string>> items) : m_items(items) {}

    void add(std::string name, std::string value) { m_items.emplace_back(std::move(name), std::move(value)); }
    std::optional<std::string_view> get(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& items() const { return m_items; }

  private:
    std::vector<std::pair<std::string, std::string>> m_items;
};

enum class Units { logical, physical };

// A coordinate or length in logical pixels, rounded to the nearest: physical ones are divided by
// the scale factor.
int to_logical(double value, Units units, double scale);

struct Position {
    double x = 0;
    double y = 0;
    Units units = Units::logical;
};

struct Size {
    double width = 0;
    double height = 0;
    Units units = Units::logical;
};

struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};

struct Monitor {
    std::string name;
    PhysicalPosition position;
    PhysicalSize size;
    double scale_factor = 1.0;
};

} // namespace velmara
