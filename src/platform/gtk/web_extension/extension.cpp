// The web process extension: loaded by WebKit into every web process of the shell. In the main
// frame of a page on the app's origin it offers window.__vmExtension.invoke, the page-side call
// that moves bytes as descriptors instead of through the UI process: a file to read arrives as a
// descriptor this process reads into a new Uint8Array, and the bytes of a write are written by this
// process into the temporary file the UI process created. Every message that arrives is checked
// by the shared protocol code first.

#include "common/os_error.hpp"
#include "platform/gtk/gobject_ptr.hpp"
#include "platform/gtk/web_extension/protocol.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>
#include <webkit2/webkit-web-extension.h>

namespace velmara::web_extension {

namespace {

using gtk::GCharPtr;
using gtk::GErrorPtr;
using JsValue = gtk::WebProcessObject<JSCValue>;
using JsContext = gtk::WebProcessObject<JSCContext>;
using Frame = gtk::WebProcessObject<WebKitFrame>;

// Typed arrays beyond this cannot be made; such a read fails as if memory ran out.
constexpr std::uint64_t max_typed_array = std::uint64_t(1) << 32;

struct Pending {
    guint64 page_id = 0;
    std::string command;
    JsValue resolve;
    JsValue reject;
    // A bytes call's Uint8Array, kept alive until the UI process has had it written.
    JsValue bytes;
};

struct State {
    WebKitWebExtension* extension = nullptr;
    InitData init;
    guint64 next_id = 1;
    std::map<guint64, std::unique_ptr<Pending>> pending;
    // Each page's main frame, as last seen when its window object was made; pushes run there.
    std::map<guint64, Frame> main_frames;
    // The address of the document each main frame shows, as it was when the document's window
    // object was made. The frame's own address moves to a navigation's target as soon as it
    // starts, and stays there when the navigation is refused.
    std::map<guint64, std::string> main_documents;
    // The pages of shell windows and their scripts. A popup's page is not among them.
    std::map<guint64, std::vector<std::string>> shell_pages;
};

State* state = nullptr;

void log_line(const std::string& text) {
    g_printerr("velmara web extension: %s\n", text.c_str());
}

// The same text the UI process gives a file-system error.
std::string errno_text(int code) {
    return Error{error_kind_of_errno(code), os_error_text(code), code}.text();
}

void call_function(JSCValue* function, JSCValue* argument) {
    auto result = JsValue::adopt(jsc_value_function_call(function, JSC_TYPE_VALUE, argument, G_TYPE_NONE));
    JSCContext* context = jsc_value_get_context(function);
    if (JSCException* exception = jsc_context_get_exception(context)) {
        (void)exception;
        jsc_context_clear_exception(context);
    }
}

void reject_with(Pending& pending, const std::string& text) {
    auto value =
        JsValue::adopt(jsc_value_new_string(jsc_value_get_context(pending.reject.get()), text.c_str()));
    call_function(pending.reject.get(), value.get());
}

void resolve_with(Pending& pending, const JsValue& value) {
    call_function(pending.resolve.get(), value.get());
}

std::unique_ptr<Pending> take_pending(guint64 id) {
    auto found = state->pending.find(id);
    if (found == state->pending.end())
        return nullptr;
    auto pending = std::move(found->second);
    state->pending.erase(found);
    return pending;
}

// pread() that carries on after a signal.
ssize_t read_at(int fd, void* into, std::size_t length, std::uint64_t offset) {
    while (true) {
        ssize_t n = ::pread(fd, into, length, static_cast<off_t>(offset));
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

// Reads what the descriptor holds into a new Uint8Array: `size` bytes as the UI process saw them,
// and whatever a file that changed since then holds instead.
JsValue read_into_array(JSCContext* context, int fd, std::uint64_t size, std::string& error) {
    if (size > max_typed_array) {
        error = errno_text(ENOMEM);
        return {};
    }
    auto array =
        JsValue::adopt(jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, static_cast<gsize>(size)));
    if (!array) {
        error = errno_text(ENOMEM);
        return {};
    }
    gsize length = 0;
    auto* data = static_cast<std::uint8_t*>(jsc_value_typed_array_get_data(array.get(), &length));
    std::uint64_t filled = 0;
    std::string more;
    char piece[64 * 1024];
    // Into the array while it has room, then past its end in case the file grew.
    while (true) {
        bool room = filled < size;
        ssize_t n = room ? read_at(fd, data + filled, static_cast<std::size_t>(size - filled), filled)
                         : read_at(fd, piece, sizeof piece, size + more.size());
        if (n < 0) {
            error = errno_text(errno);
            return {};
        }
        if (n == 0)
            break;
        if (room)
            filled += static_cast<std::uint64_t>(n);
        else
            more.append(piece, static_cast<std::size_t>(n));
    }
    if (filled == size && more.empty())
        return array;
    // The file shrank or grew after it was opened: an array of exactly what was read.
    std::uint64_t total = filled + more.size();
    if (total > max_typed_array) {
        error = errno_text(ENOMEM);
        return {};
    }
    auto exact =
        JsValue::adopt(jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, static_cast<gsize>(total)));
    auto* target = static_cast<std::uint8_t*>(jsc_value_typed_array_get_data(exact.get(), &length));
    data = static_cast<std::uint8_t*>(jsc_value_typed_array_get_data(array.get(), &length));
    std::memcpy(target, data, static_cast<std::size_t>(filled));
    std::copy(more.begin(), more.end(), target + filled);
    return exact;
}

void settle(Pending& pending, WebKitUserMessage* reply) {
    const char* name = webkit_user_message_get_name(reply);
    GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
    auto answer = read_reply(name ? name : "", webkit_user_message_get_parameters(reply),
                             fds ? static_cast<std::size_t>(g_unix_fd_list_get_length(fds)) : 0);
    if (!answer) {
        log_line("an answer to " + pending.command + " was dropped: " + answer.error().text());
        reject_with(pending, "the shell's answer could not be read");
        return;
    }
    JSCContext* context = jsc_value_get_context(pending.resolve.get());
    switch (answer->kind) {
    case Reply::Kind::error:
        reject_with(pending, answer->text);
        return;
    case Reply::Kind::json: {
        auto value = JsValue::adopt(jsc_value_new_from_json(context, answer->text.c_str()));
        if (jsc_context_get_exception(context))
            jsc_context_clear_exception(context);
        if (!value) {
            log_line("an answer to " + pending.command + " was not JSON");
            reject_with(pending, "the shell's answer could not be read");
            return;
        }
        resolve_with(pending, value);
        return;
    }
    case Reply::Kind::file: {
        int fd = g_unix_fd_list_get(fds, 0, nullptr);
        if (fd < 0) {
            reject_with(pending, "the shell's answer could not be read");
            return;
        }
        std::string error;
        auto array = read_into_array(context, fd, answer->size, error);
        ::close(fd);
        if (!array) {
            reject_with(pending, error);
            return;
        }
        resolve_with(pending, array);
        return;
    }
    }
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    GErrorPtr error;
    auto reply = gtk::WebProcessObject<WebKitUserMessage>::adopt(
        webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, error.out()));
    auto pending = state ? take_pending(GPOINTER_TO_SIZE(data)) : nullptr;
    if (!pending)
        return;
    if (reply)
        settle(*pending, reply.get());
    else
        reject_with(*pending, "Command " + pending->command + " not allowed by ACL");
}

// What a frame's functions hold: which page and frame they were made for.
bool shows_app_document(guint64 page_id) {
    auto found = state->main_documents.find(page_id);
    return found != state->main_documents.end() && on_origin(found->second, state->init.origin);
}

struct Binding {
    guint64 page_id = 0;
    Frame frame;
};

void free_binding(gpointer data) {
    delete static_cast<Binding*>(data);
}

// The caller must still be the main frame of its page, showing a page of the app's origin.
WebKitWebPage* caller_page(const Binding& binding) {
    WebKitWebPage* page = webkit_web_extension_get_page(state->extension, binding.page_id);
    if (!page || !webkit_frame_is_main_frame(binding.frame.get()) || !shows_app_document(binding.page_id))
        return nullptr;
    return page;
}

bool read_headers_from(JSCValue* list, HeaderList& headers) {
    if (!jsc_value_is_array(list))
        return false;
    double length = jsc_value_to_double(JsValue::adopt(jsc_value_object_get_property(list, "length")).get());
    if (!(length >= 0 && length <= static_cast<double>(max_headers)))
        return false;
    for (guint i = 0; i < static_cast<guint>(length); ++i) {
        auto pair = JsValue::adopt(jsc_value_object_get_property_at_index(list, i));
        auto name = JsValue::adopt(jsc_value_object_get_property_at_index(pair.get(), 0));
        auto value = JsValue::adopt(jsc_value_object_get_property_at_index(pair.get(), 1));
        auto name_text = GCharPtr::adopt(jsc_value_to_string(name.get()));
        auto value_text = GCharPtr::adopt(jsc_value_to_string(value.get()));
        if (name_text && value_text)
            headers.emplace_back(name_text.get(), value_text.get());
    }
    return true;
}

void start_call(Binding& binding, JSCValue* command, JSCValue* headers, JSCValue* resolve, JSCValue* reject,
                JSCValue* args_json, JSCValue* bytes) {
    if (!state)
        return;
    auto pending = std::make_unique<Pending>();
    pending->resolve = JsValue::ref(resolve);
    pending->reject = JsValue::ref(reject);
    auto command_text = GCharPtr::adopt(jsc_value_to_string(command));
    pending->command = command_text ? command_text.get() : "";

    WebKitWebPage* page = caller_page(binding);
    if (!page) {
        reject_with(*pending, "Command " + pending->command + " not allowed by ACL");
        return;
    }
    Call call;
    call.id = state->next_id++;
    call.key = state->init.key;
    call.frame_uri = state->main_documents[binding.page_id];
    call.command = pending->command;
    if (!read_headers_from(headers, call.headers)) {
        reject_with(*pending, "the call's headers could not be sent");
        return;
    }
    if (bytes) {
        if (!jsc_value_is_typed_array(bytes) ||
            jsc_value_typed_array_get_type(bytes) != JSC_TYPED_ARRAY_UINT8) {
            reject_with(*pending, "the call's bytes are not a Uint8Array");
            return;
        }
        call.page_bytes = true;
        call.bytes_size = jsc_value_typed_array_get_size(bytes);
        pending->bytes = JsValue::ref(bytes);
    } else {
        auto json = GCharPtr::adopt(jsc_value_to_string(args_json));
        call.args_json = json ? json.get() : "{}";
    }
    pending->page_id = binding.page_id;
    std::string name(call_message_name(call));
    WebKitUserMessage* message = webkit_user_message_new(name.c_str(), make_call(call));
    state->pending.emplace(call.id, std::move(pending));
    webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, GSIZE_TO_POINTER(call.id));
}

