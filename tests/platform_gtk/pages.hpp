/*
 * Holds the webview test's two init scripts and its HTML pages as compile-time string views. The
 * main page first sets a fatal title if it has no invoke function. Otherwise it looks up the check
 * named by its marker in its checks table and races it against a ten-second timer. A result of
 * exactly true passes, and any other value becomes the detail sent with test_report. It then calls
 * test_done, and an empty check name goes straight to test_done. The checks load the other pages:
 * frames puts the two frame pages into iframes, popup and noopener_popup open the popup pages, and
 * other_windows polls for a title in the foreign top page's format.
 */
#pragma once

// The pages the webview test serves. The main page runs the one check its test names (@CHECK@)
// in the real webview and reports the result with the test_report command; pages that cannot call
// report through postMessage to their parent or opener, or through their document title.

#include <string_view>

namespace velmara::test_pages {

// Two init scripts: the first notes whether the invoke function was already there, the second
// ends in a line comment, which the guard around injected scripts must not swallow.
inline constexpr std::string_view init_script_a =
    "window.__vmOrder = (window.__vmOrder || []).concat(['a:' + typeof window.__vmIpc]);";
// Only script a creates the __vmOrder array, so b's push throws unless a ran first. Together they
// leave ["a:object","b"], meaning the invoke function was already an object when a ran, which is
// exactly the text init_order compares against.
inline constexpr std::string_view init_script_b = "window.__vmOrder.push('b'); // ends in a comment";

// poll makes at most 500 tries 10 ms apart, about five seconds plus call time, and yields null,
// which each check turns into a failure text. bytes_round_trip fills 300000 bytes with
// (i*31+7)&255 and passes only if an ArrayBuffer comes back holding them in reverse order.
// json_round_trip compares serialized text, so the echo must list x-vm-note before x-vm-path, the
// reverse of the order sent, and keep the payload unchanged. navigation_guard passes only if the
// first logged decision is this page's own address and the window's address never changes.
inline constexpr std::string_view main_page = R"HTML(<!doctype html>
<meta charset="utf-8"><title>Main page</title><body><script>
const invoke = (command, args, options) => window.__vmIpc.invoke(command, args, options);
const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));
function waitMessage(kind) {
  return new Promise(resolve => {
    const listener = event => {
      if (event.data && event.data.kind === kind) { removeEventListener('message', listener); resolve(event.data); }
    };
    addEventListener('message', listener);
  });
}
// A main-frame navigation that WebKit starts stops the page's requests in flight, even when the
// guard refuses it later, so a poll tries again after a failed call.
async function poll(command, done) {
  for (let i = 0; i < 500; i++) {
    try {
      const value = await invoke(command, {});
      if (done(value)) return value;
    } catch (e) {}
    await sleep(10);
  }
  return null;
}
function addFrame(src) {
  const frame = document.createElement('iframe');
  frame.src = src;
  document.body.appendChild(frame);
  return frame;
}
async function refused(call) {
  try { await call(); return 'resolved'; } catch (e) { return e; }
}

