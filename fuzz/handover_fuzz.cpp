// The single-instance hand-over message: a message is taken only when it is exactly the encoding of
// what it carries, and whatever it carries encodes back to the same bytes.

#include "fuzz_support.hpp"
#include "platform/single_instance.hpp"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmara;
    std::span<const std::uint8_t> bytes(data, size);
    auto handover = decode_handover(bytes);
    if (!handover) {
        // Texts taken from the input encode to a message that is taken whenever it fits.
        fuzz::Fields fields(fuzz::as_text(data, size), '\n');
        std::vector<std::string> args;
        for (int i = 0; i < 4 && !fields.rest().empty(); ++i)
            args.emplace_back(fields.next());
        std::string cwd(fields.rest());
        Bytes message = encode_handover(args, cwd);
        auto decoded = decode_handover(message);
        bool has_nul = std::any_of(args.begin(), args.end(),
                                   [](const std::string& a) { return a.find('\0') != std::string::npos; }) ||
                       cwd.find('\0') != std::string::npos;
        VELMARA_FUZZ_CHECK(decoded.has_value() == !has_nul);
        if (decoded)
            VELMARA_FUZZ_CHECK(decoded->args == args && decoded->cwd == cwd);
        return 0;
    }
    VELMARA_FUZZ_CHECK(size <= max_handover_bytes);
    Bytes again = encode_handover(handover->args, handover->cwd);
    VELMARA_FUZZ_CHECK(again.size() == size && std::equal(again.begin(), again.end(), data));
    for (const auto& arg : handover->args)
        VELMARA_FUZZ_CHECK(arg.find('\0') == std::string::npos);
    VELMARA_FUZZ_CHECK(handover->cwd.find('\0') == std::string::npos);
    return 0;
}
