"use strict";

// The built-in sign-in page in a DOM, with the real bridge script in front of it and a fake invoke
// function behind the bridge, as the sign-in window runs them.

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { JSDOM } = require("jsdom");

const assets = path.join(__dirname, "..", "..", "assets");
const page_html = fs.readFileSync(path.join(assets, "account.html"), "utf8");
const bridge_js = fs.readFileSync(path.join(assets, "bridge.js"), "utf8");

const now_seconds = 1700000000;

function status_of(fields) {
    return Object.assign(
        { state: "signed_out", user: null, code: null, verificationUri: null, expiresAt: null, reason: null, message: null },
        fields,
    );
}

// Options:
//   answers   command name => value, or a function (call) => value; a thrown value rejects
//   flags     the shell flags (default: sign-in on); null leaves the global out
//   ipc       false: no invoke function, so the bridge defines nothing
function open_page(options = {}) {
    const calls = [];
    const timers = [];
    const clock = { now: now_seconds };
    const answers = Object.assign({ vm_account_status: status_of({ state: "signed_out" }) }, options.answers);
    const dom = new JSDOM(page_html, {
        runScripts: "dangerously",
        url: "velmara://localhost/.shell/account.html",
        beforeParse(window) {
            window.Date.now = () => clock.now * 1000;
            window.setInterval = (callback, period) => {
                const timer = { callback, period, cleared: false };
                timers.push(timer);
                return timers.length;
            };
            window.clearInterval = (id) => {
                if (timers[id - 1]) timers[id - 1].cleared = true;
            };
            const flags = "flags" in options ? options.flags : { account: true, suite: false };
            if (flags !== null) window.__vmShellFlags = Object.freeze(flags);
            if (options.ipc !== false) {
                window.__vmIpc = Object.freeze({
                    invoke(command, args) {
                        calls.push({ command, args });
                        const answer = answers[command];
                        try {
                            const value = typeof answer === "function" ? answer({ command, args }) : answer;
                            return Promise.resolve(value === undefined ? null : value);
                        } catch (reason) {
                            return Promise.reject(reason);
                        }
                    },
                });
            }
            window.eval(bridge_js);
        },
    });
    const window = dom.window;
    const document = window.document;
    const page = {
        clock,
        window,
        document,
        calls,
        timers,
        commands: () => calls.map((call) => call.command),
        visible_views: () =>
            [...document.querySelectorAll("[data-view]")].filter((v) => !v.hidden).map((v) => v.dataset.view),
        text: (selector) => document.querySelector(selector).textContent.replace(/\s+/g, " ").trim(),
        view_text: (view) => document.querySelector(`[data-view="${view}"]`).textContent.replace(/\s+/g, " ").trim(),
        push: (status) => window.__vmDesktopAccount(status),
        click: (view, act) => {
            const button = document.querySelector(`[data-view="${view}"] [data-act="${act}"]`);
            button.dispatchEvent(new window.MouseEvent("click", { bubbles: true }));
        },
        live_timers: () => timers.filter((t) => !t.cleared),
    };
    return page;
}

// Lets the page's promise callbacks run.
async function settle() {
    for (let i = 0; i < 5; ++i) await new Promise((resolve) => setImmediate(resolve));
}

test("the signed-out view offers a code and shows the note only with a message", async () => {
    const page = open_page();
    await settle();
    assert.equal(page.document.title, "Sign in to velmara.app");
    assert.equal(page.document.documentElement.lang, "en");
    assert.deepEqual(page.commands(), ["vm_account_status"]);
    assert.deepEqual(page.visible_views(), ["signed_out"]);
    assert.equal(page.text('[data-view="signed_out"] h1'), "Sign in to velmara.app");
    assert.equal(
        page.text('[data-view="signed_out"] p'),
        "Signing in lets this app open and save your cloud drawings. You get a short code here and approve it " +
            "on the website, in your own browser. Nothing secret is typed or copied.",
    );
    const note = page.document.querySelector("[data-reason]");
    assert.equal(note.hidden, true);
    assert.equal(page.text('[data-act="sign-in"]'), "Get a code");
    assert.equal(page.text('[data-view="signed_out"] [data-act="close"]'), "Not now");
    assert.equal(page.document.activeElement, page.document.querySelector('[data-act="sign-in"]'));

    page.push(status_of({ state: "signed_out", reason: "denied", message: "The sign-in was turned down on the website." }));
    assert.equal(note.hidden, false);
    assert.equal(note.textContent, "The sign-in was turned down on the website.");
    page.push(status_of({ state: "signed_out" }));
    assert.equal(note.hidden, true);
    assert.equal(note.textContent, "");
});