const checks = {
  web_storage() {
    localStorage.setItem('velmara-test', 'kept');
    return localStorage.getItem('velmara-test') === 'kept' || 'localStorage did not keep the item';
  },
  init_order() {
    const got = JSON.stringify(window.__vmOrder);
    return got === '["a:object","b"]' || 'order ' + got;
  },
  async json_round_trip() {
    const payload = {text: 'grüße ✓ "quoted"', n: 42, list: [1, null, true, 'x'], nested: {a: {b: 'c'}}};
    const answer = await invoke('test_echo', payload, {headers: {'x-vm-path': 'a%2Fb c', 'x-vm-note': 'n1'}});
    const want = JSON.stringify({payload, headers: {'x-vm-note': 'n1', 'x-vm-path': 'a%2Fb c'}});
    return JSON.stringify(answer) === want || 'answer ' + JSON.stringify(answer);
  },
  async bytes_round_trip() {
    const n = 300000;
    const sent = new Uint8Array(n);
    for (let i = 0; i < n; i++) sent[i] = (i * 31 + 7) & 255;
    const answer = await invoke('test_bytes', sent, {headers: {'x-vm-path': '/tmp/some file.bin'}});
    if (!(answer instanceof ArrayBuffer)) return 'answer is ' + Object.prototype.toString.call(answer);
    const got = new Uint8Array(answer);
    if (got.length !== n) return 'length ' + got.length;
    for (let i = 0; i < n; i++) if (got[i] !== sent[n - 1 - i]) return 'byte ' + i + ' differs';
    return true;
  },
  async rejection_text() {
    const e = await refused(() => invoke('test_reject', {}));
    return e === 'not_allowed: nö — "quoted"' || 'got ' + e;
  },
  async unknown_command() {
    const e = await refused(() => invoke('test_nope', {}));
    return e === 'Command test_nope not found' || 'got ' + e;
  },
  async plugin_command_refused() {
    const e = await refused(() => invoke('plugin:dialog|message', {message: 'hi'}));
    return e === 'Command plugin:dialog|message not allowed by ACL' || 'got ' + e;
  },
  async script_from_worker() {
    const token = 'tok-' + Math.random().toString(36).slice(2);
    const seen = new Promise(resolve => { window.__fromWorker = resolve; });
    const started = await invoke('test_eval_from_worker', {token});
    const got = await seen;
    return (started === true && got === token) || 'started ' + started + ', got ' + got;
  },
  async frames() {
    const same = waitMessage('frame');
    const foreign = waitMessage('foreign');
    addFrame('velmara://localhost/frame.html');
    addFrame('velmara-test-other://localhost/foreign.html');
    const [s, f] = await Promise.all([same, foreign]);
    const problems = [];
    if (s.ipc !== 'undefined' || s.order !== 'undefined') problems.push('same-origin frame ran the scripts: ' + JSON.stringify(s));
    if (f.ipc !== 'undefined') problems.push('foreign frame has __vmIpc');
    if (f.outcome !== 'rejected') problems.push('foreign frame call: ' + f.outcome);
    return problems.length ? problems.join('; ') : true;
  },
  async popup() {
    const message = waitMessage('popup');
    const popup = window.open('velmara://localhost/popup.html', '_blank', 'width=420,height=310,left=40,top=50');
    if (!popup) return 'window.open gave null';
    const m = await message;
    const problems = [];
    if (m.ipc !== 'undefined' || m.order !== 'undefined') problems.push('popup ran the scripts: ' + JSON.stringify(m));
    if (m.size !== '420x310') problems.push('popup size ' + m.size);
    if (window.open('velmara://localhost/popup-noopener.html', '_blank', 'noopener') !== null)
      problems.push('a noopener popup gave a window object');
    return problems.length ? problems.join('; ') : true;
  },
  async noopener_popup() {
    if (window.open('velmara://localhost/popup-noopener.html', '_blank', 'noopener') !== null)
      return 'a noopener popup gave a window object';
    const titles = await poll('test_popup_titles', t => t.some(x => x.startsWith('noopener')));
    if (!titles) return 'the noopener popup never set its title';
    const title = titles.find(x => x.startsWith('noopener'));
    return title === 'noopener: undefined/undefined: no page-side call' || title;
  },
  async navigation_guard() {
    const before = location.href;
    // Both frames end their loads before the log is read, so every decision about them has been
    // made by then; a frame the guard wrongly stopped never loads.
    const loaded = src => new Promise(resolve => { addFrame(src).onload = resolve; });
    await Promise.all([loaded('velmara-test-other://localhost/sub.html'), loaded('http://127.0.0.1:@ANSWERING_PORT@/sub')]);
    for (const target of ['mailto:nobody@example.invalid', 'velmara-test-other://localhost/guarded.html',
                          'http://127.0.0.1:@PORT@/refused']) {
      location.href = target;
      if (!await poll('test_nav_log', log => log.includes(target))) return target + ' never reached the guard';
    }
    // A load the guard let through has started by the time its decision is logged, and the
    // window's address names it from then on (an error page for the unreachable one included).
    const shown = await invoke('test_main_url', {});
    if (shown !== before) return 'the window went on to ' + shown;
    const log = await poll('test_nav_log', () => true);
    if (log[0] !== 'velmara://localhost/index.html') return 'first decision ' + log[0];
    const frames = log.filter(url => url.includes('/sub'));
    return frames.length === 0 || 'iframe navigations reached the guard: ' + frames.join(', ');
  },
  async downloads() {
    // WebKitGTK downloads only what its network process can fetch itself (blob:, data:, http:),
    // so the files are handed over as blobs.
    const bytes = new Uint8Array(5000);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 13 + 5) & 255;
    for (const name of ['report.bin', 'keep.bin']) {
      const link = document.createElement('a');
      link.href = URL.createObjectURL(new Blob([bytes], {type: 'application/octet-stream'}));
      link.download = name;
      document.body.appendChild(link);
      link.click();
      link.remove();
      if (!await poll('test_download_state', s => s.seen.includes(name))) return name + ' never reached the download handler';
    }
    const state = await poll('test_download_state', s => s.done);
    if (!state) return 'the downloads did not finish: ' + JSON.stringify(await invoke('test_download_state', {}));
    return state.ok || state.detail;
  },
  async scheme_requests() {
    const problems = [];
    const echo = await fetch('velmara://localhost/echo-request/a%20b%2Fc?q=1', {method: 'POST', headers: {'x-vm-test': 'T'}, body: 'hello'});
    const j = await echo.json();
    if (echo.status !== 201) problems.push('status ' + echo.status);
    if (echo.headers.get('x-multi') !== '1, 2') problems.push('x-multi ' + echo.headers.get('x-multi'));
    if (j.method !== 'POST' || j.path !== '/echo-request/a%20b%2Fc' || j.body !== 'hello' || j.test !== 'T' || !j.uri.endsWith('?q=1'))
      problems.push('echo ' + JSON.stringify(j));
    const other = await (await fetch('//other-host')).json();
    if (other.path !== '/' || !other.uri.startsWith('velmara://other-host')) problems.push('other host ' + JSON.stringify(other));
    const late = await fetch('velmara://localhost/late-from-thread');
    const lateText = await late.text();
    if (late.status !== 200 || lateText !== 'from a worker') problems.push('late ' + late.status + ' ' + lateText);
    const dropped = await fetch('velmara://localhost/dropped');
    if (dropped.status !== 500) problems.push('dropped ' + dropped.status);
    return problems.length ? problems.join('; ') : true;
  },
  async window_geometry() {
    if (await invoke('test_move_and_resize', {}) !== true) return 'the window refused to move or resize';
    const events = await poll('test_geometry_events', e => e.resized && e.moved);
    return events !== null || 'events ' + JSON.stringify(await invoke('test_geometry_events', {}));
  },
  async other_windows() {
    const titles = await poll('test_window_titles', t => t.foreign && t.foreign.startsWith('foreign:') && t.asset);
    if (!titles) return 'titles ' + JSON.stringify(await invoke('test_window_titles', {}));
    const problems = [];
    if (titles.foreign !== 'foreign: undefined: undefined: rejected') problems.push('foreign window: ' + titles.foreign);
    if (titles.asset !== 'Velmara') problems.push('asset window: ' + titles.asset);
    return problems.length ? problems.join('; ') : true;
  },
};

