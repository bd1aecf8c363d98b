#pragma once

// Pieces shared by the fuzz targets: the input as text, a check that ends the run with a message
// libFuzzer shows beside the input, and splitting one input into several fields.

#include "common/json_reader.hpp"
#include "platform/types.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

namespace velmara::fuzz {

// A broken property of the code under test: the message goes to standard error and the run stops,
// so libFuzzer keeps the input as a crash.
[[noreturn]] inline void broken(const char* what, const char* file, int line) {
    std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", file, line, what);
    std::abort();
}

#define VELMARA_FUZZ_CHECK(condition)                                                                        \
    do {                                                                                                     \
        if (!(condition))                                                                                    \
            ::velmara::fuzz::broken(#condition, __FILE__, __LINE__);                                         \
    } while (false)

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Takes the input apart into fields separated by a byte that is rare in the seeds, so that one
// input can carry a status, headers and a body; missing fields are empty.
class Fields {
  public:
    Fields(std::string_view text, char separator = '\x1f') : m_rest(text), m_separator(separator) {}

    std::string_view next() {
        auto end = m_rest.find(m_separator);
        std::string_view field = m_rest.substr(0, end);
        m_rest = end == std::string_view::npos ? std::string_view() : m_rest.substr(end + 1);
        return field;
    }
    // Whatever is left, separators included.
    std::string_view rest() const { return m_rest; }

  private:
    std::string_view m_rest;
    char m_separator;
};

// The value as nlohmann's reader keeps it: of a member named twice, the first position and the last
// value.
inline Json folded_json(const JsonValue& value) { return to_json(value, MemberOrder::as_read); }

// A compact text of the value that the strict reader takes again.
inline std::string compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
}

} // namespace velmara::fuzz
