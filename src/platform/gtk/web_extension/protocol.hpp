#pragma once

// The messages between the UI process and the web process extension. Both processes build them
// here and check every one that arrives here: a message with an unknown name, the wrong shape,
// another version or values out of bounds is refused with a reason for the log, and never acted on.
//
// The page's side: a call with JSON arguments (vm.call) or with bytes that stay in the page's
// process (vm.call-bytes), answered by vm.json, vm.error or vm.file (a descriptor to read). The UI
// side: vm.fill hands the extension a descriptor to write a bytes call's body into, answered by
// vm.filled; vm.run carries a push, a script the extension runs only in the main frame of its page
// while that frame shows a page of the app's origin.

#include "platform/result.hpp"

#include <cstddef>
#include <cstdint>
#include <glib.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmara::web_extension {

inline constexpr std::uint32_t protocol_version = 1;

inline constexpr std::string_view call_message = "vm.call";
inline constexpr std::string_view call_bytes_message = "vm.call-bytes";
inline constexpr std::string_view fill_message = "vm.fill";
inline constexpr std::string_view filled_message = "vm.filled";
inline constexpr std::string_view json_message = "vm.json";
inline constexpr std::string_view error_message = "vm.error";
inline constexpr std::string_view file_message = "vm.file";
inline constexpr std::string_view run_message = "vm.run";
// To the extension of every web process: a page id that is a shell window's, with the scripts its
// main frame runs before any page script.
inline constexpr std::string_view shell_page_message = "vm.shell-page";

// The only command whose bytes stay in the page's process.
inline constexpr std::string_view page_bytes_command = "vm_write_file";

inline constexpr std::size_t max_key_length = 128;
inline constexpr std::size_t max_uri_length = 64 * 1024;
inline constexpr std::size_t max_command_length = 64;
inline constexpr std::size_t max_headers = 16;
inline constexpr std::size_t max_header_name_length = 64;
inline constexpr std::size_t max_header_value_length = 64 * 1024;
// Arguments and answers far beyond any page call's, yet bounded.
inline constexpr std::size_t max_args_length = 256 * 1024 * 1024;
inline constexpr std::size_t max_text_length = 256 * 1024 * 1024;
// More than any typed array can hold.
inline constexpr std::uint64_t max_bytes_size = std::uint64_t(1) << 53;
inline constexpr std::size_t max_scripts = 8;
inline constexpr std::size_t max_shell_pages = 4096;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A shell window's page (not a popup's) and the scripts its main frame gets, in order.
struct ShellPage {
    std::uint64_t page_id = 0;
    std::vector<std::string> scripts;
};

// What the UI process gives every web process when it starts.
struct InitData {
    std::string origin;
    std::string key;
    std::vector<ShellPage> shell_pages;
};

struct Call {
    std::uint64_t id = 0;
    std::string key;
    std::string frame_uri;
    std::string command;
    HeaderList headers;
    // vm.call: the arguments as JSON text.
    std::string args_json;
    // vm.call-bytes: the body stays in the page's process; this is its length.
    bool page_bytes = false;
    std::uint64_t bytes_size = 0;
};

// The UI process's answer to a call.
struct Reply {
    enum class Kind { json, error, file };
    Kind kind = Kind::json;
    // JSON text or error text.
    std::string text;
    // For a file: its size when it was opened; the descriptor travels beside the message.
    std::uint64_t size = 0;
};

// Builders. Each gives a new floating GVariant, the parameters of the named message.
GVariant* make_init_data(const InitData& data);
GVariant* make_call(const Call& call);
GVariant* make_reply(const Reply& reply);
GVariant* make_fill(std::uint64_t call_id);
GVariant* make_filled(int error_code);
GVariant* make_run(const std::string& script);
GVariant* make_shell_page(const ShellPage& page);

// The name a call or reply goes under.
std::string_view call_message_name(const Call& call);
std::string_view reply_message_name(const Reply& reply);

// Readers: the message's name, its parameters (may be null) and how many descriptors came with it.
Result<InitData> read_init_data(GVariant* data);
// The frame must show a page of `origin`.
Result<Call> read_call(std::string_view name, GVariant* parameters, std::size_t fds, std::string_view origin);
Result<Reply> read_reply(std::string_view name, GVariant* parameters, std::size_t fds);
// The id of the call whose body the extension is to write.
Result<std::uint64_t> read_fill(std::string_view name, GVariant* parameters, std::size_t fds);
// 0, or the errno value of the extension's failed write.
Result<int> read_filled(std::string_view name, GVariant* parameters, std::size_t fds);
// The script of a push.
Result<std::string> read_run(std::string_view name, GVariant* parameters, std::size_t fds);
Result<ShellPage> read_shell_page(std::string_view name, GVariant* parameters, std::size_t fds);

// Whether the URI is a page of the origin: the origin followed by "/".
bool on_origin(std::string_view uri, std::string_view origin);

} // namespace velmara::web_extension
