"use strict";

// Runs control hand-over scripts in hub pages against the real bridge and prints, as JSON, what
// each page's control listener got and what the page sent the shell. The input file named on the
// command line lists the runs, each a script and a page: "listening" (a listener that replies
// "done"), "not listening" (the bridge without a listener) or "no bridge" (a page where the bridge
// stood down, leaving the invoke function).

const fs = require("node:fs");
const { load_bridge, plain } = require("./harness.js");

function run({ script, page: kind }) {
    const heard = [];
    const page = load_bridge({
        flags: { account: false, suite: true },
        before: kind === "no bridge" ? ({ window }) => (window.velmaraDesktop = {}) : undefined,
    });
    if (kind === "listening") {
        page.desktop.control.onRequest((message, session, reply) => {
            heard.push({
                text: JSON.stringify(message),
                plain: Object.getPrototypeOf(message) === page.run("Object.prototype"),
                session: plain(session),
            });
            reply("done");
        });
    }
    page.run(script);
    return { heard, calls: page.calls.map((c) => [c.command, c.json]) };
}

const runs = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
process.stdout.write(JSON.stringify(runs.map(run)));
