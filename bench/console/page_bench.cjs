// Console start to the page's first paint in headless Chromium, a get_config round trip from
// the page, and the idle console's CPU and memory; each against a peer in the same run: the
// same page served by Python's http.server (a plain static server, started the same way).
//   node page_bench.cjs <QORVA> <install root> [runs]
"use strict";
const { spawn } = require("child_process");
const fs = require("fs");
const os = require("os");
const path = require("path");

const [qorvaExe, installRoot, runsArg] = process.argv.slice(2);
const RUNS = Number(runsArg || 7);
const { launchChromium, stop, run } = require("./support.cjs");
const PYTHON = "/usr/bin/python3";
const median = (a) => a.slice().sort((x, y) => x - y)[Math.floor(a.length / 2)];

function waitOutput(child, re, ms = 10000) {
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("timed out: " + re + "\n" + out)), ms);
    const on = (d) => {
      out += d;
      const m = re.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      }
    };
    child.stdout.on("data", on);
    child.stderr.on("data", on);
  });
}

function cpuTicks(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return Number(f[11]) + Number(f[12]);  // utime + stime
}
const rssKiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"))[1]);
const TICKS = 100;  // USER_HZ

async function firstPaint(page, url) {
  await page.goto(url, { waitUntil: "commit" });
  return page.evaluate(
    () =>
      new Promise((resolve) => {
        const done = (e) => resolve(performance.timeOrigin + e.startTime);
        const seen = performance.getEntriesByName("first-contentful-paint")[0];
        if (seen) return done(seen);
        new PerformanceObserver((list) => {
          const e = list.getEntriesByName("first-contentful-paint")[0];
          if (e) done(e);
        }).observe({ type: "paint", buffered: true });
      }),
  );
}

async function startQorva(work) {
  const run = fs.mkdtempSync(path.join(work, "run-"));
  fs.chmodSync(run, 0o700);
  const profile = fs.mkdtempSync(path.join(work, "profile-"));
  const t0 = Date.now();
  const child = spawn(qorvaExe, [], {
    env: {
      ...process.env, QORVA_WINDOW: "headless", QORVA_INSTALL_ROOT: installRoot, USERPROFILE: profile,
      XDG_RUNTIME_DIR: run, XDG_CONFIG_HOME: path.join(work, "config"), QORVA_PROCESS_SCOPE: String(process.pid), QORVA_WATCH_SCOPE: "none",
      DBUS_SESSION_BUS_ADDRESS: "unix:path=" + path.join(work, "no-bus"),
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  const m = await waitOutput(child, /\[系统\] 页面地址文件: (.*)\n/);
  const url = fs.readFileSync(m[1], "utf8").trim();
  return { child, t0, url };
}

async function startPeer(work) {
  const t0 = Date.now();
  const child = spawn(PYTHON, ["-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", path.join(installRoot, "UI")], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  const m = await waitOutput(child, /port (\d+)/);
  return { child, t0, url: `http://127.0.0.1:${m[1]}/index.html` };
}

async function main() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "qorva-page-bench-"));
  const browser = await launchChromium();
  try {
    const paint = { qorva: [], peer: [] };
    for (let i = 0; i < RUNS; ++i) {
      for (const [name, start] of [["qorva", startQorva], ["peer", startPeer]]) {
        const context = await browser.newContext({ viewport: { width: 1000, height: 648 } });
        const page = await context.newPage();
        const s = await start(work);
        const painted = await firstPaint(page, s.url);
        paint[name].push(painted - s.t0);
        await context.close();
        await stop(s.child);
      }
    }

    // Round trips from the page itself, and the idle console with its page connected.
    const s = await startQorva(work);
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(s.url);
    await page.waitForSelector("body[data-ready=true]");
    const token = new URL(s.url).hash.replace("#token=", "");
    const trips = await page.evaluate(async (token) => {
      const out = [];
      for (let i = 0; i < 600; ++i) {
        const t = performance.now();
        await (await fetch("/api/get_config", { method: "POST", headers: { "X-Qorva-Token": token }, body: "[]" })).json();
        if (i >= 100) out.push(performance.now() - t);
      }
      return out;
    }, token);
    const peerPage = await context.newPage();
    const p = await startPeer(work);
    await peerPage.goto(p.url);
    const peerTrips = await peerPage.evaluate(async () => {
      const out = [];
      for (let i = 0; i < 600; ++i) {
        const t = performance.now();
        await (await fetch("/js/strings.js", { cache: "no-store" })).text();
        if (i >= 100) out.push(performance.now() - t);
      }
      return out;
    });

    await new Promise((r) => setTimeout(r, 2000));  // past the loader's wait
    const IDLE_S = 10;
    const [c0, p0] = [cpuTicks(s.child.pid), cpuTicks(p.child.pid)];
    await new Promise((r) => setTimeout(r, IDLE_S * 1000));
    const cpu = ((cpuTicks(s.child.pid) - c0) / TICKS / IDLE_S) * 100;
    const peerCpu = ((cpuTicks(p.child.pid) - p0) / TICKS / IDLE_S) * 100;
    const rss = rssKiB(s.child.pid), peerRss = rssKiB(p.child.pid);
    await stop(s.child);
    await stop(p.child);

    const mq = median(paint.qorva), mp = median(paint.peer);
    console.log(`process start to first paint: QORVA median ${mq.toFixed(0)} ms, peer (python http.server) ${mp.toFixed(0)} ms, ratio ${(mq / mp).toFixed(2)} (${RUNS} runs each)`);
    const mt = median(trips), mpt = median(peerTrips);
    console.log(`get_config from the page: median ${mt.toFixed(3)} ms; peer static file from http.server ${mpt.toFixed(3)} ms, ratio ${(mt / mpt).toFixed(2)}`);
    console.log(`idle with the page connected (${IDLE_S} s): QORVA ${cpu.toFixed(2)}% of one core, RSS ${(rss / 1024).toFixed(1)} MiB; peer ${peerCpu.toFixed(2)}%, RSS ${(peerRss / 1024).toFixed(1)} MiB`);
    console.log(`FIRST_PAINT_MS=${mq.toFixed(0)} PAGE_ROUNDTRIP_MS=${mt.toFixed(3)} IDLE_CPU_PERCENT=${cpu.toFixed(2)} RSS_MIB=${(rss / 1024).toFixed(1)}`);
  } finally {
    await browser.close();
    fs.rmSync(work, { recursive: true, force: true });
  }
}

run(main);
