"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { load_bridge } = require("./harness.js");

const sheets = [{ name: "Sheets", extensions: ["vsh"] }];

// [method, call arguments, command invoked, JSON the shell receives]
const methods = [
    ["openDialog", [], "vm_open_dialog", { opts: { multiple: false, filters: [], title: null } }],
    ["openDialog", [{ multiple: 1, filters: sheets, title: "Open" }], "vm_open_dialog",
        { opts: { multiple: true, filters: sheets, title: "Open" } }],
    ["openDialog", [{ multiple: "", filters: null, title: "" }], "vm_open_dialog",
        { opts: { multiple: false, filters: [], title: null } }],
    ["saveDialog", [{ defaultPath: "plan.vsh", filters: sheets }], "vm_save_dialog",
        { opts: { defaultPath: "plan.vsh", filters: sheets, title: null } }],
    ["saveDialog", [null], "vm_save_dialog", { opts: { defaultPath: null, filters: [], title: null } }],
    ["openFolderDialog", [], "vm_open_folder_dialog", { opts: { title: null } }],
    ["openFolderDialog", [{ title: "Pick" }], "vm_open_folder_dialog", { opts: { title: "Pick" } }],
    ["readFile", [{ toString: () => "/home/a.vsh" }], "vm_read_file", { path: "/home/a.vsh" }],
    ["stat", [42], "vm_stat", { path: "42" }],
    ["listDir", ["/home"], "vm_list_dir", { path: "/home" }],
    ["launchFiles", [], "vm_launch_files", {}],
    ["info", [], "vm_info", {}],
    ["account.status", [], "vm_account_status", {}],
    ["account.signIn", [], "vm_account_sign_in", {}],
    ["account.cancel", [], "vm_account_cancel", {}],
    ["account.signOut", [], "vm_account_sign_out", {}],
    ["account.openDevicePage", [], "vm_account_open_device", {}],
    ["account.open", [], "vm_account_window", {}],
    ["account.closeWindow", [], "vm_close_window", {}],
    ["windows.open", [], "vm_windows_open", { args: { app: "", paths: [], search: "" } }],
    ["windows.open", [{ app: "draw", paths: ["/a.vsh", 7, undefined], search: "?x=1" }], "vm_windows_open",
        { args: { app: "draw", paths: ["/a.vsh", "7", "undefined"], search: "?x=1" } }],
    ["windows.open", [{ app: 5, paths: null, search: 0 }], "vm_windows_open",
        { args: { app: "5", paths: [], search: "" } }],
    ["windows.list", [], "vm_windows_list", {}],
    ["windows.focus", [3], "vm_windows_focus", { id: "3" }],
    ["windows.focusHub", [], "vm_windows_focus_hub", {}],
    ["windows.closeSelf", [], "vm_close_window", {}],
    ["control.start", [], "vm_control_start", {}],
    ["control.stop", [], "vm_control_stop", {}],
    ["control.server", [], "vm_control_server", {}],
    ["control.newToken", [], "vm_control_new_token", {}],
    ["control.dropSession", [9], "vm_control_drop_session", { id: "9" }],
    ["updates.status", [], "vm_updates_status", {}],
    ["updates.check", [], "vm_updates_check", {}],
    ["updates.setAuto", ["yes"], "vm_updates_set_auto", { on: true }],
    ["updates.setAuto", [0], "vm_updates_set_auto", { on: false }],
];

function member(desktop, name) {
    const [first, second] = name.split(".");
    return second === undefined ? desktop[first].bind(desktop) : desktop[first][second].bind(desktop[first]);
}

function rejection_of(promise) {
    return promise.then(() => assert.fail("resolved"), (e) => e);
}

test("every method invokes its command with its arguments and resolves with the answer", async (t) => {
    for (const [name, args, command, json] of methods) {
        await t.test(`${name} ${JSON.stringify(args)}`, async () => {
            const answer = { answered: command };
            const page = load_bridge({ flags: { suite: true }, answer: () => answer });
            const result = await member(page.desktop, name)(...args);
            assert.equal(page.calls.length, 1);
            assert.equal(page.calls[0].command, command);
            assert.deepEqual(page.calls[0].json, json);
            if (name !== "readFile") assert.equal(result, answer);
        });
    }
});

test("listener setters return nothing and invoke nothing", () => {
    const page = load_bridge({ flags: { suite: true } });
    const { desktop } = page;
    const setters = [desktop.onOpenFiles, desktop.account.onChange, desktop.windows.onChange,
        desktop.control.onRequest];
    for (const set of setters) assert.equal(set(() => {}), undefined);
    assert.equal(page.calls.length, 0);
});

