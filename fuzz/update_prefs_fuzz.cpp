// updates.json: the reader never throws, and a choice it finds is the one the shell's own file for
// that choice gives.

#include "fuzz_support.hpp"
#include "updates/updates.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmara;
    auto choice = parse_update_prefs(fuzz::as_text(data, size));
    if (!choice)
        return 0;
    auto written = parse_update_prefs(*choice ? R"({"auto":true})" : R"({"auto":false})");
    VELMARA_FUZZ_CHECK(written == choice);
    auto as_array = parse_update_prefs(*choice ? "[true]" : "[false]");
    VELMARA_FUZZ_CHECK(as_array == choice);
    return 0;
}
