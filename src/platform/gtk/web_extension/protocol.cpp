/*
 * Builds and checks the GVariant parameters of every message between the UI process and the web
 * process extension. Each make_ function puts protocol_version first, then the message's fields,
 * into a new floating GVariant. Each read_ function first runs check_shape (type, normal form,
 * descriptor count, version), then reads children by index and bounds-checks them. It returns
 * either the value or a refusal text from refused, stopping at the first failed check, so a partly
 * filled value is never returned. A builder's format string and its reader's type string and child
 * indexes must change together.
 */
#include "platform/gtk/web_extension/protocol.hpp"

#include "platform/gtk/gobject_ptr.hpp"

namespace velmara::web_extension {

namespace {

using gtk::GVariantPtr;

// Every shape starts with a u, the version that check_shape reads at index 0; the child indexes
// the readers use follow these strings.
constexpr const char* init_type = "(ussa(tas))";
constexpr const char* shell_page_type = "(utas)";
constexpr const char* call_type = "(utsssa(ss)s)";
constexpr const char* call_bytes_type = "(utsssa(ss)t)";
// Shared by vm.json, vm.error and vm.run, which differ only by name.
constexpr const char* text_reply_type = "(us)";
constexpr const char* file_reply_type = "(ut)";
constexpr const char* fill_type = "(ut)";
constexpr const char* filled_type = "(ui)";

// g_variant_get_child_value returns a new reference; adopting it means the child is unreffed when
// the returned pointer goes away.
GVariantPtr child_of(GVariant* parent, std::size_t index) {
    return GVariantPtr::adopt(g_variant_get_child_value(parent, index));
}

Error refused(std::string_view name, std::string_view why) {
    // The name is cut to 64 characters, so a 1000-character name adds only 64 to the log text
    // before ": " and the reason.
    return make_error(std::string(name.substr(0, 64)) + ": " + std::string(why));
}

// The shape every message must have before any of its values is looked at. A message that is not
// in normal form could read differently to another reader, so it is refused too.
Status check_shape(std::string_view name, GVariant* parameters, const char* type, std::size_t fds,
                   std::size_t wanted_fds) {
    if (!parameters)
        return refused(name, "no parameters");
    // The type must match before child 0 is read as a uint32 below, since that read relies on the
    // first element being a u.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE(type)))
        return refused(name, std::string("parameters of type ") + g_variant_get_type_string(parameters) +
                                 " instead of " + type);
    if (!g_variant_is_normal_form(parameters))
        return refused(name, "parameters not in normal form");
    // The count must match exactly: vm.file and vm.fill expect one descriptor, every other message
    // none.
    if (fds != wanted_fds)
        return refused(name, std::to_string(fds) + " descriptors instead of " + std::to_string(wanted_fds));
    std::uint32_t got = g_variant_get_uint32(child_of(parameters, 0).get());
    if (got != protocol_version)
        return refused(name, "protocol version " + std::to_string(got));
    return {};
}

// A message of one name and shape only.
Status check_message(std::string_view name, std::string_view wanted, const char* what, GVariant* parameters,
                     const char* type, std::size_t fds, std::size_t wanted_fds) {
    // The name is compared first, so a wrong name is refused without looking at the parameters.
    if (name != wanted)
        return refused(name, std::string("not ") + what);
    return check_shape(name, parameters, type, fds, wanted_fds);
}

std::string child_string(GVariant* parameters, std::size_t index) {
    auto child = child_of(parameters, index);
    gsize length = 0;
    const char* text = g_variant_get_string(child.get(), &length);
    // The text points into the child's data, which is released when child goes out of scope, so it
    // is copied here with its GVariant length.
    return std::string(text, length);
}

std::uint64_t child_uint64(GVariant* parameters, std::size_t index) {
    return g_variant_get_uint64(child_of(parameters, index).get());
}

bool valid_command(std::string_view command) {
    // More than three characters are required, so "vm_" alone is refused. After the prefix, only
    // lowercase letters and underscores pass: "vm_open" passes, while "vm_open2" and "vm_Open" do
    // not.
    if (command.size() <= 3 || command.size() > max_command_length || command.substr(0, 3) != "vm_")
        return false;
    for (char c : command)
        if (!((c >= 'a' && c <= 'z') || c == '_'))
            return false;
    return true;
}

bool valid_header_name(std::string_view name) {
    if (name.size() <= 5 || name.size() > max_header_name_length)
        return false;
    // The size check above makes this 5-character compare stay inside the view. The prefix is
    // matched case-insensitively, so "X-VM-Trace" passes, and the loop then allows ASCII letters,
    // digits and '-' in the whole name.
    if (g_ascii_strncasecmp(name.data(), "x-vm-", 5) != 0)
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
    return true;
}

Result<HeaderList> read_headers(std::string_view name, GVariant* parameters, std::size_t index) {
    auto list = child_of(parameters, index);
    std::size_t count = g_variant_n_children(list.get());
    // The count is checked before any pair is read, so an oversized array is refused without
    // walking it.
    if (count > max_headers)
        return refused(name, std::to_string(count) + " headers");
    HeaderList headers;
    for (std::size_t i = 0; i < count; ++i) {
        auto pair = child_of(list.get(), i);
        std::string header = child_string(pair.get(), 0);
        std::string value = child_string(pair.get(), 1);
        // One bad header refuses the whole message rather than being dropped.
        if (!valid_header_name(header) || value.size() > max_header_value_length)
            return refused(name, "a header that is not an x-vm- header within bounds");
        headers.emplace_back(std::move(header), std::move(value));
    }
    return headers;
}

GVariant* script_list(const std::vector<std::string>& scripts) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const auto& script : scripts)
        g_variant_builder_add(&builder, "s", script.c_str());
    // Floating; callers consume it with an @as format.
    return g_variant_builder_end(&builder);
}