test("a failure becomes an Error whose code is the leading word", async (t) => {
    const long_text = "not_allowed: the app can reach only files you opened or saved, or folders you chose";
    const bad_argument =
        "invalid args `path` for command `vm_stat`: command vm_stat missing required key path";
    // [rejection value, code, message when it is not the value itself]
    const cases = [
        ["not_found: no such file", "not_found"],
        [long_text, "not_allowed"],
        ["off: this build has no sign-in", "off"],
        ["permission_denied: x", "permission_denied"],
        ["_: x", "_"],
        ["unknown window", "error"],
        ["Command vm_nope not found", "error"],
        [bad_argument, "error"],
        ["Not_found: capital letter", "error"],
        ["not_found2: digit", "error"],
        ["not-found: dash", "error"],
        ["not_found:no blank", "error"],
        [": no word", "error"],
        [" not_found: leading blank", "error"],
        ["", "error"],
        [new Error("network: connection refused"), "network", "network: connection refused"],
        [new TypeError("Load failed"), "error", "Load failed"],
        [new Error(""), "error", "Error"],
        [{ message: "signed_out: sign in first" }, "signed_out", "signed_out: sign in first"],
        [{ message: "", toString: () => "install: from text" }, "install", "install: from text"],
        [42, "error", "42"],
        [null, "error", "null"],
        [undefined, "error", "undefined"],
        [Object.create(null), "error", "error"],
    ];
    for (const [reason, code, message = reason] of cases) {
        await t.test(JSON.stringify(message), async () => {
            const page = load_bridge({ answer: () => Promise.reject(reason) });
            const error = await rejection_of(page.desktop.stat("/x"));
            assert.equal(error instanceof page.window.Error, true);
            assert.equal(error.message, message);
            assert.equal(error.code, code);
        });
    }
});

test("an invoke that throws at once rejects through the error rule", async () => {
    const page = load_bridge();
    // The invoke function cannot serialise a BigInt and throws before it returns a promise.
    const error = await rejection_of(page.desktop.openDialog({ filters: [1n] }));
    assert.equal(error.code, "error");
    assert.match(error.message, /BigInt/);
});

test("page values that cannot be converted reject with their own error, and nothing is sent", async (t) => {
    const unconvertible = {
        toString() {
            throw new RangeError("no text");
        },
    };
    // [name, call, error name, error message]
    const cases = [
        ["stat", (d) => d.stat(unconvertible), "RangeError", /no text/],
        ["readFile", (d) => d.readFile({ toString: null, valueOf: null }), "TypeError", /primitive/],
        ["windows.focus", (d) => d.windows.focus(unconvertible), "RangeError", /no text/],
        ["windows.open", (d) => d.windows.open({ paths: ["/a", unconvertible] }), "RangeError", /no text/],
        ["cloud.request JSON body", (d) => d.cloud.request({ body: { n: 1n } }), "TypeError", /BigInt/],
        ["cloud.request path", (d) => d.cloud.request({ path: unconvertible }), "RangeError", /no text/],
    ];
    for (const [name, call, error_name, message] of cases) {
        await t.test(name, async () => {
            const page = load_bridge({ flags: { suite: true } });
            const error = await rejection_of(call(page.desktop));
            assert.equal(error.name, error_name);
            assert.match(error.message, message);
            assert.equal("code" in error, false);
            assert.equal(page.calls.length, 0);
        });
    }
});

test("windows.open with paths that are set but not an array throws at once", async (t) => {
    for (const paths of ["/a.vsh", { 0: "/a.vsh", length: 1 }, 1]) {
        await t.test(JSON.stringify(paths), () => {
            const page = load_bridge({ flags: { suite: true } });
            const open = () => page.desktop.windows.open({ app: "draw", paths });
            assert.throws(open, (e) => e.name === "TypeError");
            assert.equal(page.calls.length, 0);
        });
    }
});

