"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { load_bridge } = require("./harness.js");

const always = ["version", "openDialog", "saveDialog", "openFolderDialog", "readFile", "writeFile", "stat",
    "listDir", "launchFiles", "onOpenFiles", "info"];
const groups = {
    account: ["status", "signIn", "cancel", "signOut", "openDevicePage", "open", "closeWindow", "onChange"],
    cloud: ["request"],
    windows: ["open", "list", "focus", "focusHub", "closeSelf", "onChange"],
    control: ["start", "stop", "server", "newToken", "dropSession", "onRequest"],
    updates: ["status", "check", "setAuto"],
};
const page_globals = ["__vmDesktopWindows", "__vmDesktopControl", "__vmDesktopAccount", "__vmDesktopOpen"];

test("the members follow the shell flags", async (t) => {
    const single = ["account", "cloud", "updates"];
    // [name, flags, groups present]
    const cases = [
        ["no flags global", undefined, single],
        ["single app with sign-in", { account: true, suite: false }, single],
        ["account false", { account: false, suite: false }, ["updates"]],
        ["account falsy but not false", { account: 0 }, single],
        ["suite true", { account: true, suite: true }, ["account", "cloud", "windows", "control", "updates"]],
        ["suite as a text", { suite: "true" }, single],
        ["suite without sign-in", { account: false, suite: true }, ["windows", "control", "updates"]],
    ];
    for (const [name, flags, present] of cases) {
        await t.test(name, () => {
            const { desktop, window } = load_bridge({ flags });
            assert.deepEqual(Object.keys(desktop), [...always, ...present]);
            assert.equal(desktop.version, 1);
            for (const name of always.slice(1)) assert.equal(typeof desktop[name], "function", name);
            for (const group of present) {
                assert.deepEqual(Object.keys(desktop[group]), groups[group], group);
                for (const member of groups[group]) assert.equal(typeof desktop[group][member], "function");
            }
            for (const name of page_globals) assert.equal(typeof window[name], "function", name);
        });
    }
});

test("the bridge object, its groups and the page globals cannot be changed", () => {
    const { window, desktop, run } = load_bridge({ flags: { suite: true } });
    assert.ok(Object.isFrozen(desktop));
    for (const group of Object.keys(groups)) assert.ok(Object.isFrozen(desktop[group]), group);
    assert.deepEqual(Object.getOwnPropertyDescriptor(window, "velmaraDesktop"),
        { value: desktop, writable: false, enumerable: true, configurable: false });
    for (const name of page_globals) {
        const descriptor = Object.getOwnPropertyDescriptor(window, name);
        assert.equal(typeof descriptor.value, "function");
        assert.equal(descriptor.writable, false, name);
        assert.equal(descriptor.enumerable, false, name);
        assert.equal(descriptor.configurable, false, name);
    }

    // Page code, sloppy and strict.
    const sloppy = run(`
        velmaraDesktop.version = 2;
        velmaraDesktop.updates.check = null;
        velmaraDesktop = null;
        __vmDesktopOpen = null;
        delete window.__vmDesktopControl;
        [velmaraDesktop.version, typeof velmaraDesktop.updates.check, typeof __vmDesktopOpen,
         typeof __vmDesktopControl]`);
    assert.deepEqual(Array.from(sloppy), [1, "function", "function", "function"]);
    const assignments = ["velmaraDesktop.version = 2", "velmaraDesktop.updates.x = 1", "__vmDesktopOpen = 0"];
    for (const code of assignments) {
        assert.throws(() => run(`"use strict"; ${code}`), (e) => e.name === "TypeError", code);
    }
    assert.equal(desktop.version, 1);
});

test("the page globals come first, in their order, and the bridge object last", () => {
    const { window } = load_bridge({
        before: ({ run }) => run(`
            window.defined = [];
            const define = Object.defineProperty;
            Object.defineProperty = function (target, name, descriptor) {
                if (target === window) window.defined.push(name);
                return define(target, name, descriptor);
            };`),
    });
    assert.deepEqual(Array.from(window.defined), [...page_globals, "velmaraDesktop"]);
});

test("the script does nothing outside the top frame, when already set or without invoke", async (t) => {
    const sentinel = { mine: true };
    const cases = [
        { name: "inside a frame", options: { top: {} } },
        {
            name: "already set",
            options: { before: ({ window }) => (window.velmaraDesktop = sentinel) },
            keeps: sentinel,
        },
        { name: "no invoke global", options: { ipc: null } },
        { name: "invoke global is null", options: { ipc: null, before: ({ window }) => (window.__vmIpc = null) } },
        { name: "invoke is not a function", options: { ipc: { invoke: "vm" } } },
    ];
    for (const c of cases) {
        await t.test(c.name, () => {
            const page = load_bridge(c.options);
            assert.equal(page.window.velmaraDesktop, c.keeps);
            for (const name of page_globals) assert.equal(page.window[name], undefined, name);
            page.fullscreen({});
            assert.equal(page.calls.length, 0);
        });
    }
});

test("a second run in the same document keeps the first bridge", () => {
    const page = load_bridge({ flags: { suite: true } });
    const first = page.desktop;
    const open = page.window.__vmDesktopOpen;
    page.load_again();
    assert.equal(page.window.velmaraDesktop, first);
    assert.equal(page.window.__vmDesktopOpen, open);
    page.fullscreen({});
    assert.equal(page.calls.length, 1, "one fullscreen listener only");
});
