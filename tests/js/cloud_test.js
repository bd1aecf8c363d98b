"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { load_bridge, plain } = require("./harness.js");

const encoder = new TextEncoder();

// The shell's packed answer: status (u16 BE), header JSON length (u32 BE), header JSON, body.
function pack(status, header_json, body) {
    const headers = encoder.encode(header_json);
    const bytes = typeof body === "string" ? encoder.encode(body) : Uint8Array.from(body);
    const packed = new Uint8Array(6 + headers.length + bytes.length);
    const view = new DataView(packed.buffer);
    view.setUint16(0, status);
    view.setUint32(2, headers.length);
    packed.set(headers, 6);
    packed.set(bytes, 6 + headers.length);
    return packed;
}

test("cloud.request packs the method, path, content type and body", async (t) => {
    // [request, as page code; method, path, content type, body bytes]
    const cases = [
        ["undefined", "GET", "", "application/octet-stream", []],
        ["({ method: '', path: 0, body: null })", "GET", "", "application/octet-stream", []],
        ["({ method: 'post', path: '/api/v1/sync/a.json', body: 'é' })", "POST", "/api/v1/sync/a.json",
            "text/plain; charset=utf-8", [0xc3, 0xa9]],
        ["({ method: 'post', body: 'a,b', contentType: 'text/csv' })", "POST", "", "text/csv",
            [0x61, 0x2c, 0x62]],
        ["({ path: '/api/v1/sync/plan 1?x=%2F', body: null, contentType: 'image/png' })", "GET",
            "/api/v1/sync/plan 1?x=%2F", "image/png", []],
        ["({ method: 'put', body: new Uint16Array([0x0102]) })", "PUT", "", "application/octet-stream",
            [2, 1]],
        ["({ method: 'post', body: new Uint8Array([7, 8]).buffer, contentType: 'image/png' })", "POST", "",
            "image/png", [7, 8]],
        ["({ method: 'post', body: new DataView(new Uint8Array([1, 2, 3]).buffer, 1) })", "POST", "",
            "application/octet-stream", [2, 3]],
        ["({ method: 'post', body: { name: 'ä' }, contentType: 'text/plain' })", "POST", "",
            "application/json", [...encoder.encode('{"name":"ä"}')]],
        ["({ method: 'post', body: [1, 2] })", "POST", "", "application/json", [...encoder.encode("[1,2]")]],
        ["({ method: 'post', body: 0 })", "POST", "", "application/json", [0x30]],
    ];
    for (const [request, method, path, type, body] of cases) {
        await t.test(request, async () => {
            const page = load_bridge({ answer: () => pack(200, "{}", "").buffer });
            await page.desktop.cloud.request(page.run(request));
            assert.equal(page.calls.length, 1);
            const call = page.calls[0];
            assert.equal(call.command, "vm_cloud_request");
            const headers = { "x-vm-method": method, "x-vm-path": path, "x-vm-content-type": type };
            assert.deepEqual(call.headers, headers);
            assert.deepEqual(call.bytes, body);
        });
    }
});

test("cloud.request leaves out a header value the shell would not count", async (t) => {
    // [request, as page code; the headers that reach the shell]
    const cases = [
        ["({ path: '/api/v1/sync/\u2713' })", { "x-vm-method": "GET", "x-vm-content-type": "application/octet-stream" }],
        ["({ path: '/api/v1/sync/a\\nb' })", { "x-vm-method": "GET", "x-vm-content-type": "application/octet-stream" }],
        ["({ path: '/api/v1/sync/caf\u00e9' })", { "x-vm-method": "GET", "x-vm-content-type": "application/octet-stream" }],
        ["({ path: '/api/v1/me\\n' })", { "x-vm-method": "GET", "x-vm-content-type": "application/octet-stream" }],
        ["({ method: 'post', path: '/api/v1/sync/a', body: 'x', contentType: 'text/plain; name=\u00fc' })",
            { "x-vm-method": "POST", "x-vm-path": "/api/v1/sync/a" }],
        ["({ method: 'post', path: '/api/v1/sync/a', contentType: 'a\\r\\nx-evil: 1' })",
            { "x-vm-method": "POST", "x-vm-path": "/api/v1/sync/a" }],
        ["({ method: 'p\u00f6st', path: '/api/v1/sync/a' })",
            { "x-vm-path": "/api/v1/sync/a", "x-vm-content-type": "application/octet-stream" }],
        ["({ path: '/api/v1/sync/a\\tb', contentType: '' })",
            { "x-vm-method": "GET", "x-vm-path": "/api/v1/sync/a\tb", "x-vm-content-type": "application/octet-stream" }],
    ];
    for (const [request, headers] of cases) {
        await t.test(request, async () => {
            const page = load_bridge({ answer: () => Promise.reject("missing path") });
            const error = await page.desktop.cloud.request(page.run(request)).then(() => null, (e) => e);
            assert.equal(page.calls.length, 1, "the request reached the shell");
            assert.deepEqual(page.calls[0].headers, headers);
            assert.equal(error.message, "missing path");
            assert.equal(error.code, "error");
        });
    }
});