void js_call(JSCValue* command, JSCValue* args_json, JSCValue* headers, JSCValue* resolve, JSCValue* reject,
             gpointer data) {
    start_call(*static_cast<Binding*>(data), command, headers, resolve, reject, args_json, nullptr);
}

void js_call_bytes(JSCValue* command, JSCValue* bytes, JSCValue* headers, JSCValue* resolve, JSCValue* reject,
                   gpointer data) {
    start_call(*static_cast<Binding*>(data), command, headers, resolve, reject, nullptr, bytes);
}

// Wraps the native functions in a frozen object whose invoke has the shape of the scheme path's:
// invoke(command, args, {headers}) answering a promise. What it needs from the page's globals is
// taken now, before any page script has run.
constexpr const char* wrapper_source = R"JS((function (native) {
  "use strict";
  var P = Promise, U8 = Uint8Array, isView = ArrayBuffer.isView, stringify = JSON.stringify;
  var own = Object.prototype.hasOwnProperty, freeze = Object.freeze;
  function headersOf(options) {
    var list = [], given = options && options.headers;
    if (given) for (var name in given) if (own.call(given, name)) list.push([String(name), String(given[name])]);
    return list;
  }
  function invoke(command, args, options) {
    return new P(function (resolve, reject) {
      var headers = headersOf(options);
      if (isView(args)) {
        var bytes = args instanceof U8 ? args : new U8(args.buffer, args.byteOffset, args.byteLength);
        native.callBytes(String(command), bytes, headers, resolve, reject);
      } else {
        native.call(String(command), stringify(args === undefined ? {} : args), headers, resolve, reject);
      }
    });
  }
  return freeze({ invoke: invoke });
}))JS";

