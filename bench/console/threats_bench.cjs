// One scan that finds a flood of threats (installers, each a threat by its kind) with the page
// open in headless Chromium: the console's memory, get_state's time during the scan and after,
// how long the page takes to show the scan's end and every threat's count, whether it answers
// a click within 100 ms while the rows come and after (from the click's own time stamp to the
// frame after its handler), its longest blocked stretch, and the last row reached by
// scrolling. Each console given runs the same scan on the same tree; the first is ours, the
// others its peers (today's main, say), and the ratios compare them.
//   node threats_bench.cjs <threats> <QORVA> <install root> [<QORVA> <install root>]...
"use strict";
const { spawn } = require("child_process");
const fs = require("fs");
const os = require("os");
const path = require("path");

const [countArg, ...pairs] = process.argv.slice(2);
const THREATS = Number(countArg);
if (!(THREATS > 0) || pairs.length < 2 || pairs.length % 2) {
  console.error("usage: threats_bench.cjs THREATS QORVA INSTALL_ROOT [QORVA INSTALL_ROOT]...");
  process.exit(2);
}
const { launchChromium, stop, run } = require("./support.cjs");
const bridgeClient = require("../../console/tests/e2e/bridge_client.cjs");
// How long a console gets to show every threat before the figures say it did not.
const SHOW_LIMIT_MS = Number(process.env.QORVA_BENCH_SHOW_LIMIT_MS || 300000);
const CLICK_LIMIT_MS = 10000;

