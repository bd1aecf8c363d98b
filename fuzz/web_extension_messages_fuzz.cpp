// The messages between the UI process and the web process extension, as they arrive from the
// other process: a name, parameters deserialised from bytes, and a count of descriptors. Whatever a
// reader accepts is exactly what the builder makes from the values it read.
//
// Input: a byte choosing the message name, a byte giving the descriptor count, a GVariant type
// string ended by a line feed (the expected type when it is not a definite one), and the serialised
// parameters.

#include "fuzz_support.hpp"
#include "platform/gtk/web_extension/protocol.hpp"

#include <array>

namespace {

using namespace velmara::web_extension;

constexpr std::string_view origin = "velmara://localhost";

constexpr std::array<std::string_view, 11> names = {call_message,
                                                    call_bytes_message,
                                                    fill_message,
                                                    filled_message,
                                                    json_message,
                                                    error_message,
                                                    file_message,
                                                    run_message,
                                                    "vm.other",
                                                    shell_page_message,
                                                    ""};

constexpr std::array<const char*, 11> expected_types = {
    "(utsssa(ss)s)", "(utsssa(ss)t)", "(ut)", "(ui)",   "(us)",       "(us)",
    "(ut)",          "(us)",          "(us)", "(utas)", "(ussa(tas))"};

bool same(GVariant* built, GVariant* arrived) {
    g_variant_ref_sink(built);
    bool equal = g_variant_equal(built, arrived);
    g_variant_unref(built);
    return equal;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    std::size_t choice = data[0] % names.size();
    std::size_t fds = data[1] % 4;
    std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
    auto line = rest.find('\n');
    std::string type(line == std::string_view::npos ? std::string_view() : rest.substr(0, line));
    std::string_view body = line == std::string_view::npos ? rest : rest.substr(line + 1);
    // Values exist only of definite types ("*" is none).
    if (!g_variant_type_string_is_valid(type.c_str()) ||
        !g_variant_type_is_definite(reinterpret_cast<const GVariantType*>(type.c_str())))
        type = expected_types[choice];

    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GVariant* parameters =
        g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(type.c_str()), bytes, FALSE));
    g_bytes_unref(bytes);
    std::string_view name = names[choice];

    if (auto call = read_call(name, parameters, fds, origin)) {
        VELMARA_FUZZ_CHECK(fds == 0 && call->id != 0 && on_origin(call->frame_uri, origin));
        VELMARA_FUZZ_CHECK(call_message_name(*call) == name);
        VELMARA_FUZZ_CHECK(!call->page_bytes || call->command == page_bytes_command);
        VELMARA_FUZZ_CHECK(call->headers.size() <= max_headers);
        VELMARA_FUZZ_CHECK(same(make_call(*call), parameters));
    }
    if (auto reply = read_reply(name, parameters, fds)) {
        VELMARA_FUZZ_CHECK(fds == (reply->kind == Reply::Kind::file ? 1u : 0u));
        VELMARA_FUZZ_CHECK(reply_message_name(*reply) == name);
        VELMARA_FUZZ_CHECK(same(make_reply(*reply), parameters));
    }
    if (auto id = read_fill(name, parameters, fds)) {
        VELMARA_FUZZ_CHECK(fds == 1 && *id != 0);
        VELMARA_FUZZ_CHECK(same(make_fill(*id), parameters));
    }
    if (auto code = read_filled(name, parameters, fds)) {
        VELMARA_FUZZ_CHECK(fds == 0 && *code >= 0);
        VELMARA_FUZZ_CHECK(same(make_filled(*code), parameters));
    }
    if (auto script = read_run(name, parameters, fds)) {
        VELMARA_FUZZ_CHECK(fds == 0 && !script->empty());
        VELMARA_FUZZ_CHECK(same(make_run(*script), parameters));
    }
    if (auto page = read_shell_page(name, parameters, fds)) {
        VELMARA_FUZZ_CHECK(fds == 0 && page->page_id != 0 && !page->scripts.empty());
        VELMARA_FUZZ_CHECK(same(make_shell_page(*page), parameters));
    }
    if (auto init = read_init_data(parameters)) {
        VELMARA_FUZZ_CHECK(!init->origin.empty() && !init->key.empty());
        VELMARA_FUZZ_CHECK(same(make_init_data(*init), parameters));
    }
    g_variant_unref(parameters);
    return 0;
}
