"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { load_bridge, plain } = require("./harness.js");

function recorder() {
    const seen = [];
    const listener = (...args) => seen.push(args.length === 1 ? args[0] : args);
    return { seen, listener };
}

test("open-file paths wait for a listener and are delivered in push order", () => {
    const page = load_bridge();
    const open = page.window.__vmDesktopOpen;
    const first = page.run('["/a.vsh"]');
    open(first);
    for (const ignored of [[], "x", null, undefined, { 0: "/z", length: 1 }]) open(ignored);
    open(["/b.vsh", "/c.vsh"]);
    first.push("/late");

    const { seen, listener } = recorder();
    page.desktop.onOpenFiles(listener);
    assert.deepEqual(plain(seen), [["/a.vsh"], ["/b.vsh", "/c.vsh"]]);
    assert.notEqual(seen[0], first, "a copy of the pushed array");

    open(["/d.vsh"]);
    assert.deepEqual(plain(seen.slice(2)), [["/d.vsh"]], "straight to a set listener");

    page.desktop.onOpenFiles(null);
    open(["/e.vsh"]);
    assert.equal(seen.length, 3, "waits again once cleared");
    const later = recorder();
    page.desktop.onOpenFiles(later.listener);
    assert.deepEqual(plain(later.seen), [["/e.vsh"]]);
    page.desktop.onOpenFiles(recorder().listener);
    assert.equal(later.seen.length, 1, "a delivered batch is gone");
    assert.equal(page.calls.length, 0);
});

test("a listener that throws during delivery loses its batch and the later ones wait", () => {
    const page = load_bridge();
    const open = page.window.__vmDesktopOpen;
    open(["/a"]);
    open(["/b"]);
    open(["/c"]);
    const seen = [];
    const failing = (paths) => {
        seen.push(paths[0]);
        if (paths[0] === "/b") throw new Error("listener failed");
    };
    assert.throws(() => page.desktop.onOpenFiles(failing), /listener failed/);
    assert.deepEqual(seen, ["/a", "/b"]);

    // The failing listener stays set: a new push goes straight to it, and it throws to the pusher.
    assert.throws(() => open(["/b"]), /listener failed/);
    const next = recorder();
    page.desktop.onOpenFiles(next.listener);
    assert.deepEqual(plain(next.seen), [["/c"]]);
});

test("account and windows pushes reach the current listener only", async (t) => {
    const kinds = [
        ["account", "__vmDesktopAccount", { state: "signed_in", name: "Ann" }],
        ["windows", "__vmDesktopWindows", { id: "app-draw-1", type: "opened" }],
    ];
    for (const [group, global, value] of kinds) {
        await t.test(group, () => {
            const page = load_bridge({ flags: { suite: true } });
            const push = page.window[global];
            push({ dropped: true });
            const first = recorder();
            page.desktop[group].onChange(first.listener);
            push(value);
            assert.deepEqual(first.seen, [value]);
            const second = recorder();
            page.desktop[group].onChange(second.listener);
            push(value);
            assert.equal(first.seen.length, 1, "replaced");
            assert.equal(second.seen.length, 1);
            page.desktop[group].onChange("not a function");
            push(value);
            assert.equal(second.seen.length, 1, "cleared");
            assert.equal(page.calls.length, 0);
        });
    }
    await t.test("outside the suite the windows global exists and does nothing", () => {
        const page = load_bridge({ flags: { suite: false } });
        assert.equal(page.window.__vmDesktopWindows({ id: "x", type: "closed" }), undefined);
    });
});

test("a control request without a listener is answered as missing", () => {
    const page = load_bridge({ flags: { suite: true } });
    page.window.__vmDesktopControl(7, { jsonrpc: "2.0", id: 1, method: "ping" }, { id: "s1" });
    page.desktop.control.onRequest(() => {});
    page.desktop.control.onRequest(null);
    page.window.__vmDesktopControl(8, { id: 2 }, { id: "s1" });
    assert.deepEqual(page.calls.map((c) => [c.command, c.json]), [
        ["vm_control_reply", { id: 7, answer: null, missing: true }],
        ["vm_control_reply", { id: 8, answer: null, missing: true }],
    ]);
});