const pct = (a, q) => {
  if (!a.length) return NaN;
  const s = a.slice().sort((x, y) => x - y);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// A page whose main thread is blocked answers nothing meanwhile: every ask has a limit.
const ANSWER_LIMIT_MS = 30000;
const within = (promise, ms, fallback) => Promise.race([promise.catch(() => fallback), sleep(ms).then(() => fallback)]);
const status = (pid, field) => {
  try {
    const m = new RegExp(field + ":\\s+(\\d+)").exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"));
    return m ? Number(m[1]) : NaN;
  } catch {
    return NaN;
  }
};

// N installers under the profile: hard links to a few files (a file holds at most 65,000).
function makeTree(root) {
  const profile = path.join(root, "profile");
  const per = 50000;
  let made = 0;
  for (let s = 0; made < THREATS; s++) {
    const dir = path.join(profile, "d" + s);
    fs.mkdirSync(dir, { recursive: true });
    const first = path.join(dir, "t0.msi");
    fs.writeFileSync(first, Buffer.alloc(1024, s));
    made++;
    for (let i = 1; i < per && made < THREATS; i++, made++) fs.linkSync(first, path.join(dir, `t${i}.msi`));
  }
  return profile;
}

// The console's log goes to a file: it may hold a line per threat, and reading them here would
// slow this process's own measurements.
function startConsole(program, install, profile, work) {
  const run = fs.mkdtempSync(path.join(work, "run-"));
  fs.chmodSync(run, 0o700);
  const log = path.join(run, "console.log");
  const fd = fs.openSync(log, "w");
  const child = spawn(program, [], {
    env: {
      ...process.env, QORVA_WINDOW: "headless", QORVA_INSTALL_ROOT: install, USERPROFILE: profile,
      // An active defense that may act on nothing: this is no test of it.
      XDG_RUNTIME_DIR: run, XDG_CONFIG_HOME: path.join(work, "config"), QORVA_PROCESS_SCOPE: "none", QORVA_WATCH_SCOPE: "none",
      DBUS_SESSION_BUS_ADDRESS: "unix:path=" + path.join(work, "no-bus"),
    },
    stdio: ["ignore", fd, fd],
  });
  fs.closeSync(fd);
  const head = () => {
    const fdr = fs.openSync(log, "r");
    const buf = Buffer.alloc(65536);
    const n = fs.readSync(fdr, buf, 0, buf.length, 0);
    fs.closeSync(fdr);
    return buf.subarray(0, n).toString("utf8");
  };
  const address = new Promise((resolve, reject) => {
    const end = Date.now() + 30000;
    const look = () => {
      const m = /\[系统\] 页面地址文件: (.*?)\n/.exec(head());
      if (m) return resolve(fs.readFileSync(m[1], "utf8").trim());
      if (Date.now() > end) return reject(new Error("no page address: " + head().slice(0, 2000)));
      setTimeout(look, 20);
    };
    look();
  });
  // Its lines, and of them those that say a call into the page was dropped.
  const lines = () => {
    const text = fs.readFileSync(log, "utf8");
    return { all: text.split("\n").length - 1, full: (text.match(/queue is full/g) || []).length };
  };
  return { child, address, lines };
}

// get_state one after another, as a page polls it, from a process of its own (this one's own
// work would show in the figures otherwise); its times when told to stop.
function statePoller(address) {
  const code = `
    const [address, token] = process.argv.slice(1);
    let stop = false, warm = false, times = [], bytes = 0;
    process.stdin.on("data", () => (stop = true));
    (async () => {
      while (!stop) {
        const t = performance.now();
        const r = await fetch(new URL("/api/get_state", address), { method: "POST", headers: { "X-Qorva-Token": token }, body: "[]" });
        const text = await r.text();
        // The first call sets up this process's client: not the console's time.
        if (warm) times.push(performance.now() - t);
        warm = true;
        bytes = Math.max(bytes, text.length);
        await new Promise((r) => setTimeout(r, 50));
      }
      process.stdout.write(JSON.stringify({ times, bytes }));
      process.exit(0);
    })();`;
  const token = new URL(address).hash.replace("#token=", "");
  const child = spawn(process.execPath, ["-e", code, address, token], { stdio: ["pipe", "pipe", "inherit"] });
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  const done = new Promise((r) => child.on("exit", () => r(JSON.parse(out || '{"times":[],"bytes":0}'))));
  return { stop: () => (child.stdin.end("stop"), done) };
}

async function measure(program, install, profile, work, browser) {
  const c = startConsole(program, install, profile, work);
  const address = await c.address;
  const api = bridgeClient(address);
  // The engines come up behind the window.
  for (let i = 0; i < 600 && !(await api("get_state")).body.quarantine_ready; i++) await sleep(50);

  const context = await browser.newContext({ viewport: { width: 1000, height: 648 } });
  const page = await context.newPage();
  await page.goto(address);
  await page.waitForSelector("body[data-ready=true]");
  // In the page: every click's time from its own time stamp to the frame after its handler ran,
  // and the longest task that blocked the main thread.
  await page.evaluate(() => {
    window.__clicks = [];
    window.__longest = 0;
    document.addEventListener("click", (e) => {
      const at = e.timeStamp;
      requestAnimationFrame(() => setTimeout(() => window.__clicks.push(performance.now() - at), 0));
    }, true);
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__longest = Math.max(window.__longest, e.duration);
    }).observe({ type: "longtask", buffered: true });
  });
  await page.click(".nav-item[data-view=scan]");

  const f = { rssPeakKiB: 0, during: [], after: [], clicksDuring: [], clicksAfter: [], stateBytes: 0 };
  let scanning = true;
  const rssTimer = setInterval(() => {
    const rss = status(c.child.pid, "VmRSS");
    if (rss > f.rssPeakKiB) f.rssPeakKiB = rss;
  }, 100);
  const poller = statePoller(address);
  // A click on another view and back, four times a second, from the page's own view of it; a
  // page that lets two go unanswered is clicked no more.
  const clicker = async (into, until) => {
    let which = 0;
    let unanswered = 0;
    while (until() && unanswered < 2) {
      const t = Date.now();
      try {
        await page.click(which++ % 2 ? ".nav-item[data-view=scan]" : ".nav-item[data-view=protection]", { timeout: CLICK_LIMIT_MS });
        into.push(Date.now() - t);
        unanswered = 0;
      } catch {
        into.push(CLICK_LIMIT_MS);
        unanswered++;
      }
      await sleep(250);
    }
  };

  const started = Date.now();
  await page.click("[data-scan-mode=quick]");
  const clicking = clicker(f.clicksDuring, () => scanning);
  // The console's own end, whatever the page shows.
  const consoleDone = (async () => {
    for (;;) {
      const s = (await api("get_state")).body.scan;
      if (!s.is_scanning && s.last_scan) return Date.now() - started;
      await sleep(100);
    }
  })();
  // The scan's end and every threat counted, as the page shows them.
  const want = `${THREATS} 个威胁`;
  let shown = false;
  while (Date.now() - started < SHOW_LIMIT_MS) {
    const summary = await within(page.evaluate((want) => {
      const s = document.getElementById("scan-summary");
      return !!s && !s.hidden && document.getElementById("scan-selection").textContent === want;
    }, want), 2000, false);
    if (summary) {
      shown = true;
      break;
    }
    await sleep(100);
  }
  f.shownMs = shown ? Date.now() - started : NaN;
  f.consoleDoneMs = await consoleDone;
  scanning = false;
  const polled = await poller.stop();
  f.during = polled.times;
  f.stateBytes = polled.bytes;
  await clicking;
  const inPageDuring = await within(page.evaluate(() => window.__clicks.splice(0)), ANSWER_LIMIT_MS, null);

  // After: clicks, get_state, and the last row reached by scrolling.
  const afterPoller = statePoller(address);
  await sleep(2000);
  f.after = (await afterPoller.stop()).times;
  let afterCount = 0;
  await clicker(f.clicksAfter, () => afterCount++ < 20);
  const inPageAfter = await within(page.evaluate(() => window.__clicks.splice(0)), ANSWER_LIMIT_MS, null);
  await page.click(".nav-item[data-view=scan]", { timeout: CLICK_LIMIT_MS }).catch(() => {});
  const scrollStart = Date.now();
  f.lastRowMs = NaN;
  if (shown) {
    await page.evaluate(() => {
      const box = document.getElementById("scan-scroll") || document.querySelector(".content");
      box.scrollTop = box.scrollHeight;
    });
    const lastId = "s" + THREATS;
    try {
      await page.waitForSelector(`#scan-rows tr[data-id="${lastId}"]`, { timeout: 30000 });
      f.lastRowMs = Date.now() - scrollStart;
    } catch {
      // not reached
    }
  }
  f.longestTaskMs = await within(page.evaluate(() => window.__longest), ANSWER_LIMIT_MS, NaN);
  f.inPageDuring = inPageDuring;
  f.inPageAfter = inPageAfter;
  f.rssPeakKiB = Math.max(f.rssPeakKiB, status(c.child.pid, "VmHWM"));
  f.rssAfterKiB = status(c.child.pid, "VmRSS");
  clearInterval(rssTimer);
  await within(context.close(), ANSWER_LIMIT_MS, null);
  await stop(c.child);
  const lines = c.lines();
  f.logLines = lines.all;
  f.queueFullLines = lines.full;
  return f;
}

