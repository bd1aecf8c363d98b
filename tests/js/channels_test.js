"use strict";

// Which page-side call a command takes: the web process extension's where the page has it, the
// scheme path's for the cloud proxy and for pages without it.

const test = require("node:test");
const assert = require("node:assert/strict");
const { load_bridge, plain } = require("./harness.js");

// A page whose extension records its calls next to the scheme path's.
function page_with_extension(extension_value) {
    const extension_calls = [];
    const page = load_bridge({
        answer: () => new Uint8Array([0, 200, 0, 0, 0, 2, 123, 125]).buffer,
        before: (p) => {
            p.window.__vmExtension =
                extension_value !== undefined
                    ? extension_value
                    : Object.freeze({
                          invoke(command, args, options) {
                              extension_calls.push({ command, args, headers: (options && options.headers) || {} });
                              return Promise.resolve(command === "vm_read_file" ? new Uint8Array([7]) : null);
                          },
                      });
        },
    });
    return { page, extension_calls };
}

test("the page's calls take the extension, the cloud proxy the scheme path", async () => {
    const { page, extension_calls } = page_with_extension();
    const read = await page.desktop.readFile("/a.vsh");
    assert.deepEqual(Array.from(read), [7]);
    await page.desktop.writeFile("/a b.vsh", new Uint16Array([1, 2]));
    await page.desktop.info();
    page.fullscreen({});
    await page.desktop.cloud.request({ path: "/v1/x" });
    assert.deepEqual(
        extension_calls.map((c) => c.command),
        ["vm_read_file", "vm_write_file", "vm_info", "vm_set_fullscreen"]
    );
    assert.deepEqual(plain(extension_calls[0].args), { path: "/a.vsh" });
    const written = extension_calls[1];
    assert.equal(written.args instanceof page.window.Uint8Array, true);
    assert.equal(written.args.byteLength, 4);
    assert.deepEqual(plain(written.headers), { "x-vm-path": "%2Fa%20b.vsh" });
    assert.deepEqual(
        page.calls.map((c) => c.command),
        ["vm_cloud_request"]
    );
});

test("a page without a usable extension takes the scheme path for everything", async (t) => {
    for (const [label, value] of [
        ["none", undefined],
        ["null", null],
        ["no invoke function", Object.freeze({ invoke: 5 })],
    ]) {
        await t.test(label, async () => {
            const page = load_bridge({
                answer: () => new ArrayBuffer(1),
                before: (p) => {
                    if (value !== undefined) p.window.__vmExtension = value;
                },
            });
            await page.desktop.readFile("/a.vsh");
            await page.desktop.info();
            assert.deepEqual(
                page.calls.map((c) => c.command),
                ["vm_read_file", "vm_info"]
            );
        });
    }
});

test("failures through the extension follow the error rule", async () => {
    const { page } = page_with_extension(
        Object.freeze({ invoke: () => Promise.reject("not_found: No such file or directory (os error 2)") })
    );
    await assert.rejects(page.desktop.readFile("/gone"), (e) => {
        assert.equal(e.code, "not_found");
        assert.equal(e.message, "not_found: No such file or directory (os error 2)");
        return true;
    });
});