test("the control listener replies exactly once", async (t) => {
    const internal_error = (id) => ({
        jsonrpc: "2.0",
        id,
        error: { code: -32603, message: "Internal error" },
    });
    // [name, listener, message, answers sent]
    const cases = [
        ["replies at once", (m, s, reply) => reply({ jsonrpc: "2.0", id: m.id, result: { session: s.id } }),
            { id: 4 }, [{ jsonrpc: "2.0", id: 4, result: { session: "s1" } }]],
        ["replies twice", (m, s, reply) => { reply({ first: true }); reply({ second: true }); }, { id: 4 },
            [{ first: true }]],
        ["replies without an argument", (m, s, reply) => reply(), { id: 4 }, [null]],
        ["replies with a falsy answer", (m, s, reply) => reply(0), { id: 4 }, [0]],
        ["throws after replying", (m, s, reply) => { reply("done"); throw new Error("late"); }, { id: 4 },
            ["done"]],
        ["throws before replying", () => { throw new Error("broken"); }, { id: 4 }, [internal_error(4)]],
        ["throws, message id is a text", () => { throw 1; }, { id: "a" }, [internal_error("a")]],
        ["throws, message id is null", () => { throw 1; }, { id: null }, [internal_error(null)]],
        ["throws, message without id", () => { throw 1; }, { method: "notify" }, [internal_error(null)]],
        ["throws, no message", () => { throw 1; }, null, [internal_error(null)]],
        ["never replies", () => {}, { id: 4 }, []],
    ];
    for (const [name, listener, message, answers] of cases) {
        await t.test(name, () => {
            const page = load_bridge({ flags: { suite: true } });
            page.desktop.control.onRequest(listener);
            assert.equal(page.window.__vmDesktopControl(11, message, { id: "s1" }), undefined);
            assert.deepEqual(page.calls.map((c) => c.command), answers.map(() => "vm_control_reply"));
            assert.deepEqual(page.calls.map((c) => c.json), answers.map((answer) => ({ id: 11, answer })));
        });
    }
});

test("the control listener gets the message, the session and a reply it may call later", async () => {
    const page = load_bridge({ flags: { suite: true } });
    const message = { jsonrpc: "2.0", id: 5, method: "tools/list" };
    const session = { id: "s9" };
    let later;
    page.desktop.control.onRequest((m, s, reply) => {
        assert.equal(m, message);
        assert.equal(s, session);
        later = reply;
    });
    page.window.__vmDesktopControl(12, message, session);
    assert.equal(page.calls.length, 0);
    await Promise.resolve();
    later({ jsonrpc: "2.0", id: 5, result: {} });
    later("again");
    assert.deepEqual(page.calls.map((c) => c.json), [
        { id: 12, answer: { jsonrpc: "2.0", id: 5, result: {} } },
    ]);
});

test("the fullscreen notice follows the document", () => {
    const page = load_bridge();
    page.fullscreen({ tagName: "CANVAS" });
    page.fullscreen(null);
    assert.deepEqual(page.calls.map((c) => [c.command, c.json]), [
        ["vm_set_fullscreen", { on: true }],
        ["vm_set_fullscreen", { on: false }],
    ]);
});

test("failures of the script's own invokes are ignored", async (t) => {
    const answers = [
        ["a rejection", () => Promise.reject("not_allowed: only the hub")],
        ["a throw", () => { throw new Error("gone"); }],
    ];
    for (const [name, answer] of answers) {
        await t.test(name, async () => {
            const page = load_bridge({ flags: { suite: true }, answer });
            page.fullscreen({});
            page.window.__vmDesktopControl(1, { id: 1 }, { id: "s" });
            page.desktop.control.onRequest((m, s, reply) => reply("x"));
            page.window.__vmDesktopControl(2, { id: 2 }, { id: "s" });
            // An unhandled rejection would fail this test file.
            await new Promise((resolve) => setImmediate(resolve));
            assert.equal(page.calls.length, 3);
        });
    }
    await t.test("an invoke function that throws before it returns", () => {
        const invoke = () => {
            throw new Error("no");
        };
        const page = load_bridge({ flags: { suite: true }, ipc: { invoke } });
        page.fullscreen({});
        page.window.__vmDesktopControl(1, { id: 1 }, { id: "s" });
    });
});