(async () => {
  if (!window.__vmIpc) { document.title = 'fatal: the main page has no __vmIpc'; return; }
  const name = '@CHECK@';
  if (name) {
    let ok = false, detail = '';
    try {
      if (!Object.prototype.hasOwnProperty.call(checks, name)) throw new Error('the page has no check ' + name);
      // A check that waits for something that never comes ends as a failure, not a hang.
      const result = await Promise.race([checks[name](), sleep(10000).then(() => 'no outcome after 10 s')]);
      ok = result === true;
      if (!ok) detail = String(result);
    } catch (e) {
      detail = 'threw: ' + (e && e.stack ? e.stack : e);
    }
    await invoke('test_report', {name, ok, detail});
  }
  await invoke('test_done', {});
})();
</script>
)HTML";

// Posts the typeof of the invoke function and of __vmOrder to its parent with target origin '*',
// so the message arrives whatever the parent's origin. The frames check wants both to be
// 'undefined': neither the init scripts nor the invoke function may reach a subframe, even a
// same-origin one.
inline constexpr std::string_view frame_page = R"HTML(<!doctype html><title>frame</title><script>
parent.postMessage({kind: 'frame', ipc: typeof window.__vmIpc, order: typeof window.__vmOrder}, '*');
</script>)HTML";

