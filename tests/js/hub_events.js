"use strict";

// Runs the scripts the shell evaluated in the hub (a JSON array in the file named on the command
// line) against the real bridge, and prints what the page's window listener heard, as JSON.
// Each script must also be harmless in a page without the bridge.

const fs = require("node:fs");
const vm = require("node:vm");
const { load_bridge, plain } = require("./harness.js");

const scripts = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const heard = [];
const page = load_bridge({ flags: { account: true, suite: true } });
page.desktop.windows.onChange((event) => heard.push(event));
for (const script of scripts) {
    page.run(script);
    const bare = vm.createContext({});
    vm.runInContext("var window = this;", bare);
    vm.runInContext(script, bare);
}
process.stdout.write(JSON.stringify(plain(heard)));
