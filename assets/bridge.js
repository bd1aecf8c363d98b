// The page side of the shell: window.velmaraDesktop and the globals the shell calls unasked.
// It runs in the main frame before any page script and speaks to the shell only through
// window.__vmIpc.invoke; every command failure reaches the page as an Error with a short code.
(function () {
    "use strict";

    if (window.top !== window || window.velmaraDesktop !== undefined) return;
    const ipc = window.__vmIpc;
    const invoke = ipc === undefined || ipc === null ? undefined : ipc.invoke;
    if (typeof invoke !== "function") return;
    // Calls go through the web process extension where it is present: it moves file bytes as
    // descriptors and answers small calls sooner. The cloud proxy's bytes, and every call of a page
    // without the extension, take the scheme path.
    const extension = window.__vmExtension;
    const scheme_channel = { owner: ipc, invoke: invoke };
    const channel =
        extension !== undefined && extension !== null && typeof extension.invoke === "function"
            ? { owner: extension, invoke: extension.invoke }
            : scheme_channel;

    // The getter works as a brand check: it accepts buffers of any frame and no look-alike object.
    const buffer_length = Object.getOwnPropertyDescriptor(ArrayBuffer.prototype, "byteLength").get;

    let open_listener = null;
    const waiting_batches = [];
    let account_listener = null;
    let windows_listener = null;
    let control_listener = null;

    function listener_of(callback) {
        return typeof callback === "function" ? callback : null;
    }

    // The text of a failure, whatever the rejection value is; reading it must not throw again.
    function failure_text(reason) {
        if (typeof reason === "string") return reason;
        try {
            if (reason !== undefined && reason !== null) {
                const message = reason.message;
                if (message !== undefined && message !== null && message !== "") return String(message);
            }
            return String(reason);
        } catch (e) {
            return "error";
        }
    }

    function command_error(reason) {
        const text = failure_text(reason);
        const match = /^([a-z_]+): /.exec(text);
        const error = new Error(text);
        error.code = match ? match[1] : "error";
        return error;
    }

    // Invokes a command; a synchronous throw of the invoke function (arguments it cannot
    // serialise, say) is a failure like any other.
    function send(command, args, options, via) {
        const path = via || channel;
        let pending;
        try {
            pending = path.invoke.call(path.owner, command, args, options);
        } catch (e) {
            return Promise.reject(command_error(e));
        }
        return Promise.resolve(pending).then(undefined, function (reason) {
            throw command_error(reason);
        });
    }

    // Builds the arguments first; a page value that cannot be converted rejects the promise with
    // the conversion's own error, and nothing is sent.
    function request(command, make_args) {
        let args;
        try {
            args = make_args ? make_args() : {};
        } catch (e) {
            return Promise.reject(e);
        }
        return send(command, args);
    }

    // The invokes the script makes on its own: their outcome does not matter to anyone.
    function send_quietly(command, args) {
        try {
            Promise.resolve(channel.invoke.call(channel.owner, command, args)).then(undefined, function () {});
        } catch (e) {
            // Nobody waits for this answer.
        }
    }

    function simple(command) {
        return function () {
            return request(command);
        };
    }

    function is_array_buffer(value) {
        try {
            buffer_length.call(value);
            return true;
        } catch (e) {
            return false;
        }
    }

    function is_bytes(value) {
        return ArrayBuffer.isView(value) || is_array_buffer(value);
    }

    function to_bytes(data) {
        if (data instanceof Uint8Array) return data;
        if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
        if (is_array_buffer(data)) return new Uint8Array(data);
        throw new TypeError("writeFile needs bytes (Uint8Array)");
    }

    function as_uint8(answer) {
        return answer instanceof Uint8Array ? answer : new Uint8Array(answer);
    }

    function options_of(o) {
        return o === undefined || o === null ? {} : o;
    }

    function utf8(text) {
        return new TextEncoder().encode(text);
    }

    function from_utf8(bytes) {
        return new TextDecoder().decode(bytes);
    }

    // The shell counts a request header only when every character is a tab or lies between 32
    // and 126, and fetch cannot carry some of the others at all (a line break, a character
    // outside Latin-1): such a value is left out, as absent.
    function carried_header(headers, name, value) {
        if (/^[\t\x20-\x7e]*$/.test(value)) headers[name] = value;
    }

    function cloud_request(o) {
        let body;
        let headers;
        try {
            o = options_of(o);
            const method = String(o.method || "GET").toUpperCase();
            const given = o.body;
            let type;
            if (given === undefined || given === null) {
                body = new Uint8Array(0);
                type = o.contentType || "application/octet-stream";
            } else if (typeof given === "string") {
                body = utf8(given);
                type = o.contentType || "text/plain; charset=utf-8";
            } else if (is_bytes(given)) {
                body = to_bytes(given);
                type = o.contentType || "application/octet-stream";
            } else {
                const json = JSON.stringify(given);
                body = utf8(json === undefined ? "" : json);
                type = "application/json";
            }
            headers = {};
            carried_header(headers, "x-vm-method", method);
            carried_header(headers, "x-vm-path", String(o.path || ""));
            carried_header(headers, "x-vm-content-type", String(type));
        } catch (e) {
            return Promise.reject(e);
        }
        return send("vm_cloud_request", body, { headers: headers }, scheme_channel).then(function (answer) {
            const packed = as_uint8(answer);
            const view = new DataView(packed.buffer, packed.byteOffset, packed.byteLength);
            const status = view.getUint16(0);
            const header_length = view.getUint32(2);
            const header_end = 6 + header_length;
            const response_headers = JSON.parse(from_utf8(packed.subarray(6, header_end)));
            const response_body = packed.slice(header_end);
            return {
                status: status,
                headers: response_headers,
                body: response_body,
                json: function () {
                    return JSON.parse(from_utf8(response_body));
                },
            };
        });
    }

    function open_window(o) {
        o = options_of(o);
        const paths = o.paths;
        // The one place where a wrong argument throws at once: the paths cannot be mapped.
        if (paths && !Array.isArray(paths)) throw new TypeError("windows.open needs paths as an array");
        return request("vm_windows_open", function () {
            const list = paths || [];
            const texts = [];
            for (let i = 0; i < list.length; ++i) texts.push(String(list[i]));
            return { args: { app: String(o.app || ""), paths: texts, search: String(o.search || "") } };
        });
    }

    function set_open_listener(callback) {
        open_listener = listener_of(callback);
        // Each batch leaves the list before its call, so a listener that throws loses only its
        // own batch and the later ones keep waiting.
        while (open_listener !== null && waiting_batches.length > 0) {
            const listener = open_listener;
            listener(waiting_batches.shift());
        }
    }

    function control_request(id, message, session) {
        const listener = control_listener;
        if (listener === null) {
            send_quietly("vm_control_reply", { id: id, answer: null, missing: true });
            return;
        }
        let replied = false;
        function reply(answer) {
            if (replied) return;
            replied = true;
            send_quietly("vm_control_reply", { id: id, answer: answer === undefined ? null : answer });
        }
        try {
            listener(message, session, reply);
        } catch (e) {
            const message_id = message !== undefined && message !== null ? message.id : undefined;
            reply({
                jsonrpc: "2.0",
                id: message_id === undefined ? null : message_id,
                error: { code: -32603, message: "Internal error" },
            });
        }
    }

    function define_global(name, value) {
        Object.defineProperty(window, name, {
            value: value,
            writable: false,
            enumerable: false,
            configurable: false,
        });
    }

    define_global("__vmDesktopWindows", function (event) {
        if (windows_listener !== null) windows_listener(event);
    });
    define_global("__vmDesktopControl", control_request);
    define_global("__vmDesktopAccount", function (status) {
        if (account_listener !== null) account_listener(status);
    });
    define_global("__vmDesktopOpen", function (paths) {
        if (!Array.isArray(paths) || paths.length === 0) return;
        const batch = paths.slice();
        if (open_listener !== null) open_listener(batch);
        else waiting_batches.push(batch);
    });

    const desktop = {
        version: 1,
        openDialog: function (o) {
            return request("vm_open_dialog", function () {
                o = options_of(o);
                return {
                    opts: { multiple: Boolean(o.multiple), filters: o.filters || [], title: o.title || null },
                };
            });
        },
        saveDialog: function (o) {
            return request("vm_save_dialog", function () {
                o = options_of(o);
                const opts = {
                    defaultPath: o.defaultPath || null,
                    filters: o.filters || [],
                    title: o.title || null,
                };
                return { opts: opts };
            });
        },
        openFolderDialog: function (o) {
            return request("vm_open_folder_dialog", function () {
                return { opts: { title: options_of(o).title || null } };
            });
        },
        readFile: function (path) {
            return request("vm_read_file", function () {
                return { path: String(path) };
            }).then(as_uint8);
        },
        writeFile: function (path, data) {
            let bytes;
            let encoded;
            try {
                bytes = to_bytes(data);
                encoded = encodeURIComponent(String(path));
            } catch (e) {
                return Promise.reject(e);
            }
            return send("vm_write_file", bytes, { headers: { "x-vm-path": encoded } }).then(function () {
                return undefined;
            });
        },
        stat: function (path) {
            return request("vm_stat", function () {
                return { path: String(path) };
            });
        },
        listDir: function (path) {
            return request("vm_list_dir", function () {
                return { path: String(path) };
            });
        },
        launchFiles: simple("vm_launch_files"),
        onOpenFiles: function (callback) {
            set_open_listener(callback);
        },
        info: simple("vm_info"),
        account: Object.freeze({
            status: simple("vm_account_status"),
            signIn: simple("vm_account_sign_in"),
            cancel: simple("vm_account_cancel"),
            signOut: simple("vm_account_sign_out"),
            openDevicePage: simple("vm_account_open_device"),
            open: simple("vm_account_window"),
            closeWindow: simple("vm_close_window"),
            onChange: function (callback) {
                account_listener = listener_of(callback);
            },
        }),
        cloud: Object.freeze({
            request: cloud_request,
        }),
        windows: Object.freeze({
            open: open_window,
            list: simple("vm_windows_list"),
            focus: function (id) {
                return request("vm_windows_focus", function () {
                    return { id: String(id) };
                });
            },
            focusHub: simple("vm_windows_focus_hub"),
            closeSelf: simple("vm_close_window"),
            onChange: function (callback) {
                windows_listener = listener_of(callback);
            },
        }),
        control: Object.freeze({
            start: simple("vm_control_start"),
            stop: simple("vm_control_stop"),
            server: simple("vm_control_server"),
            newToken: simple("vm_control_new_token"),
            dropSession: function (id) {
                return request("vm_control_drop_session", function () {
                    return { id: String(id) };
                });
            },
            onRequest: function (callback) {
                control_listener = listener_of(callback);
            },
        }),
        updates: Object.freeze({
            status: simple("vm_updates_status"),
            check: simple("vm_updates_check"),
            setAuto: function (on) {
                return request("vm_updates_set_auto", function () {
                    return { on: Boolean(on) };
                });
            },
        }),
    };

    let flags = window.__vmShellFlags;
    if (flags === undefined || flags === null) flags = {};
    if (flags.account === false) {
        delete desktop.account;
        delete desktop.cloud;
    }
    if (flags.suite !== true) {
        delete desktop.windows;
        delete desktop.control;
    }

    Object.defineProperty(window, "velmaraDesktop", {
        value: Object.freeze(desktop),
        writable: false,
        enumerable: true,
        configurable: false,
    });

    // Element fullscreen alone would fill only the view; the window follows the document.
    const doc = window.document;
    if (doc && typeof doc.addEventListener === "function") {
        doc.addEventListener("fullscreenchange", function () {
            send_quietly("vm_set_fullscreen", { on: Boolean(doc.fullscreenElement) });
        });
    }
})();