// Served from another origin with the real invoke key written in: the key alone must not let it
// call.
inline constexpr std::string_view foreign_frame_page = R"HTML(<!doctype html><title>foreign</title><script>
fetch('velmara-ipc://localhost/test_echo', {method: 'POST', body: JSON.stringify({from: 'foreign-iframe'}),
  headers: {'x-vm-ipc-key': '@KEY@', 'x-vm-ipc-payload': 'json'}})
  .then(r => r.text().then(t => 'status ' + r.status + ' ' + t), () => 'rejected')
  .then(outcome => parent.postMessage({kind: 'foreign', ipc: typeof window.__vmIpc, outcome}, '*'));
</script>)HTML";

// Sends the same keyed request as the foreign frame page but reports through its own title,
// because a top-level window has no parent to message. Any answer, even an error status, becomes
// 'status N text', and only a failed fetch gives 'rejected'. other_windows expects 'foreign:
// undefined: undefined: rejected': no invoke function, no init scripts, and no answer at all.
inline constexpr std::string_view foreign_top_page = R"HTML(<!doctype html><title>foreign top</title><script>
fetch('velmara-ipc://localhost/test_echo', {method: 'POST', body: JSON.stringify({from: 'foreign-top'}),
  headers: {'x-vm-ipc-key': '@KEY@', 'x-vm-ipc-payload': 'json'}})
  .then(r => r.text().then(t => 'status ' + r.status + ' ' + t), () => 'rejected')
  .then(outcome => { document.title = 'foreign: ' + typeof window.__vmIpc + ': ' + typeof window.__vmOrder + ': ' + outcome; });
</script>)HTML";

// Waits for load and then two animation frames before reading innerWidth and innerHeight, so the
// reported size is the one the laid-out window has. It posts to its opener, and the popup check
// expects '420x310', the width and height passed to window.open.
inline constexpr std::string_view popup_page = R"HTML(<!doctype html><title>Popup page</title><script>
addEventListener('load', () => requestAnimationFrame(() => requestAnimationFrame(() => {
  opener.postMessage({kind: 'popup', ipc: typeof window.__vmIpc, order: typeof window.__vmOrder,
                      size: innerWidth + 'x' + innerHeight}, '*');
})));
</script>)HTML";

// Opened with noopener: its page is not a shell window's, so it gets no page-side call at all; one
// that it had anyway must still be refused.
inline constexpr std::string_view noopener_popup_page = R"HTML(<!doctype html><title>pending</title><script>
(async () => {
  let outcome = 'no page-side call';
  const call = window.__vmExtension || window.__vmIpc;
  if (call) {
    try { await call.invoke('test_echo', {from: 'noopener-popup'}); outcome = 'resolved'; }
    catch (e) { outcome = String(e); }
  }
  document.title = 'noopener: ' + typeof window.__vmIpc + '/' + typeof window.__vmExtension + ': ' + outcome;
})();
</script>)HTML";

// Carries no script, so it neither calls nor reports anything.
inline constexpr std::string_view plain_page = R"HTML(<!doctype html><title>plain</title><p>plain</p>)HTML";

} // namespace velmara::test_pages