// A page id and its scripts, from a (tas) value.
Result<ShellPage> shell_page_of(std::string_view name, GVariant* id_value, GVariant* scripts_value) {
    ShellPage page;
    page.page_id = g_variant_get_uint64(id_value);
    std::size_t count = g_variant_n_children(scripts_value);
    // A page needs a nonzero id and 1 to max_scripts scripts; an empty list is refused like a
    // too-long one.
    if (page.page_id == 0 || count == 0 || count > max_scripts)
        return refused(name, "a shell page out of bounds");
    for (std::size_t i = 0; i < count; ++i) {
        std::string script = child_string(scripts_value, i);
        // Empty scripts are refused as well as oversized ones.
        if (script.empty() || script.size() > max_text_length)
            return refused(name, "a script out of bounds");
        page.scripts.push_back(std::move(script));
    }
    return page;
}

GVariant* header_list(const HeaderList& headers) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ss)"));
    for (const auto& [name, value] : headers)
        g_variant_builder_add(&builder, "(ss)", name.c_str(), value.c_str());
    return g_variant_builder_end(&builder);
}

} // namespace

bool on_origin(std::string_view uri, std::string_view origin) {
    return !origin.empty() && uri.size() > origin.size() && uri.substr(0, origin.size()) == origin &&
           uri[origin.size()] == '/';
}

GVariant* make_init_data(const InitData& data) {
    GVariantBuilder pages;
    g_variant_builder_init(&pages, G_VARIANT_TYPE("a(tas)"));
    // Each page's floating array from script_list is consumed by the @as in this add.
    for (const auto& page : data.shell_pages)
        g_variant_builder_add(&pages, "(t@as)", static_cast<guint64>(page.page_id),
                              script_list(page.scripts));
    // The floating builder result is consumed by @a(tas), so the returned variant is the only new
    // reference.
    return g_variant_new("(uss@a(tas))", protocol_version, data.origin.c_str(), data.key.c_str(),
                         g_variant_builder_end(&pages));
}

GVariant* make_shell_page(const ShellPage& page) {
    return g_variant_new("(ut@as)", protocol_version, static_cast<guint64>(page.page_id),
                         script_list(page.scripts));
}

std::string_view call_message_name(const Call& call) {
    // The same page_bytes flag picks the shape in make_call, so name and shape agree with what
    // read_call expects for that name.
    return call.page_bytes ? call_bytes_message : call_message;
}