const ms = (v) => (Number.isFinite(v) ? v.toFixed(1) : "—");

async function main() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "qorva-threats-bench-"));
  const browser = await launchChromium();
  try {
    const t = Date.now();
    const profile = makeTree(work);
    console.log(`${THREATS} installers (1 KiB each, hard links) made in ${((Date.now() - t) / 1000).toFixed(1)} s`);
    const all = [];
    for (let i = 0; i < pairs.length; i += 2) {
      const f = await measure(pairs[i], pairs[i + 1], profile, work, browser);
      all.push({ program: pairs[i], f });
      const under100 = (a) => (!a ? "the page did not answer" : a.length ? `${a.filter((x) => x < 100).length} of ${a.length}` : "none");
      console.log(`\n${pairs[i]}:`);
      console.log(`| figure | value |\n|---|---|`);
      console.log(`| console peak resident memory | ${(f.rssPeakKiB / 1024).toFixed(0)} MiB (after: ${(f.rssAfterKiB / 1024).toFixed(0)} MiB) |`);
      console.log(`| get_state during the scan: p50 / p99 / max | ${ms(pct(f.during, 0.5))} / ${ms(pct(f.during, 0.99))} / ${ms(pct(f.during, 1))} ms (${f.during.length} calls, largest ${(f.stateBytes / 1048576).toFixed(2)} MiB) |`);
      console.log(`| get_state after: p50 / p99 | ${ms(pct(f.after, 0.5))} / ${ms(pct(f.after, 0.99))} ms |`);
      console.log(`| scan start to the page showing its end and every threat | ${Number.isFinite(f.shownMs) ? (f.shownMs / 1000).toFixed(1) + " s" : `not within ${SHOW_LIMIT_MS / 1000} s`} (the console's own end: ${(f.consoleDoneMs / 1000).toFixed(1)} s) |`);
      console.log(`| click answered, in the page, during: p50 / max, under 100 ms | ${ms(pct(f.inPageDuring || [], 0.5))} / ${ms(pct(f.inPageDuring || [], 1))} ms, ${under100(f.inPageDuring)} |`);
      console.log(`| click answered, in the page, after: p50 / max, under 100 ms | ${ms(pct(f.inPageAfter || [], 0.5))} / ${ms(pct(f.inPageAfter || [], 1))} ms, ${under100(f.inPageAfter)} |`);
      console.log(`| click from Playwright, during / after: max | ${ms(pct(f.clicksDuring, 1))} / ${ms(pct(f.clicksAfter, 1))} ms |`);
      console.log(`| the page's longest blocked stretch | ${ms(f.longestTaskMs)} ms |`);
      console.log(`| scrolled to the end, the last row shown in | ${Number.isFinite(f.lastRowMs) ? f.lastRowMs + " ms" : "—"} |`);
      console.log(`| console log lines (of them "queue is full") | ${f.logLines} (${f.queueFullLines}) |`);
    }
    for (let i = 1; i < all.length; i++) {
      const [a, b] = [all[0].f, all[i].f];
      const r = (x, y) => (Number.isFinite(x) && Number.isFinite(y) && y > 0 ? (x / y).toFixed(3) : "—");
      console.log(`\n${all[0].program} against ${all[i].program} (ratios, ours / peer):`);
      console.log(`- peak memory ${r(a.rssPeakKiB, b.rssPeakKiB)}; get_state p99 during ${r(pct(a.during, 0.99), pct(b.during, 0.99))}, after ${r(pct(a.after, 0.99), pct(b.after, 0.99))}`);
      console.log(`- page showing every threat ${r(a.shownMs, b.shownMs)}; longest blocked stretch ${r(a.longestTaskMs, b.longestTaskMs)}; slowest click from Playwright during ${r(pct(a.clicksDuring, 1), pct(b.clicksDuring, 1))}`);
    }
  } finally {
    await browser.close();
    fs.rmSync(work, { recursive: true, force: true });
  }
}

run(main);
