(function () {
  if (window.top !== window || window.__vmIpc) return;
  var key = "@KEY@";
  var send = window.fetch.bind(window);
  var base = "velmara-ipc://localhost/";
  function isBytes(v) { return v instanceof ArrayBuffer || ArrayBuffer.isView(v); }
  function invoke(command, args, options) {
    var headers = {};
    var given = options && options.headers;
    if (given) for (var name in given) if (Object.prototype.hasOwnProperty.call(given, name)) headers[name] = String(given[name]);
    var body, kind;
    if (isBytes(args)) { body = args; kind = "bytes"; }
    else { body = JSON.stringify(args === undefined ? {} : args); kind = "json"; }
    headers["x-vm-ipc-key"] = key;
    headers["x-vm-ipc-payload"] = kind;
    var request;
    try {
      request = send(base + encodeURIComponent(String(command)), { method: "POST", body: body, headers: headers, cache: "no-store" });
    } catch (e) {
      return Promise.reject(e);
    }
    return request.then(function (response) {
      var type = response.headers.get("content-type") || "";
      if (response.status !== 200) return response.text().then(function (text) { throw text; });
      if (type.indexOf("application/octet-stream") === 0) return response.arrayBuffer();
      return response.json();
    });
  }
  Object.defineProperty(window, "__vmIpc", {
    value: Object.freeze({ invoke: invoke }), enumerable: false, writable: false, configurable: false
  });
})();
