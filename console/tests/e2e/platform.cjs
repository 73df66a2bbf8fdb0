// What the page test does differently for the Linux console and for QORVA.exe under Wine: how
// the console and the black-listed program are started, and how paths are written.
"use strict";
const { spawn } = require("child_process");
const crypto = require("crypto");
const fs = require("fs");

// The lines a process writes on standard output, one at a time as they come.
function lineReader(stream) {
  let buffered = "";
  const lines = [];
  const waiting = [];
  stream.setEncoding("utf8");
  stream.on("data", (d) => {
    buffered += d;
    for (let at; (at = buffered.indexOf("\n")) >= 0; buffered = buffered.slice(at + 1)) {
      const line = buffered.slice(0, at).replace(/\r$/, "");
      if (waiting.length) waiting.shift()(line);
      else lines.push(line);
    }
  });
  stream.on("end", () => waiting.splice(0).forEach((w) => w(null)));
  return () => (lines.length ? Promise.resolve(lines.shift()) : new Promise((r) => waiting.push(r)));
}

// Ends a process this test started, if it still runs, and waits for it.
async function stop(child, ms = 10000) {
  const ended = () => child.exitCode !== null || child.signalCode !== null;
  if (ended()) return;
  const gone = new Promise((r) => child.once("exit", r));
  if (await Promise.race([gone.then(() => true), new Promise((r) => setTimeout(() => r(false), ms))])) return;
  child.kill();
  await gone;
}

function linux(qorvaExe) {
  return {
    windows: false,
    shown: (file) => file,
    host: (file) => file,
    // File modes are what the console's privacy rests on here.
    fileModes: true,
    patience: 1,
    badName: "evil-tool",
    // A copy of sleep made unique, so its digest is ours alone.
    writeBad(file) {
      fs.writeFileSync(file, Buffer.concat([fs.readFileSync("/bin/sleep"), crypto.randomBytes(32)]));
      fs.chmodSync(file, 0o755);
    },
    // The active defense acts on this test's own process subtree and nothing else.
    async scope() {
      const started = [];
      return {
        pid: String(process.pid),
        start(bad) {
          started.push(spawn(bad, ["30"], { stdio: "ignore" }));
        },
        close: () => Promise.all(started.map((c) => stop(c, 0))),
      };
    },
    env: (dirs) => ({
      XDG_RUNTIME_DIR: dirs.run,
      XDG_CONFIG_HOME: dirs.config,
      XDG_DATA_HOME: dirs.config + "-data",
      DBUS_SESSION_BUS_ADDRESS: "unix:path=" + dirs.noBus,
    }),
    settingsFolder: "qorva",
    spawnConsole: (env) => spawn(qorvaExe, [], { env, stdio: ["ignore", "pipe", "pipe"] }),
  };
}

// Under Wine the console sees the Linux tree as drive Z: and speaks Windows paths.
function windows(qorvaExe, wineRun, testChild) {
  const shown = (file) => "Z:" + file.replace(/\//g, "\\");
  const host = (file) => {
    if (!/^Z:\\/i.test(file)) throw new Error("not a path on drive Z: " + file);
    return file.slice(2).replace(/\\/g, "/");
  };
  return {
    windows: true,
    shown,
    host,
    // Wine keeps no DACL, so the address file's privacy cannot be seen from here.
    fileModes: false,
    // Under Wine, beside a parallel test run, the console's work takes several times as long:
    // the test waits longer, and checks the same.
    patience: 4,
    badName: "evil-tool.exe",
    // A copy of the test child made unique; it runs as "evil-tool.exe sleep <ms>".
    writeBad(file) {
      fs.writeFileSync(file, Buffer.concat([fs.readFileSync(testChild), crypto.randomBytes(32)]));
    },
    // The scope must be a Windows process: a launcher this test starts, which starts each
    // program it is sent and, at the end of its input, ends those that still run.
    async scope() {
      const launcher = spawn(wineRun, [testChild, "launch"], { stdio: ["pipe", "pipe", "inherit"] });
      const next = lineReader(launcher.stdout);
      const pid = await next();
      if (!/^[1-9]\d*$/.test(pid || "")) throw new Error("launcher said " + pid);
      return {
        pid,
        async start(bad) {
          launcher.stdin.write(`"${shown(bad)}" sleep 30000\n`);
          const child = await next();
          if (!/^[1-9]\d*$/.test(child || "")) throw new Error("launcher could not start " + bad);
        },
        close() {
          launcher.stdin.end();
          return stop(launcher);
        },
      };
    },
    // LOCALAPPDATA in the test's folder keeps the address file out of the prefix, APPDATA the
    // settings.
    env: (dirs) => ({ LOCALAPPDATA: shown(dirs.run), APPDATA: shown(dirs.config) }),
    settingsFolder: "QORVA",
    // Wine gives a program started from Linux the prefix's own profile folders, whatever Linux
    // says: these reach the console through a Windows parent, which also ends it if it is ended.
    spawnConsole(env) {
      const given = ["USERPROFILE", "LOCALAPPDATA", "APPDATA"].map((name) => `${name}=${env[name]}`);
      return spawn(wineRun, [testChild, "run", ...given, "--", shown(qorvaExe)], { env, stdio: ["ignore", "pipe", "pipe"] });
    },
  };
}

// node page_e2e.cjs QORVA UI ARTEFACTS [WINE_RUN TEST_CHILD]: the last two for QORVA.exe.
module.exports = (qorvaExe, wineRun, testChild) =>
  wineRun ? windows(qorvaExe, wineRun, testChild) : linux(qorvaExe);