test("byte conversion sends the same memory for every kind of bytes", async (t) => {
    // [page expression, bytes sent, whether the value itself is sent]
    const cases = [
        ["new Uint8Array([1, 2, 3])", [1, 2, 3], true],
        ["new Uint8Array([9, 1, 2, 3]).subarray(1, 3)", [1, 2], true],
        ["new Uint16Array([0x0102, 0x0304])", [2, 1, 4, 3], false],
        ["new Int32Array([-1])", [255, 255, 255, 255], false],
        ["new Float64Array(1)", [0, 0, 0, 0, 0, 0, 0, 0], false],
        ["new Uint8ClampedArray([7])", [7], false],
        ["new BigInt64Array([1n])", [1, 0, 0, 0, 0, 0, 0, 0], false],
        ["new DataView(new Uint8Array([0, 1, 2, 3, 4, 5]).buffer, 2, 3)", [2, 3, 4], false],
        ["new Uint8Array([5, 6]).buffer", [5, 6], false],
        ["new ArrayBuffer(0)", [], false],
    ];
    for (const [expression, bytes, as_is] of cases) {
        await t.test(expression, async () => {
            const page = load_bridge();
            const data = page.run(expression);
            assert.equal(await page.desktop.writeFile("/a.bin", data), undefined);
            const sent = page.calls[0].raw;
            assert.equal(sent instanceof page.window.Uint8Array, true);
            assert.deepEqual(page.calls[0].bytes, bytes);
            if (as_is) assert.equal(sent, data);
            const buffer = data instanceof page.window.ArrayBuffer ? data : data.buffer;
            assert.equal(sent.buffer, buffer, "no copy");
            assert.equal(sent.byteOffset, data.byteOffset || 0);
        });
    }
});

test("writeFile refuses data that is not bytes before sending anything", async (t) => {
    const cases = ['"text"', "[1, 2]", "({ length: 2 })", "({ buffer: new ArrayBuffer(2) })", "null",
        "undefined", "5", "true"];
    for (const expression of cases) {
        await t.test(expression, async () => {
            const page = load_bridge();
            const error = await rejection_of(page.desktop.writeFile("/a.bin", page.run(`(${expression})`)));
            assert.equal(error instanceof page.window.TypeError, true);
            assert.equal(error.message, "writeFile needs bytes (Uint8Array)");
            assert.equal("code" in error, false);
            assert.equal(page.calls.length, 0);
        });
    }
});

test("writeFile sends the path percent-encoded in x-vm-path", async (t) => {
    const cases = [
        ["/home/ann/plan 1.vsh", "%2Fhome%2Fann%2Fplan%201.vsh"],
        ["C:\\Zeichnungen\\Übersicht#2?.vsh", "C%3A%5CZeichnungen%5C%C3%9Cbersicht%232%3F.vsh"],
        ["/a/\u{1F600}.vsh", "%2Fa%2F%F0%9F%98%80.vsh"],
        [7, "7"],
    ];
    for (const [path, header] of cases) {
        await t.test(String(path), async () => {
            const page = load_bridge();
            await page.desktop.writeFile(path, page.run("new Uint8Array([1])"));
            assert.equal(page.calls[0].command, "vm_write_file");
            assert.deepEqual(page.calls[0].headers, { "x-vm-path": header });
        });
    }
});

test("writeFile with an unpaired surrogate in the path rejects with URIError and sends nothing", async () => {
    const page = load_bridge();
    const error = await rejection_of(page.desktop.writeFile("/a\uD800.vsh", page.run("new Uint8Array([1])")));
    assert.equal(error.name, "URIError");
    assert.equal("code" in error, false);
    assert.equal(page.calls.length, 0);
});

test("writeFile failures from the shell follow the error rule", async () => {
    const page = load_bridge({ answer: () => Promise.reject("permission_denied: /etc/x") });
    const error = await rejection_of(page.desktop.writeFile("/etc/x", page.run("new Uint8Array(1)")));
    assert.equal(error.code, "permission_denied");
    assert.equal(error.message, "permission_denied: /etc/x");
});

test("readFile resolves with a Uint8Array of the answer", async (t) => {
    await t.test("an ArrayBuffer answer is wrapped without a copy", async () => {
        const answer = new Uint8Array([1, 2, 3]).buffer;
        const page = load_bridge({ answer: () => answer });
        const bytes = await page.desktop.readFile("/a.vsh");
        assert.equal(bytes instanceof page.window.Uint8Array, true);
        assert.equal(bytes.buffer, answer);
        assert.deepEqual(Array.from(bytes), [1, 2, 3]);
    });
    await t.test("a Uint8Array answer (the extension's) is handed on as it is", async () => {
        let answer;
        const page = load_bridge({
            before: ({ window }) => (window.__vmExtension = { invoke: () => Promise.resolve(answer) }),
        });
        answer = page.run("new Uint8Array([4, 5])");
        assert.equal(await page.desktop.readFile("/a.vsh"), answer);
    });
    await t.test("an empty file", async () => {
        const page = load_bridge({ answer: () => new ArrayBuffer(0) });
        assert.equal((await page.desktop.readFile("/empty")).length, 0);
    });
});