GVariant* make_call(const Call& call) {
    GVariant* headers = header_list(call.headers);
    // The bytes form carries bytes_size in the last slot and ignores args_json; the JSON form
    // ignores bytes_size.
    if (call.page_bytes)
        return g_variant_new("(utsss@a(ss)t)", protocol_version, static_cast<guint64>(call.id),
                             call.key.c_str(), call.frame_uri.c_str(), call.command.c_str(), headers,
                             static_cast<guint64>(call.bytes_size));
    return g_variant_new("(utsss@a(ss)s)", protocol_version, static_cast<guint64>(call.id), call.key.c_str(),
                         call.frame_uri.c_str(), call.command.c_str(), headers, call.args_json.c_str());
}

std::string_view reply_message_name(const Reply& reply) {
    switch (reply.kind) {
    case Reply::Kind::json:
        return json_message;
    case Reply::Kind::error:
        return error_message;
    case Reply::Kind::file:
        return file_message;
    }
    // Reached only if kind holds a value outside the enum.
    return error_message;
}

GVariant* make_reply(const Reply& reply) {
    // A file reply carries only the size; text is ignored, and the descriptor is sent beside the
    // message.
    if (reply.kind == Reply::Kind::file)
        return g_variant_new(file_reply_type, protocol_version, static_cast<guint64>(reply.size));
    return g_variant_new(text_reply_type, protocol_version, reply.text.c_str());
}

GVariant* make_fill(std::uint64_t call_id) {
    return g_variant_new(fill_type, protocol_version, static_cast<guint64>(call_id));
}

GVariant* make_run(const std::string& script) {
    // A push has the same (us) shape as a text reply.
    return g_variant_new(text_reply_type, protocol_version, script.c_str());
}

GVariant* make_filled(int error_code) {
    return g_variant_new(filled_type, protocol_version, static_cast<gint32>(error_code));
}

Result<InitData> read_init_data(GVariant* data) {
    constexpr std::string_view name = "initialization data";
    // Initialization data comes with no descriptors; the fixed name labels its refusals.
    if (auto shape = check_shape(name, data, init_type, 0, 0); !shape)
        return std::move(shape).take_error();
    // Children 1 and 2 are origin and key, in the order of init_type.
    InitData init{child_string(data, 1), child_string(data, 2), {}};
    if (init.origin.empty() || init.origin.size() > max_uri_length || init.key.empty() ||
        init.key.size() > max_key_length)
        return refused(name, "an origin or key out of bounds");
    auto pages = child_of(data, 3);
    std::size_t count = g_variant_n_children(pages.get());
    if (count > max_shell_pages)
        return refused(name, "too many shell pages");
    for (std::size_t i = 0; i < count; ++i) {
        auto entry = child_of(pages.get(), i);
        // Each entry is (tas): child 0 the page id, child 1 its scripts. The first bad page
        // refuses all of the data.
        auto page = shell_page_of(name, child_of(entry.get(), 0).get(), child_of(entry.get(), 1).get());
        if (!page)
            return std::move(page).take_error();
        init.shell_pages.push_back(std::move(*page));
    }
    return init;
}

