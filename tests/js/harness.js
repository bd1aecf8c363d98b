"use strict";

// Loads the bridge script into a fresh script context per case: the context's global object is
// the window, with a small document. Behind the bridge runs the shell's own invoke function
// (assets/invoke.js, as every shell window gets it) over a fake fetch that records what the shell
// would receive and answers as the case says.

const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

const assets = path.join(__dirname, "..", "..", "assets");
const bridge = new vm.Script(fs.readFileSync(path.join(assets, "bridge.js"), "utf8"), { filename: "bridge.js" });
const invoke_key = "harness-key";
const invoke_script = new vm.Script(
    fs.readFileSync(path.join(assets, "invoke.js"), "utf8").replace("@KEY@", invoke_key),
    { filename: "invoke.js" }
);
const ipc_base = "velmara-ipc://localhost/";

function is_bytes(value) {
    return ArrayBuffer.isView(value) || Object.prototype.toString.call(value) === "[object ArrayBuffer]";
}

function byte_list(value) {
    if (ArrayBuffer.isView(value)) {
        return Array.from(new Uint8Array(value.buffer, value.byteOffset, value.byteLength));
    }
    return Array.from(new Uint8Array(value));
}

// What the shell reads from an IPC request (see parse_ipc_request): the command from the path,
// the page's headers without the two the invoke function adds, and the body as bytes or as JSON.
function shell_call(url, init) {
    if (!url.startsWith(ipc_base) || init.method !== "POST") throw new Error(`not an IPC request: ${url}`);
    // Header values pass node's fetch rules, which strip and refuse as the page's fetch does.
    const headers = new Headers(init.headers);
    if (headers.get("x-vm-ipc-key") !== invoke_key) throw new Error("the request lacks the invoke key");
    const kind = headers.get("x-vm-ipc-payload");
    headers.delete("x-vm-ipc-key");
    headers.delete("x-vm-ipc-payload");
    const bytes = kind === "bytes";
    return {
        command: decodeURIComponent(url.slice(ipc_base.length)),
        json: bytes ? undefined : JSON.parse(init.body),
        bytes: bytes ? byte_list(init.body) : undefined,
        headers: Object.fromEntries(headers),
        raw: init.body,
    };
}

// A fetch response over a body, read as the real one would; `value` is what json() resolves with
// where the body is JSON, so a case's answer reaches the bridge as itself.
function fake_response(status, type, buffer, value) {
    const text = () => new TextDecoder().decode(buffer);
    return {
        status,
        headers: new Headers({ "content-type": type }),
        arrayBuffer: () => Promise.resolve(buffer),
        text: () => Promise.resolve(text()),
        json: () => Promise.resolve(value).then((v) => (v === undefined ? JSON.parse(text()) : v)),
    };
}

// The shell's answer as a fetch response: bytes as an ArrayBuffer (the very one the case gave),
// a JSON value as itself, a refusal text with a status of 400. Any other rejection value is a
// failed fetch.
function shell_response(answer, call) {
    let value;
    try {
        value = answer(call);
    } catch (e) {
        value = Promise.reject(e);
    }
    const encode = (text) => new TextEncoder().encode(text).buffer;
    return Promise.resolve(value).then(
        (body) => {
            if (!is_bytes(body)) return fake_response(200, "application/json", encode(JSON.stringify(body)), body);
            const buffer = ArrayBuffer.isView(body) ? new Uint8Array(byte_list(body)).buffer : body;
            return fake_response(200, "application/octet-stream", buffer, undefined);
        },
        (reason) => {
            if (typeof reason !== "string") throw reason;
            return fake_response(400, "text/plain; charset=utf-8", encode(reason), undefined);
        }
    );
}

// Options:
//   flags     the shell flags object (left out: no flags global)
//   answer    (call) => value or promise; the default answers null
//   ipc       a value for window.__vmIpc instead of the shell's invoke function (null: none at all)
//   top       a value for window.top (the default is the window itself); the invoke function is
//             installed before it is set, so the bridge's own frame check is the one that counts
//   before    (page) => void, run before the bridge script
function load_bridge(options = {}) {
    const context = vm.createContext({});
    const run = (code) => vm.runInContext(code, context);
    const window = run("var window = this; this");
    const document = new EventTarget();
    document.fullscreenElement = null;
    window.document = document;
    window.TextEncoder = TextEncoder;
    window.TextDecoder = TextDecoder;
    window.top = window;
    if (options.flags !== undefined) window.__vmShellFlags = Object.freeze(options.flags);

    const calls = [];
    const answer = options.answer || (() => null);
    window.fetch = (url, init) => {
        const call = shell_call(url, init);
        calls.push(call);
        return shell_response(answer, call);
    };
    if ("ipc" in options) {
        if (options.ipc !== null) window.__vmIpc = options.ipc;
    } else {
        invoke_script.runInContext(context);
    }
    if ("top" in options) window.top = options.top;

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