void add_function(JSCContext* context, JSCValue* object, const char* name, GCallback callback,
                  const Binding& binding) {
    auto function = JsValue::adopt(jsc_value_new_function(
        context, name, callback, new Binding(binding), free_binding, G_TYPE_NONE, 5, JSC_TYPE_VALUE,
        JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE));
    jsc_value_object_set_property(object, name, function.get());
}

void forget_page(gpointer id, GObject*) {
    if (!state)
        return;
    auto found = state->main_frames.find(GPOINTER_TO_SIZE(id));
    if (found == state->main_frames.end())
        return;
    state->main_frames.erase(found);
    state->main_documents.erase(GPOINTER_TO_SIZE(id));
}

void remember_main_frame(WebKitWebPage* page, WebKitFrame* frame) {
    guint64 id = webkit_web_page_get_id(page);
    auto [slot, added] = state->main_frames.try_emplace(id);
    if (slot->second.get() == frame)
        return;
    slot->second = Frame::ref(frame);
    if (added)
        g_object_weak_ref(G_OBJECT(page), forget_page, GSIZE_TO_POINTER(id));
}

// In a frame that is not the app's own (a cross-origin iframe, a page it opened, a sandboxed frame),
// a window may open only on a person's action. Without one, window.open and document.open with a
// window's arguments answer null, and a script's click on a link, a submit control or its label,
// a click event it dispatches there, and a form it submits are dropped when their target is a new
// window: "_blank", or a name that is not this frame or one of its own frames. Set before any of
// the frame's scripts run, with every function and getter it relies on taken now, and fixed so
// that the frame cannot undo it. The frame's origin is the one its document really has, which for
// about:blank is its creator's.
constexpr const char* popup_guard_source = R"js((appOrigin) => {
  'use strict';
  if (self.origin === appOrigin) return;
  const global = self;
  const apply = Reflect.apply;
  const define = Object.defineProperty;
  const describe = Object.getOwnPropertyDescriptor;
  const prototypeOf = Object.getPrototypeOf;
  const isPrototypeOf = Object.prototype.isPrototypeOf;
  const toText = String;
  const lower = String.prototype.toLowerCase;
  const getter = (holder, name) => { const found = describe(holder, name); return found && found.get; };
  const read = (get, target) => { try { return get ? apply(get, target, []) : undefined; } catch { return undefined; } };
  const call = (fn, target, args) => { try { return apply(fn, target, args); } catch { return undefined; } };
  const isOf = (value, proto) => { try { return apply(isPrototypeOf, proto, [value]); } catch { return false; } };

  const activation = navigator.userActivation;
  const isActive = getter(prototypeOf(activation), 'isActive');
  const allowed = () => read(isActive, activation) === true;
  const ElementProto = Element.prototype;
  const AnchorProto = HTMLAnchorElement.prototype;
  const AreaProto = HTMLAreaElement.prototype;
  const BaseProto = HTMLBaseElement.prototype;
  const FormProto = HTMLFormElement.prototype;
  const ButtonProto = HTMLButtonElement.prototype;
  const InputProto = HTMLInputElement.prototype;
  const LabelProto = HTMLLabelElement.prototype;
  const closest = ElementProto.closest;
  const querySelector = Document.prototype.querySelector;
  const documentOf = getter(Node.prototype, 'ownerDocument');
  const eventType = getter(Event.prototype, 'type');
  const windowName = getter(global, 'name') || getter(Window.prototype, 'name');
  const frameCount = getter(global, 'length') || getter(Window.prototype, 'length');
  const anchorTarget = getter(AnchorProto, 'target');
  const areaTarget = getter(AreaProto, 'target');
  const baseTarget = getter(BaseProto, 'target');
  const formTarget = getter(FormProto, 'target');
  const labelControl = getter(LabelProto, 'control');
  const button = { form: getter(ButtonProto, 'form'), type: getter(ButtonProto, 'type'), target: getter(ButtonProto, 'formTarget') };
  const input = { form: getter(InputProto, 'form'), type: getter(InputProto, 'type'), target: getter(InputProto, 'formTarget') };
  const controlOf = (element) => (isOf(element, ButtonProto) ? button : isOf(element, InputProto) ? input : null);

  const ownFrameNamed = (view, name, depth) => {
    const count = read(frameCount, view) || 0;
    for (let i = 0; i < count && depth < 8; i++) {
      const child = view[i];
      if (read(windowName, child) === name || ownFrameNamed(child, name, depth + 1)) return true;
    }
    return false;
  };
  const opensWindow = (target, element) => {
    if (!target) {
      const base = call(querySelector, read(documentOf, element), ['base[target]']);
      target = base ? read(baseTarget, base) : '';
    }
    const name = call(lower, toText(target || ''), []);
    if (name === '' || name === '_self' || name === '_parent' || name === '_top') return false;
    if (name === '_blank') return true;
    return read(windowName, global) !== target && !ownFrameNamed(global, target, 0);
  };
  const formOpensWindow = (form, submitter) => {
    const control = submitter ? controlOf(submitter) : null;
    const own = control ? read(control.target, submitter) : '';
    return opensWindow(own || read(formTarget, form), form);
  };
  // What a script's click on the element would open: a link it is in, a submit control's form,
  // a label's control.
  const clickOpensWindow = (element, depth) => {
    const link = call(closest, element, ['a[href], area[href]']);
    if (link) return opensWindow(read(isOf(link, AreaProto) ? areaTarget : anchorTarget, link), link);
    const control = controlOf(element);
    if (control) {
      const type = read(control.type, element);
      const form = read(control.form, element);
      return !!form && (type === 'submit' || type === 'image') && formOpensWindow(form, element);
    }
    if (depth === 0 && isOf(element, LabelProto)) {
      const labelled = read(labelControl, element);
      return !!labelled && clickOpensWindow(labelled, 1);
    }
    return false;
  };

  const fix = (holder, name, guard) => {
    const found = describe(holder, name);
    if (!found || typeof found.value !== 'function') return;
    define(holder, name, { value: guard(found.value), writable: false, enumerable: found.enumerable, configurable: false });
  };
  for (let holder = global; holder; holder = prototypeOf(holder))
    fix(holder, 'open', (real) => function open() {
      return allowed() ? apply(real, this === undefined || this === null ? global : this, arguments) : null;
    });
  fix(Document.prototype, 'open', (real) => function open() {
    return arguments.length > 2 && !allowed() ? null : apply(real, this, arguments);
  });
  fix(HTMLElement.prototype, 'click', (real) => function click() {
    if (!allowed() && clickOpensWindow(this, 0)) return undefined;
    return apply(real, this, arguments);
  });
  fix(EventTarget.prototype, 'dispatchEvent', (real) => function dispatchEvent(event) {
    if (!allowed() && read(eventType, event) === 'click' && isOf(this, ElementProto) && clickOpensWindow(this, 0))
      return false;
    return apply(real, this, arguments);
  });
  fix(FormProto, 'submit', (real) => function submit() {
    if (!allowed() && formOpensWindow(this, null)) return undefined;
    return apply(real, this, arguments);
  });
  fix(FormProto, 'requestSubmit', (real) => function requestSubmit(submitter) {
    if (!allowed() && formOpensWindow(this, submitter)) return undefined;
    return apply(real, this, arguments);
  });
})js";