test("the waiting view shows the code, the texts and the countdown", async () => {
    const cases = [
        { left: 61, text: "The code works for 2 more minutes." },
        { left: 60, text: "The code works for 1 more minute." },
        { left: 30, text: "The code works for 1 more minute." },
        { left: 0, text: "The code has run out." },
        { left: -20, text: "The code has run out." },
        { left: 599, text: "The code works for 10 more minutes." },
    ];
    for (const c of cases) {
        const waiting = status_of({ state: "waiting", code: "WDJB-MJHT", expiresAt: now_seconds + c.left });
        const page = open_page({ answers: { vm_account_status: waiting } });
        await settle();
        assert.deepEqual(page.visible_views(), ["waiting"]);
        assert.equal(page.text("[data-code]"), "WDJB-MJHT");
        assert.equal(page.text("[data-left]"), c.text, `${c.left} seconds left`);
        assert.equal(
            page.text('[data-view="waiting"] p.small'),
            "Only approve a code shown here, in your own app. " + c.text,
        );
    }

    const page = open_page({
        answers: { vm_account_status: status_of({ state: "waiting", code: "AB", expiresAt: now_seconds + 61 }) },
    });
    await settle();
    assert.equal(page.text('[data-view="waiting"] h1'), "Approve this code on the website");
    assert.equal(
        page.text('[data-view="waiting"] p'),
        "Your browser has opened velmara.app/device. Check that it shows this code, then approve it.",
    );
    assert.equal(page.document.querySelector("[data-code]").getAttribute("aria-live"), "polite");
    assert.equal(page.text('[data-act="open"]'), "Open velmara.app/device");
    assert.equal(page.text('[data-act="cancel"]'), "Cancel");
    assert.equal(page.document.activeElement, page.document.querySelector('[data-act="open"]'));

    // The countdown runs every 15 seconds and stays on the view when it reaches zero.
    assert.equal(page.live_timers().length, 1);
    assert.equal(page.live_timers()[0].period, 15000);
    page.clock.now += 2;
    page.live_timers()[0].callback();
    assert.equal(page.text("[data-left]"), "The code works for 1 more minute.");
    page.clock.now += 100;
    page.live_timers()[0].callback();
    assert.equal(page.text("[data-left]"), "The code has run out.");
    assert.deepEqual(page.visible_views(), ["waiting"]);

    // Every render stops the old countdown; a waiting status without a deadline starts none.
    page.push(status_of({ state: "waiting", code: null }));
    assert.equal(page.live_timers().length, 0);
    assert.equal(page.text("[data-code]"), "");
    assert.equal(page.text("[data-left]"), "");
    page.push(status_of({ state: "waiting", code: "CD", expiresAt: now_seconds + 600 }));
    assert.equal(page.live_timers().length, 1);
    page.push(status_of({ state: "signed_in" }));
    assert.equal(page.live_timers().length, 0);
});

test("the signed-in view names the person", async () => {
    const cases = [
        { user: { email: "ada@example.org", name: "Ada Lovelace" }, who: "Ada Lovelace (ada@example.org)" },
        { user: { email: "ada@example.org", name: null }, who: "ada@example.org" },
        { user: { email: null, name: "Ada" }, who: "Ada" },
        { user: { email: null, name: null }, who: "Signed in." },
        { user: null, who: "Signed in." },
    ];
    for (const c of cases) {
        const page = open_page({ answers: { vm_account_status: status_of({ state: "signed_in", user: c.user }) } });
        await settle();
        assert.deepEqual(page.visible_views(), ["signed_in"]);
        assert.equal(page.text("[data-who]"), c.who);
    }
    const page = open_page({ answers: { vm_account_status: status_of({ state: "signed_in" }) } });
    await settle();
    assert.equal(page.text('[data-view="signed_in"] h1'), "Signed in");
    assert.equal(
        page.text('[data-view="signed_in"] p.small'),
        "This computer stays signed in until you sign out here, or remove it on velmara.app under Account, Security.",
    );
    assert.equal(page.text('[data-act="sign-out"]'), "Sign out");
    assert.equal(page.text('[data-view="signed_in"] [data-act="close"]'), "Done");
    assert.equal(page.document.activeElement, page.document.querySelector('[data-view="signed_in"] [data-act="close"]'));
});

test("a state with no view of its own shows nothing", async () => {
    for (const state of ["unknown", "off", undefined]) {
        const page = open_page({ answers: { vm_account_status: status_of({ state }) } });
        await settle();
        assert.deepEqual(page.visible_views(), [], String(state));
    }
    const page = open_page({ answers: { vm_account_status: null } });
    await settle();
    assert.deepEqual(page.visible_views(), []);
});

