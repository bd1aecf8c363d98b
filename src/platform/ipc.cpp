// Page calls travel as POST requests to the private IPC scheme: the command name in the path, the
// arguments (JSON text or raw bytes) as the body, the page's x-vm- headers as real request headers,
// and the answer as the response body. WebKit's script message handler cannot carry bytes, and a
// scheme request names its calling view, which a script message does not.

#include "common/assets.hpp"
#include "common/json_reader.hpp"
#include "common/text.hpp"
#include "platform/app.hpp"

namespace velmara {

namespace {

constexpr std::string_view key_header = "x-vm-ipc-key";
constexpr std::string_view payload_header = "x-vm-ipc-payload";

} // namespace

std::string page_invoke_script(std::string_view invoke_key) {
    // The script is an asset so that the node tests run the very function pages get.
    std::string script(assets::text(assets::invoke_js()));
    script.replace(script.find("@KEY@"), 5, invoke_key);
    return script;
}

SchemeResponse ipc_response(Answer answer) {
    SchemeResponse response;
    response.headers.emplace_back("Access-Control-Allow-Origin", std::string(app_origin));
    response.headers.emplace_back("Cache-Control", "no-store");
    if (auto* json = std::get_if<Json>(&answer)) {
        response.headers.emplace_back("Content-Type", "application/json");
        response.body = to_bytes(json->dump(-1, ' ', false, Json::error_handler_t::replace));
    } else if (auto* bytes = std::get_if<Bytes>(&answer)) {
        response.headers.emplace_back("Content-Type", "application/octet-stream");
        response.body = std::move(*bytes);
    } else if (std::holds_alternative<OpenedFile>(answer)) {
        // Scheme requests never ask for descriptors; a backend that gets one anyway refuses it
        // rather than reading a whole file on the thread that answers.
        response.status = 400;
        response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
        response.body = to_bytes("the call cannot take an open file");
    } else {
        response.status = 400;
        response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
        response.body = to_bytes(std::get<Rejection>(answer).text);
    }
    return response;
}

std::optional<IpcRequest> parse_ipc_request(SchemeRequest& request) {
    if (request.method != "POST" || request.path.size() < 2 || request.path[0] != '/')
        return std::nullopt;
    auto command = percent_decode(std::string_view(request.path).substr(1));
    if (!command)
        return std::nullopt;
    IpcRequest ipc;
    ipc.command = std::move(*command);
    for (const auto& [name, value] : request.headers.items()) {
        if (ascii_iequals(name, key_header) || ascii_iequals(name, payload_header))
            continue;
        ipc.headers.add(name, value);
    }
    auto kind = request.headers.get(payload_header);
    if (kind && *kind == "bytes") {
        ipc.payload = std::move(request.body);
    } else {
        // A body that is not JSON, or nests deeper than any call needs, reaches the command as an
        // empty object, whose argument checks then answer; the page-side function always sends
        // valid JSON. The bound keeps what walks a value recursively off the end of its stack.
        auto parsed = parse_json_bounded(
            std::string_view(reinterpret_cast<const char*>(request.body.data()), request.body.size()),
            max_ipc_json_depth);
        ipc.payload = parsed ? std::move(*parsed) : Json::object();
    }
    return ipc;
}

std::string ipc_key_of(const SchemeRequest& request) {
    auto key = request.headers.get(key_header);
    return key ? std::string(*key) : std::string();
}

} // namespace velmara