void guard_popups(WebKitScriptWorld* world, WebKitFrame* frame) {
    const char* uri = webkit_frame_get_uri(frame);
    if (uri && on_origin(uri, state->init.origin))
        return;
    auto context = JsContext::adopt(webkit_frame_get_js_context_for_script_world(frame, world));
    auto guard = JsValue::adopt(jsc_context_evaluate(context.get(), popup_guard_source, -1));
    if (guard)
        JsValue::adopt(
            jsc_value_function_call(guard.get(), G_TYPE_STRING, state->init.origin.c_str(), G_TYPE_NONE));
    if (JSCException* exception = jsc_context_get_exception(context.get())) {
        log_line(std::string("a frame's windows could not be guarded: ") +
                 jsc_exception_get_message(exception));
        jsc_context_clear_exception(context.get());
    }
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    if (!state)
        return;
    guard_popups(world, frame);
    if (!webkit_frame_is_main_frame(frame))
        return;
    remember_main_frame(page, frame);
    const char* uri = webkit_frame_get_uri(frame);
    state->main_documents[webkit_web_page_get_id(page)] = uri ? uri : "";
    auto shell = state->shell_pages.find(webkit_web_page_get_id(page));
    if (!uri || !on_origin(uri, state->init.origin) || shell == state->shell_pages.end())
        return;
    auto owned_context = JsContext::adopt(webkit_frame_get_js_context_for_script_world(frame, world));
    JSCContext* context = owned_context.get();
    Binding binding{webkit_web_page_get_id(page), Frame::ref(frame)};
    auto native = JsValue::adopt(jsc_value_new_object(context, nullptr, nullptr));
    add_function(context, native.get(), "call", G_CALLBACK(js_call), binding);
    add_function(context, native.get(), "callBytes", G_CALLBACK(js_call_bytes), binding);
    auto wrapper = JsValue::adopt(jsc_context_evaluate(context, wrapper_source, -1));
    auto api = wrapper ? JsValue::adopt(jsc_value_function_call(wrapper.get(), JSC_TYPE_VALUE, native.get(),
                                                                G_TYPE_NONE))
                       : JsValue();
    if (api && jsc_value_is_object(api.get())) {
        auto global = JsValue::adopt(jsc_context_get_global_object(context));
        jsc_value_object_define_property_data(global.get(), "__vmExtension", JSCValuePropertyFlags(0),
                                              api.get());
    } else {
        log_line("the page-side call could not be set up");
    }
    if (jsc_context_get_exception(context))
        jsc_context_clear_exception(context);
    // The shell's own scripts, before any of the page's.
    for (const auto& script : shell->second) {
        auto result =
            JsValue::adopt(jsc_context_evaluate(context, script.data(), static_cast<gssize>(script.size())));
        if (jsc_context_get_exception(context))
            jsc_context_clear_exception(context);
    }
}