Result<Call> read_call(std::string_view name, GVariant* parameters, std::size_t fds,
                       std::string_view origin) {
    // The name alone decides which shape is expected; any other name is refused before the
    // parameters are looked at.
    bool page_bytes = name == call_bytes_message;
    if (!page_bytes && name != call_message)
        return refused(name, "not a call");
    // Both call kinds expect no descriptors here; a bytes call's body is asked for later through
    // vm.fill.
    if (auto shape = check_shape(name, parameters, page_bytes ? call_bytes_type : call_type, fds, 0); !shape)
        return std::move(shape).take_error();
    Call call;
    call.page_bytes = page_bytes;
    call.id = child_uint64(parameters, 1);
    call.key = child_string(parameters, 2);
    call.frame_uri = child_string(parameters, 3);
    call.command = child_string(parameters, 4);
    // All four fields are read first, then checked in order; the first failure names the reason.
    if (call.id == 0)
        return refused(name, "call id 0");
    if (call.key.empty() || call.key.size() > max_key_length)
        return refused(name, "a key out of bounds");
    // The length bound is checked before the origin match, and both must hold.
    if (call.frame_uri.size() > max_uri_length || !on_origin(call.frame_uri, origin))
        return refused(name, "a frame that is not on the app's origin");
    if (!valid_command(call.command))
        return refused(name, "a command name that is not one");
    auto headers = read_headers(name, parameters, 5);
    if (!headers)
        return std::move(headers).take_error();
    call.headers = std::move(*headers);
    if (page_bytes) {
        // Only page_bytes_command may use the bytes form; any other command sent that way is
        // refused.
        if (call.command != page_bytes_command)
            return refused(name, "bytes for " + call.command);
        call.bytes_size = child_uint64(parameters, 6);
        // The size is at most 2^53.
        if (call.bytes_size > max_bytes_size)
            return refused(name, "a body size out of bounds");
    } else {
        call.args_json = child_string(parameters, 6);
        if (call.args_json.size() > max_args_length)
            return refused(name, "arguments out of bounds");
    }
    return call;
}

Result<Reply> read_reply(std::string_view name, GVariant* parameters, std::size_t fds) {
    Reply reply;
    if (name == file_message) {
        // A file reply needs exactly one descriptor, the file to read.
        if (auto shape = check_shape(name, parameters, file_reply_type, fds, 1); !shape)
            return std::move(shape).take_error();
        reply.kind = Reply::Kind::file;
        reply.size = child_uint64(parameters, 1);
        if (reply.size > max_bytes_size)
            return refused(name, "a file size out of bounds");
        return reply;
    }
    if (name != json_message && name != error_message)
        return refused(name, "not an answer");
    if (auto shape = check_shape(name, parameters, text_reply_type, fds, 0); !shape)
        return std::move(shape).take_error();
    // vm.json and vm.error share a shape, so the kind comes from the name.
    reply.kind = name == json_message ? Reply::Kind::json : Reply::Kind::error;
    reply.text = child_string(parameters, 1);
    if (reply.text.size() > max_text_length)
        return refused(name, "an answer out of bounds");
    return reply;
}

Result<std::uint64_t> read_fill(std::string_view name, GVariant* parameters, std::size_t fds) {
    // A fill brings one descriptor, the one the body is written into.
    if (auto shape = check_message(name, fill_message, "a fill", parameters, fill_type, fds, 1); !shape)
        return std::move(shape).take_error();
    std::uint64_t id = child_uint64(parameters, 1);
    if (id == 0)
        return refused(name, "call id 0");
    return id;
}

Result<int> read_filled(std::string_view name, GVariant* parameters, std::size_t fds) {
    if (auto shape = check_message(name, filled_message, "a fill's answer", parameters, filled_type, fds, 0);
        !shape)
        return std::move(shape).take_error();
    int code = g_variant_get_int32(child_of(parameters, 1).get());
    // Only 0 to 4095 is accepted; 0 means the write succeeded.
    if (code < 0 || code > 4095)
        return refused(name, "an error code out of bounds");
    return code;
}

Result<std::string> read_run(std::string_view name, GVariant* parameters, std::size_t fds) {
    if (auto shape = check_message(name, run_message, "a push", parameters, text_reply_type, fds, 0); !shape)
        return std::move(shape).take_error();
    std::string script = child_string(parameters, 1);
    // An empty push is refused like an oversized one.
    if (script.empty() || script.size() > max_text_length)
        return refused(name, "a script out of bounds");
    return script;
}

Result<ShellPage> read_shell_page(std::string_view name, GVariant* parameters, std::size_t fds) {
    if (auto shape =
            check_message(name, shell_page_message, "a shell page", parameters, shell_page_type, fds, 0);
        !shape)
        return std::move(shape).take_error();
    // Child 1 is the page id and child 2 the scripts, checked as in the pages of the
    // initialization data.
    return shell_page_of(name, child_of(parameters, 1).get(), child_of(parameters, 2).get());
}

} // namespace velmara::web_extension
