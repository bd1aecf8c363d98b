"use strict";

// Loads the bridge script into a fresh script context per case: the context's global object is
// the window, with a small document and a fake invoke function that records what the shell would
// receive and answers as the case says.

const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

const bridge_path = path.join(__dirname, "..", "..", "assets", "bridge.js");
const bridge = new vm.Script(fs.readFileSync(bridge_path, "utf8"), { filename: "bridge.js" });

function is_bytes(value) {
    return ArrayBuffer.isView(value) || Object.prototype.toString.call(value) === "[object ArrayBuffer]";
}

function byte_list(value) {
    if (ArrayBuffer.isView(value)) {
        return Array.from(new Uint8Array(value.buffer, value.byteOffset, value.byteLength));
    }
    return Array.from(new Uint8Array(value));
}

// Options:
//   flags     the shell flags object (left out: no flags global)
//   answer    (call) => value or promise; the default answers null
//   ipc       a value for window.__vmIpc instead of the recording one (null: none at all)
//   top       a value for window.top (the default is the window itself)
//   before    (page) => void, run before the script
function load_bridge(options = {}) {
    const context = vm.createContext({});
    const run = (code) => vm.runInContext(code, context);
    const window = run("var window = this; this");
    const document = new EventTarget();
    document.fullscreenElement = null;
    window.document = document;
    window.TextEncoder = TextEncoder;
    window.TextDecoder = TextDecoder;
    window.top = "top" in options ? options.top : window;
    if (options.flags !== undefined) window.__vmShellFlags = Object.freeze(options.flags);

    const calls = [];
    const answer = options.answer || (() => null);
    // What fetch does with a header value: it strips blanks, tabs and line breaks at both ends and
    // refuses one left holding a line break or NUL, or a character outside Latin-1.
    function fetch_header_value(name, value) {
        const normalized = value.replace(/^[\t\n\r ]+|[\t\n\r ]+$/g, "");
        if (/[\0\n\r]|[^\0-\xff]/.test(normalized)) throw new TypeError(`Header '${name}' has invalid value`);
        return normalized;
    }
    // Serialises like the real invoke function, synchronous throws included, so a call records
    // exactly what would reach the shell.
    function invoke(command, args, invoke_options) {
        const bytes = is_bytes(args);
        const json = bytes ? undefined : JSON.parse(JSON.stringify(args === undefined ? {} : args));
        const headers = {};
        const given = invoke_options && invoke_options.headers;
        if (given) for (const name of Object.keys(given)) headers[name] = fetch_header_value(name, String(given[name]));
        const call = { command, json, bytes: bytes ? byte_list(args) : undefined, headers, raw: args };
        calls.push(call);
        try {
            return Promise.resolve(answer(call));
        } catch (e) {
            return Promise.reject(e);
        }
    }
    if ("ipc" in options) {
        if (options.ipc !== null) window.__vmIpc = options.ipc;
    } else {
        window.__vmIpc = Object.freeze({ invoke });
    }

    const page = { window, document, calls, run };
    if (options.before) options.before(page);
    bridge.runInContext(context);
    page.desktop = window.velmaraDesktop;
    page.load_again = () => bridge.runInContext(context);
    page.fullscreen = (element) => {
        document.fullscreenElement = element;
        document.dispatchEvent(new Event("fullscreenchange"));
    };
    return page;
}

// A value made in one context has another realm's prototypes; comparisons go through JSON.
function plain(value) {
    return JSON.parse(JSON.stringify(value));
}

module.exports = { load_bridge, plain, byte_list };