test("each button invokes its command and renders what comes back", async () => {
    const waiting = status_of({ state: "waiting", code: "AB-12", expiresAt: now_seconds + 600 });
    const signed_in = status_of({ state: "signed_in", user: { email: "a@b.c", name: null } });
    const page = open_page({
        answers: {
            vm_account_sign_in: waiting,
            vm_account_cancel: status_of({ state: "signed_out" }),
            vm_account_sign_out: status_of({ state: "signed_out" }),
        },
    });
    await settle();

    page.click("signed_out", "sign-in");
    await settle();
    assert.deepEqual(page.visible_views(), ["waiting"]);
    assert.equal(page.text("[data-code]"), "AB-12");

    page.click("waiting", "open");
    await settle();
    assert.deepEqual(page.visible_views(), ["waiting"], "opening the page changes nothing here");
    page.click("waiting", "cancel");
    await settle();
    assert.deepEqual(page.visible_views(), ["signed_out"]);
    page.click("signed_out", "close");

    page.push(signed_in);
    page.click("signed_in", "sign-out");
    await settle();
    assert.deepEqual(page.visible_views(), ["signed_out"]);
    page.push(signed_in);
    page.click("signed_in", "close");
    await settle();

    assert.deepEqual(page.commands(), [
        "vm_account_status",
        "vm_account_sign_in",
        "vm_account_open_device",
        "vm_account_cancel",
        "vm_close_window",
        "vm_account_sign_out",
        "vm_close_window",
    ]);
});

test("a failed action shows its message without the error code", async () => {
    const cases = [
        { reason: "off: this build has no sign-in", note: "this build has no sign-in" },
        {
            reason: "The website did not give a code. Try again in a minute.",
            note: "The website did not give a code. Try again in a minute.",
        },
        { reason: "network: Failed to connect to velmara.app port 443", note: "Failed to connect to velmara.app port 443" },
        { reason: "Not_a_code: kept", note: "Not_a_code: kept" },
    ];
    for (const c of cases) {
        const page = open_page({
            answers: {
                vm_account_sign_in: () => {
                    throw c.reason;
                },
            },
        });
        await settle();
        page.click("signed_out", "sign-in");
        await settle();
        assert.deepEqual(page.visible_views(), ["signed_out"]);
        const note = page.document.querySelector("[data-reason]");
        assert.equal(note.hidden, false);
        assert.equal(note.textContent, c.note);
    }

    const page = open_page({
        answers: {
            vm_account_status: status_of({ state: "waiting", code: "AB" }),
            vm_account_open_device: () => {
                throw "no code is waiting";
            },
        },
    });
    await settle();
    page.click("waiting", "open");
    await settle();
    assert.deepEqual(page.visible_views(), ["signed_out"]);
    assert.equal(page.text("[data-reason]"), "no code is waiting");
});

test("Escape closes the window from anywhere in the page", async () => {
    const page = open_page({ answers: { vm_account_status: status_of({ state: "waiting", code: "AB" }) } });
    await settle();
    const code = page.document.querySelector("[data-code]");
    code.dispatchEvent(new page.window.KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    page.document.body.dispatchEvent(new page.window.KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    await settle();
    assert.deepEqual(page.commands(), ["vm_account_status", "vm_close_window"]);
});

test("pushes from the shell re-render the page", async () => {
    const page = open_page();
    await settle();
    page.push(status_of({ state: "waiting", code: "PUSHED", expiresAt: now_seconds + 30 }));
    assert.deepEqual(page.visible_views(), ["waiting"]);
    assert.equal(page.text("[data-code]"), "PUSHED");
    page.push(status_of({ state: "signed_out", reason: "expired", message: "The code ran out before it was approved. Ask for a new one." }));
    assert.deepEqual(page.visible_views(), ["signed_out"]);
    assert.equal(page.text("[data-reason]"), "The code ran out before it was approved. Ask for a new one.");
});

test("without the bridge's account member the page says where it works", async () => {
    for (const options of [{ ipc: false }, { flags: { account: false, suite: false } }]) {
        const page = open_page(options);
        await settle();
        assert.equal(page.document.body.textContent, "This window works only inside the Velmara desktop app.");
        assert.equal(page.document.querySelectorAll("[data-view]").length, 0);
        assert.deepEqual(page.commands(), []);
        page.document.dispatchEvent(new page.window.KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
        assert.deepEqual(page.commands(), [], "nothing else runs");
    }
});

test("the colours follow the system's light or dark preference", () => {
    const style = page_html.slice(page_html.indexOf("<style>"), page_html.indexOf("</style>"));
    const dark_at = style.indexOf("@media (prefers-color-scheme: dark)");
    assert.ok(dark_at > 0);
    const light = style.slice(0, dark_at);
    const dark = style.slice(dark_at);
    const palette = {
        "--sheet": ["#fbfaf7", "#15181d"],
        "--ink": ["#1d1f24", "#e8e6e1"],
        "--ink-secondary": ["#5a5f6a", "#a3a7b0"],
        "--line": ["#c9c6bd", "#3a3f48"],
        "--action": ["#b3122e", "#ff6b81"],
        "--on-action": ["#fff", "#15181d"],
    };
    for (const [name, [light_value, dark_value]] of Object.entries(palette)) {
        assert.match(light, new RegExp(`${name}: ${light_value};`), name);
        assert.match(dark, new RegExp(`${name}: ${dark_value};`), name);
    }
});