test("cloud.request unpacks the status, headers and body", async (t) => {
    const long_value = "x".repeat(70000);
    const long_headers = JSON.stringify({ "x-velmara-version": long_value });
    const two_headers = '{"content-type":"application/json","retry-after":"30"}';
    // A page-side byte view that starts three bytes into its buffer.
    const at_offset = (page, packed) => {
        const bytes = page.run(`new Uint8Array(${3 + packed.length})`);
        bytes.set(packed, 3);
        return bytes.subarray(3);
    };
    // [name, answer the shell sends, status, headers, body bytes]
    const cases = [
        ["two headers, JSON body", () => pack(404, two_headers, '{"ok":false}').buffer, 404,
            { "content-type": "application/json", "retry-after": "30" }, [...encoder.encode('{"ok":false}')]],
        ["no headers, empty body", () => pack(204, "{}", "").buffer, 204, {}, []],
        ["header JSON longer than 16 bits", () => pack(200, long_headers, [1, 2]).buffer, 200,
            { "x-velmara-version": long_value }, [1, 2]],
        ["a byte view with an offset", (page) => at_offset(page, pack(503, '{"retry-after":"5"}', [5])), 503,
            { "retry-after": "5" }, [5]],
    ];
    for (const [name, answer, status, headers, body] of cases) {
        await t.test(name, async () => {
            const page = load_bridge({ answer: () => answer(page) });
            const response = await page.desktop.cloud.request({ path: "/api/v1/me" });
            assert.deepEqual(Object.keys(response), ["status", "headers", "body", "json"]);
            assert.equal(response.status, status);
            assert.deepEqual(plain(response.headers), headers);
            assert.equal(response.body instanceof page.window.Uint8Array, true);
            assert.deepEqual(Array.from(response.body), body);
        });
    }
    assert.equal(two_headers.length, 54);
});

test("the answer body is a copy and json() parses it on every call", async () => {
    const packed = pack(200, '{"content-type":"application/json"}', '{"files":["a"]}');
    const page = load_bridge({ answer: () => packed.buffer });
    const response = await page.desktop.cloud.request({ path: "/api/v1/sync/list" });
    packed.fill(0);
    assert.notEqual(response.body.buffer, packed.buffer);
    assert.equal(response.body[0], 0x7b, "the body keeps its bytes when the answer changes");
    const first = response.json();
    const second = response.json();
    assert.deepEqual(plain(first), { files: ["a"] });
    assert.notEqual(first, second);
    response.body.set(encoder.encode('{"files":["b"]}'));
    assert.deepEqual(plain(response.json()), { files: ["b"] });
});

test("json() of a body that is not JSON throws, and cloud failures follow the error rule", async () => {
    const page = load_bridge({ answer: () => pack(500, "{}", "oops").buffer });
    const response = await page.desktop.cloud.request({});
    assert.equal(response.status, 500);
    assert.throws(() => response.json(), (e) => e.name === "SyntaxError");

    const refused = load_bridge({ answer: () => Promise.reject("not_allowed: only the sync API") });
    await assert.rejects(refused.desktop.cloud.request({ path: "/etc" }),
        (e) => e.code === "not_allowed" && e.message === "not_allowed: only the sync API");
});