// Writes a bytes call's body into the descriptor the UI process sent; answers 0 or the errno value.
int fill(guint64 page_id, guint64 id, int fd) {
    auto found = state->pending.find(id);
    if (found == state->pending.end() || !found->second->bytes || found->second->page_id != page_id)
        return EPIPE;
    JSCValue* bytes = found->second->bytes.get();
    gsize length = 0;
    const auto* data = static_cast<const std::uint8_t*>(jsc_value_typed_array_get_data(bytes, &length));
    std::size_t size = jsc_value_typed_array_get_size(bytes);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        done += static_cast<std::size_t>(n);
    }
    // The UI process has the bytes now; the array may go as soon as the page lets it.
    found->second->bytes.reset();
    return 0;
}

// A push runs only in the page's main frame, and only while that frame shows a page of the app's
// origin: the check and the run happen together, so a navigation cannot come between them.
void run_push(WebKitWebPage* page, const std::string& script) {
    auto found = state->main_frames.find(webkit_web_page_get_id(page));
    WebKitFrame* frame = found == state->main_frames.end() ? nullptr : found->second.get();
    if (!frame || !webkit_frame_is_main_frame(frame) || !shows_app_document(webkit_web_page_get_id(page))) {
        log_line("a push to a page that is not the app's was dropped");
        return;
    }
    auto context = JsContext::adopt(webkit_frame_get_js_context(frame));
    auto result = JsValue::adopt(
        jsc_context_evaluate(context.get(), script.data(), static_cast<gssize>(script.size())));
    if (jsc_context_get_exception(context.get()))
        jsc_context_clear_exception(context.get());
}

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    if (!state)
        return FALSE;
    const char* name = webkit_user_message_get_name(message);
    std::string_view which = name ? name : "";
    GUnixFDList* fds = webkit_user_message_get_fd_list(message);
    std::size_t fd_count = fds ? static_cast<std::size_t>(g_unix_fd_list_get_length(fds)) : 0;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (which == run_message) {
        auto script = read_run(which, parameters, fd_count);
        if (!script) {
            log_line("a message from the shell was dropped: " + script.error().text());
            return FALSE;
        }
        run_push(page, *script);
        return TRUE;
    }
    auto id = read_fill(which, parameters, fd_count);
    if (!id) {
        log_line("a message from the shell was dropped: " + id.error().text());
        return FALSE;
    }
    int fd = g_unix_fd_list_get(fds, 0, nullptr);
    int code = fd < 0 ? EBADF : fill(webkit_web_page_get_id(page), *id, fd);
    if (fd >= 0)
        ::close(fd);
    std::string reply_name(filled_message);
    webkit_user_message_send_reply(message, webkit_user_message_new(reply_name.c_str(), make_filled(code)));
    return TRUE;
}

gboolean on_extension_message(WebKitWebExtension*, WebKitUserMessage* message, gpointer) {
    if (!state)
        return FALSE;
    const char* name = webkit_user_message_get_name(message);
    GUnixFDList* fds = webkit_user_message_get_fd_list(message);
    auto page = read_shell_page(name ? name : "", webkit_user_message_get_parameters(message),
                                fds ? static_cast<std::size_t>(g_unix_fd_list_get_length(fds)) : 0);
    if (!page) {
        log_line("a message from the shell was dropped: " + page.error().text());
        return FALSE;
    }
    state->shell_pages[page->page_id] = std::move(page->scripts);
    return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

} // namespace

} // namespace velmara::web_extension

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               GVariant* data) {
    using namespace velmara::web_extension;
    auto init = read_init_data(data);
    if (!init) {
        log_line("not started: " + init.error().text());
        return;
    }
    state = new State{extension, std::move(*init), 1, {}, {}, {}};
    for (auto& page : state->init.shell_pages)
        state->shell_pages[page.page_id] = std::move(page.scripts);
    state->init.shell_pages.clear();
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
    g_signal_connect(extension, "user-message-received", G_CALLBACK(on_extension_message), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(on_window_object_cleared), nullptr);
}
