// The page against a real console in headless Chromium: files checked (each outcome shown for
// what it is, a threat quarantined from its card), a threat stopped by the active defense shown
// in the quarantine list and restored from the page, the protection switches as the console has
// them, quick and custom scans started, paused, reloaded and acted on from the page, every view
// in both languages and both themes, and the close that stops the active defense. The same
// test drives QORVA.exe under Wine when given the Wine runner and the Windows test child.
//   node page_e2e.cjs <QORVA executable> <page folder (UI)> <artefact folder> [<wine-run> <qorva-test-child.exe>]
"use strict";
const { chromium } = require("playwright-core");
const crypto = require("crypto");
const fs = require("fs");
const os = require("os");
const path = require("path");
const bridgeClient = require("./bridge_client.cjs");

const [qorvaExe, uiDir, artefacts, wineRun, testChild] = process.argv.slice(2);
if (!qorvaExe || !uiDir || !artefacts || !wineRun !== !testChild) {
  console.error("usage: page_e2e.cjs QORVA UI_DIR ARTEFACT_DIR [WINE_RUN TEST_CHILD]");
  process.exit(2);
}
// Paths as the console writes them (shown) and as this test opens them (host).
const sys = require("./platform.cjs")(qorvaExe, wineRun, testChild);
const { shown } = sys;
const CHROMIUM = process.env.QORVA_CHROMIUM || "/usr/bin/chromium";
const VIEWS = ["home", "scan", "protection", "quarantine", "tools", "settings"];

function check(cond, what) {
  if (!cond) throw new Error("check failed: " + what);
}

async function waitFor(what, fn, ms = 15000) {
  const end = Date.now() + ms * sys.patience;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Waits until the element says `text`: the page draws a change in a frame of its own, after the
// state that a test waits for has changed.
async function waitForText(page, selector, text, ms) {
  let said = null;
  try {
    await waitFor(`${selector} to say "${text}"`, async () => (said = await page.textContent(selector)) === text, ms);
  } catch (e) {
    throw new Error(`${e.message}; it says "${said}"`);
  }
}

const sha256 = (file) => crypto.createHash("sha256").update(fs.readFileSync(file)).digest("hex").toUpperCase();

function writeRandom(file, size) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, crypto.randomBytes(size));
  return file;
}

// The profile a quick scan searches: three black-listed programs, an installer (a threat by its
// kind alone) and a clean program. Beside it, a folder for a custom scan long enough to be
// caught mid-way: one threat on top, and large clean programs below. They are hard links to one
// sparse file: each takes reading and hashing time, but no disk, and the page cache holds one
// copy of it (400 sparse files of their own once filled 12.8 GB of it and slowed the run tenfold).
const BIG_FILES = 400;
const BIG_SIZE = 32 * 1048576;

function makeScanFiles(root) {
  const profile = path.join(root, "profile");
  const threats = {
    evil: writeRandom(path.join(profile, "evil.exe"), 4096),
    gone: writeRandom(path.join(profile, "Downloads", "gone.exe"), 2048),
    worm: writeRandom(path.join(profile, "Downloads", "worm.exe"), 3000),
    msi: writeRandom(path.join(profile, "setup.msi"), 2048),
  };
  writeRandom(path.join(profile, "clean.exe"), 4096);
  const deep = writeRandom(path.join(root, "many", "deep.exe"), 2048);
  let first = null;
  for (let i = 0; i < BIG_FILES; i++) {
    const file = path.join(root, "many", "d" + (i % 20), "big" + i + ".exe");
    fs.mkdirSync(path.dirname(file), { recursive: true });
    if (first) {
      fs.linkSync(first, file);
      continue;
    }
    fs.writeFileSync(file, "MZ");
    fs.truncateSync(file, BIG_SIZE);
    first = file;
  }
  return { profile, threats, deep, listed: [threats.evil, threats.gone, threats.worm, deep] };
}

// A few thousand threats for a custom scan: installers (threats by their kind), hard links to
// a few files so that they cost no disk.
const MANY = 3000;
function makeManyThreats(root) {
  const dir = path.join(root, "many-threats");
  const sources = [0, 1, 2, 3].map((i) => writeRandom(path.join(dir, `t${i}.msi`), 1024));
  for (let i = sources.length; i < MANY; i++) fs.linkSync(sources[i % sources.length], path.join(dir, `t${i}.msi`));
  return dir;
}

// Names that would lie on the page: one that reorders itself ("invoice" + RIGHT-TO-LEFT
// OVERRIDE + "gpj.msi" draws as "invoiceism.jpg") and, on Linux, one with a backslash in it.
function makeLyingNames(root, windows) {
  const dir = path.join(root, "names");
  const names = { ["invoice\u202Egpj.msi"]: "invoice\\u202egpj.msi" };
  if (!windows) names["back\\nslash.msi"] = "back\\nslash.msi";
  for (const name of Object.keys(names)) writeRandom(path.join(dir, name), 2048);
  return { dir, names };
}

// More than 5,000 decoy programs, so that the collection searches no other extension, and an
// installer it then never sees.
function makeDecoys(root) {
  const dir = path.join(root, "decoys");
  fs.mkdirSync(dir, { recursive: true });
  for (let i = 0; i < 5001; i++) fs.writeFileSync(path.join(dir, `d${i}.exe`), "");
  writeRandom(path.join(dir, "setup.msi"), 2048);
  return dir;
}

// Files for the single-file check, one per outcome the card can show.
function makeCheckFiles(root) {
  const dir = path.join(root, "check");
  const files = {
    cardThreat: writeRandom(path.join(dir, "card-threat.exe"), 4096),
    white: writeRandom(path.join(dir, "white.dll"), 4096),
    tiny: writeRandom(path.join(dir, "tiny.exe"), 100),
    unreadable: writeRandom(path.join(dir, "locked.exe"), 4096),
    folder: path.join(dir, "a-folder"),
    missing: path.join(dir, "missing.exe"),
    missingMsi: path.join(dir, "missing.msi"),
  };
  fs.mkdirSync(files.folder);
  fs.chmodSync(files.unreadable, 0);
  return files;
}

function makeInstall(root, listed, whiteListed) {
  const install = path.join(root, "install");
  fs.cpSync(uiDir, path.join(install, "UI"), { recursive: true });
  // The updater that "Update now" starts, with the runtime it loads the engines with.
  for (const name of ["qorva-update", "qorva-update.exe", "libonnxruntime.so.1", "onnxruntime.dll"]) {
    const from = path.join(path.dirname(qorvaExe), name);
    if (fs.existsSync(from)) fs.copyFileSync(from, path.join(install, name));
  }
  // A program of our own whose digest is black-listed.
  const bad = path.join(root, "bad", sys.badName);
  fs.mkdirSync(path.dirname(bad), { recursive: true });
  sys.writeBad(bad);
  const lists = path.join(install, "Engine", "virus", "virus-SHA-256");
  fs.mkdirSync(path.join(lists, "black"), { recursive: true });
  fs.mkdirSync(path.join(lists, "white"), { recursive: true });
  const hashes = [bad, ...listed].map(sha256);
  fs.writeFileSync(path.join(lists, "black", "QORVA Security-virus.json"), JSON.stringify({ file_hashes: hashes }));
  fs.writeFileSync(path.join(lists, "white", "QORVA Security-white.json"), JSON.stringify({ file_hashes: whiteListed.map(sha256) }));
  const clean = path.join(root, "clean.txt");
  fs.writeFileSync(clean, "nothing to see here\n".repeat(100));
  return { install, bad, clean, listCount: hashes.length };
}

// The scan table as the user sees it: one record per row.
const scanRows = (page) =>
  page.$$eval("#scan-rows tr", (rows) =>
    rows.map((r) => ({
      id: r.dataset.id,
      name: r.children[1].textContent,
      path: r.children[2].title,
      shownPath: r.children[2].textContent,
      found: r.children[3].textContent,
      score: r.children[4].textContent,
      text: r.textContent,
    })),
  );

// What the scan view says about a running scan.
const scanStatus = (page) =>
  page.evaluate(() => ({
    phase: document.getElementById("scan-phase").textContent,
    percent: document.getElementById("scan-percent").textContent,
    count: document.getElementById("scan-count").textContent,
    running: !document.getElementById("scan-progress").hidden,
  }));

async function main() {
  fs.mkdirSync(artefacts, { recursive: true });
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "qorva-e2e-"));
  const run = path.join(root, "run");
  fs.mkdirSync(run, { mode: 0o700 });
  const scan = makeScanFiles(root);
  const checks = makeCheckFiles(root);
  const { install, bad, clean, listCount } = makeInstall(root, [...scan.listed, checks.cardThreat], [checks.white]);

  let out = "";
  let qorva = null;
  let exited = null;
  let browser = null;
  let page = null;
  let scope = null;
  try {
    // The active defense acts on a process subtree this test started and nothing else.
    scope = await sys.scope();
    // Started before the console, so that the first paint below is the console's alone.
    // Chromium keeps its crash reports' folder and dconf's file in a home of this test's.
    const browserHome = path.join(root, "browser-home");
    const xdg = { XDG_CONFIG_HOME: "config", XDG_CACHE_HOME: "cache", XDG_DATA_HOME: "data", XDG_RUNTIME_DIR: "run" };
    for (const [name, dir] of Object.entries(xdg)) xdg[name] = path.join(browserHome, dir);
    for (const dir of Object.values(xdg)) fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      env: { ...process.env, HOME: browserHome, ...xdg },
      args: ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync"],
    });
    const env = {
      ...process.env,
      QORVA_WINDOW: "headless",
      QORVA_INSTALL_ROOT: shown(install),
      USERPROFILE: shown(scan.profile),
      QORVA_PROCESS_SCOPE: scope.pid,
      // File protection watches nothing but a folder of the test's, here none.
      QORVA_WATCH_SCOPE: shown(path.join(root, "no-watch")),
      // Updated content of the test's own: none, so the demo install's content is in use.
      QORVA_MACHINE_CONTENT: shown(path.join(root, "machine-content")),
      ...sys.env({ run, config: path.join(root, "config"), noBus: path.join(root, "no-bus") }),
    };
    const spawnedAt = Date.now();
    qorva = sys.spawnConsole(env);
    qorva.stdout.on("data", (d) => (out += d));
    qorva.stderr.on("data", (d) => (out += d));
    exited = new Promise((r) => qorva.on("exit", (code) => r(code)));
    const addressFile = sys.host(await waitFor("address file line", () => {
      const m = /\[系统\] 页面地址文件: (.*?)\r?\n/.exec(out);
      return m && m[1];
    }));
    const addressAt = Date.now();
    if (sys.fileModes) check((fs.statSync(addressFile).mode & 0o777) === 0o600, "address file is private");
    const address = fs.readFileSync(addressFile, "utf8").trim();
    const token = new URL(address).hash.replace("#token=", "");
    // The console's own answer, to hold the page against.
    const bridge = bridgeClient(address);
    const api = async (command, ...args) => {
      const r = await bridge(command, ...args);
      check(r.ok, command + " answered " + r.status);
      return r.body;
    };
    await waitFor("engines", () => out.includes("[系统] 所有引擎加载完成"));
    const enginesAt = Date.now();
    const context = await browser.newContext({ viewport: { width: 1000, height: 648 } });
    context.setDefaultTimeout(30000 * sys.patience);
    page = await context.newPage();
    // The page reads the whole state only when it (re)connects: a command's answer says what
    // it did, and the scan's calls say what the scan does.
    const stateAsks = [];
    page.on("request", (r) => r.url().endsWith("/api/get_state") && stateAsks.push(Date.now()));
    const asksSince = (t0) => stateAsks.filter((t) => t >= t0).length;
    const askedNothing = (t0, what) => check(asksSince(t0) === 0, `${what}: the page asked for the whole state ${asksSince(t0)} time(s)`);
    const pageErrors = [];
    page.on("pageerror", (e) => pageErrors.push(String(e)));
    page.on("console", (m) => m.type() === "error" && pageErrors.push(m.text()));
    await page.goto(address);
    await page.waitForSelector("body[data-ready=true]");
    // A figure to note, never a pass mark: from the console's start to the page ready.
    console.log(`first paint (${sys.windows ? "QORVA.exe under Wine" : "Linux console"}): ${Date.now() - spawnedAt} ms` +
      ` (address file at ${addressAt - spawnedAt} ms, engines at ${enginesAt - spawnedAt} ms)`);
    // Protection runs, over the demonstration content the demo install ships: the home says so.
    check((await page.textContent("#status-title")) === "演示内容", "home says the content is a demonstration");
    check(await page.evaluate(() => document.getElementById("status-card").classList.contains("warn")), "not in the protected colour");
    // The page's protocol module lists what both sides speak: the page has every function the
    // console calls and no other, and the console knows every command the page may send.
    const protocol = await page.evaluate(async () => {
      const m = await import("/js/protocol.js");
      return { commands: [...m.COMMANDS], functions: [...m.PAGE_FUNCTIONS], page: Object.keys(window.QORVA) };
    });
    check(JSON.stringify([...protocol.page].sort()) === JSON.stringify([...protocol.functions].sort()), "window.QORVA is the protocol's: " + protocol.page);
    for (const command of protocol.commands) {
      // One argument too many: refused before it runs, but by a console that knows it.
      const r = await bridge(command, "a", "b", "c");
      check(r.status === 400 || (command === "window_start_move" && r.status === 200), `${command} is known to the console: ${r.status}`);
    }
    check((await bridge("no_such_command")).status === 404, "an unknown command is refused as unknown");
    check((await page.textContent("#stat-black")) === `${listCount} 条特征`, "black list count shown");
    check((await page.textContent("#stat-white")) === "1 条特征", "white list count shown");
    // No tooltip of a group: it would cover the controls in it (the navigation's scan entry).
    const covering = await page.evaluate(() =>
      [...document.querySelectorAll("[title]")].filter((n) => n.querySelector("button, input, select, a, [role]")).map((n) => n.tagName + "." + n.className));
    check(covering.length === 0, "no tooltip over controls: " + covering.join());

    // The single-file check: the page is asked for the path, the verdict card follows. Each
    // outcome shows for what it is; only a real verdict is green or red.
    const CJK = /[\u3400-\u9fff]/;
    const setLook = async (theme, lang, view = "scan") => {
      await page.click(".nav-item[data-view=settings]");
      await page.click(`[data-theme-choice=${theme}]`);
      await page.click(`[data-lang-choice=${lang}]`);
      await page.click(`.nav-item[data-view=${view}]`);
    };
    const checkFile = async (file) => {
      await page.click("#btn-check-file");
      await page.waitForSelector("#dialog:not([hidden])");
      await page.fill("#dialog-input", shown(file));
      await page.press("#dialog-input", "Enter");
      // The button is back once the card is drawn.
      await waitFor("verdict for " + file, async () =>
        !(await page.isDisabled("#btn-check-file")) && (await page.textContent("#verdict-path")) === shown(file) && (await page.isVisible("#verdict")));
      return page.evaluate(() => {
        const shown = (id) => document.getElementById(id).offsetParent !== null;
        return {
          state: document.getElementById("verdict").dataset.state,
          pill: document.getElementById("verdict-pill").textContent,
          text: document.getElementById("verdict-message").textContent + " " + document.getElementById("verdict-note").textContent,
          scored: shown("verdict-meter") || shown("verdict-score"),
          offers: shown("btn-verdict-quarantine"),
        };
      });
    };
    const VERDICTS = [
      // file, state, zh pill and text, en pill, quarantine offered
      [bad, "dangerous", "危险", "病毒库中的已知威胁", "Dangerous", true],
      [checks.white, "safe", "安全", "白名单中的文件", "Safe", false],
      [clean, "lists_only", "仅查名单", "AI 引擎未启用", "Lists only", false],
      [checks.tiny, "lists_only", "仅查名单", "这不代表它安全", "Lists only", false],
      [checks.missing, "not_checked", "未检测", "文件不存在", "Not checked", false],
      [checks.folder, "not_checked", "未检测", "不是文件", "Not checked", false],
      [checks.missingMsi, "dangerous", "危险", "安装包（.msi）", "Dangerous", true],
      // root reads any file: the unreadable one only where the test cannot.
      ...(process.getuid && process.getuid() !== 0 ? [[checks.unreadable, "not_checked", "未检测", "无法读取", "Not checked", false]] : []),
    ];
    for (const [file, state, pill, text, , offers] of VERDICTS) {
      const v = await checkFile(file);
      const what = `${path.basename(file)}: ${JSON.stringify(v)}`;
      check(v.state === state && v.pill === pill && v.text.includes(text), "verdict " + what);
      check(v.offers === offers && !v.scored, "quarantine offered only for a threat, no score without the model: " + what);
      const low = await page.evaluate(lowContrast);
      check(low.length === 0, `contrast >= 4.5 on the ${state} card: ${JSON.stringify(low)}`);
      await page.screenshot({ path: path.join(artefacts, `e2e-verdict-${state}-${path.basename(file)}.png`) });
    }
    await setLook("dark", "en", "home");
    check((await page.textContent("#stat-white")) === "1 entry" && (await page.textContent("#stat-black")) === `${listCount} entries`, "English counts");
    for (const [file, state, , , pill] of VERDICTS) {
      const v = await checkFile(file);
      check(v.state === state && v.pill === pill && !CJK.test(v.text), "English verdict " + JSON.stringify(v));
      const low = await page.evaluate(lowContrast);
      check(low.length === 0, `contrast >= 4.5 on the dark ${state} card: ${JSON.stringify(low)}`);
    }
    await page.screenshot({ path: path.join(artefacts, "e2e-verdict-en-dark.png") });
    await setLook("light", "zh", "home");

    // A threat quarantined from its card; a threat that cannot be (it does not exist) says so.
    await checkFile(checks.cardThreat);
    const cardFrom = Date.now();
    await page.click("#btn-verdict-quarantine");
    await waitFor("card says quarantined", async () => (await page.textContent("#verdict-status")) === "已移入隔离区。");
    check(await page.isHidden("#btn-verdict-quarantine"), "no second quarantine offered");
    check(!fs.existsSync(checks.cardThreat) && out.includes("[隔离区] 已隔离: card-threat.exe"), "the store took it");
    await checkFile(checks.missingMsi);
    await page.click("#btn-verdict-quarantine");
    await waitFor("failure told", async () => (await page.textContent("#toast")).includes("未能隔离 missing.msi"));
    check((await page.isVisible("#toast.error")) && (await page.isVisible("#btn-verdict-quarantine")), "told as an error, still offered");

    // Restored where its name is taken: the page says where it went.
    await page.click(".nav-item[data-view=quarantine]");
    const cardRow = '#quarantine-rows tr:has-text("card-threat.exe")';
    check((await page.textContent(`${cardRow} td:nth-child(3)`)) === "病毒库匹配", "reason shown");
    writeRandom(checks.cardThreat, 10);
    await page.click(`${cardRow} button:has-text("恢复")`);
    await page.waitForSelector(cardRow, { state: "detached" });
    await waitFor("restore told", async () => (await page.textContent("#toast")) === `原位置已有同名文件，card-threat.exe 已恢复为 ${shown(checks.cardThreat)}.restored`);
    check(fs.existsSync(checks.cardThreat + ".restored") && fs.statSync(checks.cardThreat).size === 10, "restored beside the new file");
    askedNothing(cardFrom, "a quarantine from the card and a restore");

    // A black-listed program this test starts: the active defense ends and quarantines it.
    await scope.start(bad);
    await page.click(".nav-item[data-view=quarantine]");
    const row = await page.waitForSelector("#quarantine-rows tr", { timeout: 15000 * sys.patience });
    check((await row.textContent()).includes(sys.badName), "quarantined row shows the file");
    check((await page.textContent("#quarantine-badge")) === "1", "badge counts it");
    const evilRow = `#quarantine-rows tr:has-text("${sys.badName}")`;
    check((await page.textContent(`${evilRow} td:nth-child(3)`)) === "病毒库匹配 (SHA-256)", "its reason");
    await waitFor("threat gone", () => !fs.existsSync(bad));
    await page.screenshot({ path: path.join(artefacts, "e2e-quarantined.png") });

    // A reload loses nothing.
    await page.reload();
    await page.waitForSelector("body[data-ready=true]");
    await page.click(".nav-item[data-view=quarantine]");
    await page.waitForSelector("#quarantine-rows tr");
    await page.click(".nav-item[data-view=protection]");
    const interception = "#interceptions li";
    await waitFor("interception shown", async () => (await page.textContent("#interceptions")).includes(sys.badName));
    const record = new RegExp(`^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d${sys.badName.replace(".", "\\.")} · 病毒库匹配 \\(SHA-256\\) · 已终止并隔离$`);
    check(record.test(await page.textContent(interception)), "interception as a record: " + (await page.textContent(interception)));
    check((await page.getAttribute(interception, "title")) === shown(bad), "its path");

    // In English nothing comes through in the engines' Chinese; the quarantine table fits its card.
    await setLook("light", "en", "protection");
    check((await page.textContent(interception)).endsWith(`${sys.badName} · Black list match (SHA-256) · ended and quarantined`), "English interception: " + (await page.textContent(interception)));
    await page.click(".nav-item[data-view=quarantine]");
    check((await page.textContent(`${evilRow} td:nth-child(3)`)) === "Black list match (SHA-256)", "English reason");
    const fits = await page.evaluate(() => {
      const card = document.getElementById("quarantine-table").parentElement.getBoundingClientRect();
      const last = [...document.querySelectorAll("#quarantine-rows button")].map((b) => b.getBoundingClientRect().right);
      return { card: card.right, buttons: Math.max(...last), table: document.getElementById("quarantine-table").getBoundingClientRect().right };
    });
    check(fits.buttons <= fits.card - 4 && fits.table <= fits.card, "the quarantine table fits its card: " + JSON.stringify(fits));
    await page.screenshot({ path: path.join(artefacts, "e2e-quarantine-en.png") });
    await page.click(`${evilRow} button:has-text("Restore")`);
    await page.waitForSelector("#quarantine-empty:not([hidden])");
    await waitFor("file restored", () => fs.existsSync(bad));
    await waitFor("restore told", async () => (await page.textContent("#toast")) === `Restored ${sys.badName} to ${shown(bad)}`);
    await waitFor("store logged the restore", () => out.includes("[隔离区] 已恢复: " + sys.badName));
    await page.screenshot({ path: path.join(artefacts, "e2e-restored.png") });
    await setLook("light", "zh", "protection");

    // The protection history: the interception and the quarantine's actions, newest first, and
    // by source.
    await waitFor("history shows the interception", async () => (await page.textContent("#history")).includes(sys.badName + " · 进程防护 · 病毒库匹配 (SHA-256)"));
    await waitFor("history shows the restore", async () => (await page.textContent("#history li:first-child")).includes("隔离区 · 已恢复"));
    await page.selectOption("#history-source", "process");
    await waitFor("history by source", async () => (await page.$$("#history li")).length === 1 && (await page.textContent("#history")).includes("进程防护"));
    await page.selectOption("#history-source", "");
    // The settings' lists: an extension typed in the dialog is listed, saved, and goes again.
    await page.click(".nav-item[data-view=settings]");
    await page.click("#btn-add-extension");
    await page.fill("#dialog-input", ".ISO");
    await page.click("#dialog-ok");
    await waitFor("extension listed", async () => (await page.textContent("#lists-extensions")).includes(".iso"));
    check((await api("get_user_lists")).excluded_extensions.join() === "iso", "extension saved");
    await page.click('#lists-extensions button:has-text("移除")');
    await waitFor("extension removed", async () => !(await page.$("#lists-extensions-empty[hidden]")));
    check((await page.textContent("#lists-folders")).includes("QORVA_Quarantine"), "the quarantine folder is always excluded");
    await setLook("light", "zh", "protection");

    // The switches as the console has them, not as this page last set them.
    const switchOf = async (p, key) =>
      p.$eval(`.switch[data-key=${key}]`, (sw) => ({
        on: sw.getAttribute("aria-checked"),
        disabled: sw.disabled,
        note: !document.getElementById("na-" + sw.dataset.key).hidden,
      }));
    const protection = async () => (await api("get_state")).protection;
    check(JSON.stringify(await switchOf(page, "p_proc")) === JSON.stringify({ on: "true", disabled: false, note: false }), "process protection on");
    {
      const sw = await switchOf(page, "s_cloud");
      check(sw.on === "false" && sw.disabled && sw.note, `s_cloud not available, not on: ${JSON.stringify(sw)}`);
    }
    // File and download protection act (over a watch scope that names none of the test's
    // folders, they watch nothing here): on as saved, with their road, and switched by the page.
    for (const key of ["p_dl", "p_file"]) {
      const sw = await switchOf(page, key);
      check(JSON.stringify(sw) === JSON.stringify({ on: "true", disabled: false, note: false }), `${key} available and on: ${JSON.stringify(sw)}`);
      check(/^途径：/.test(await page.textContent("#road-" + key)), `${key} tells its road`);
    }
    await page.click(".switch[data-key=p_dl]");
    await waitFor("download protection off", async () => (await protection()).p_dl === false);
    await waitFor("its switch off", async () => (await switchOf(page, "p_dl")).on === "false");
    check(out.includes("[防护] p_dl = False"), "through the switch's command");
    await page.click(".switch[data-key=p_dl]");
    await waitFor("download protection on again", async () => (await protection()).p_dl === true);
    // Start at sign-in and "Scan with QORVA" act, and show off while nothing of ours is there.
    for (const key of ["s_boot", "s_menu"]) {
      const sw = await switchOf(page, key);
      check(sw.on === "false" && !sw.disabled && !sw.note, `${key} available and off: ${JSON.stringify(sw)}`);
    }
    check(await page.isHidden("#na-p_dl"), "no \"not available\" beside an available switch");
    // AI detection switched off: the engines' card says so in either language, and the
    // single-file check says the model was not asked.
    const aiCard = () => page.textContent("#stat-ai");
    await page.click(".nav-item[data-view=settings]");
    // The content card: the demonstration content, never checked; the mirrors refused unless
    // they are web addresses, then saved for the updater.
    check((await page.textContent("#content-version")).endsWith("（演示内容）"), "the content card says demonstration");
    check((await page.textContent("#content-check")) === "尚未检查更新", "never checked");
    await page.fill("#content-mirrors", "ftp://mirror.invalid/");
    await page.click("#btn-save-mirrors");
    await waitFor("a bad mirror told", async () => (await page.isVisible("#toast.error")) && (await page.textContent("#toast")).includes("ftp://mirror.invalid/"));
    // Mirrors that refuse every connection: "Update now" runs the updater, which says so.
    const mirrors = ["http://127.0.0.1:9/q/", "http://127.0.0.1:9/r/"];
    await page.fill("#content-mirrors", mirrors.join("  "));
    await page.click("#btn-save-mirrors");
    await waitFor("mirrors saved", async () => JSON.stringify((await api("get_state")).content.mirrors) === JSON.stringify(mirrors));
    check(!(await page.isDisabled("#btn-update-now")), "the install's updater can be started");
    await page.click("#btn-update-now");
    await waitFor("the check's outcome shown", async () => (await page.textContent("#content-check")).endsWith("：未更新"));
    check((await page.textContent("#content-reason")).includes("127.0.0.1:9"), "and why");
    check((await api("get_state")).content.last_check.outcome === "refused", "the console says the same");
    check(JSON.stringify(await switchOf(page, "s_ai")) === JSON.stringify({ on: "true", disabled: false, note: false }), "AI detection on");
    await page.click(".switch[data-key=s_ai]");
    await waitFor("model switched off", async () => (await api("get_state")).engines.ai_detector.switched_off === true);
    check((await switchOf(page, "s_ai")).on === "false", "AI detection off");
    await page.click(".nav-item[data-view=home]");
    await waitFor("card: switched off", async () => (await aiCard()) === "已关闭");
    const unscored = await checkFile(clean);
    check(unscored.state === "lists_only" && unscored.text.includes("AI 检测已在设置中关闭"), "verdict: model switched off: " + JSON.stringify(unscored));
    await setLook("light", "en", "home");
    check((await aiCard()) === "Switched off", "card: Switched off");
    await setLook("light", "zh", "settings");
    await page.click(".switch[data-key=s_ai]");
    await waitFor("model back", async () => (await api("get_state")).engines.ai_detector.switched_off === false);
    await waitFor("card: the model's own state", async () => (await aiCard()) !== "已关闭");
    await page.click(".nav-item[data-view=protection]");
    await page.click(".switch[data-key=p_proc]");
    await waitFor("monitor stopped", async () => {
      const p = await protection();
      return !p.p_proc && !p.monitor_running;
    });
    await waitFor("switch off", async () => (await switchOf(page, "p_proc")).on === "false");
    const other = await context.newPage();
    await other.goto(address);
    await other.waitForSelector("body[data-ready=true]");
    check((await switchOf(other, "p_proc")).on === "false", "a new page shows it off");
    check((await other.textContent("#status-title")) === "存在风险", "and at risk");
    // The at-risk card switches it on again; its button goes with the risk.
    check((await other.textContent("#btn-turn-on:not([hidden])")) === "开启", "the card offers to turn it on");
    await other.click("#btn-turn-on");
    await waitFor("monitor back by the card", async () => (await protection()).monitor_running);
    await waitFor("protected by the card", async () => (await other.textContent("#status-title")) === "演示内容");
    check(await other.isHidden("#btn-turn-on"), "no turn-on button while protected");
    check(out.includes("[防护] p_proc = True"), "through the switch's command");
    // The switch of the protection view does the same.
    await other.click(".nav-item[data-view=protection]");
    await other.click(".switch[data-key=p_proc]");
    await waitFor("monitor stopped again", async () => !(await protection()).monitor_running);
    await other.click(".switch[data-key=p_proc]");
    await waitFor("monitor back", async () => (await protection()).monitor_running);
    await other.close();
    await page.reload();
    await page.waitForSelector("body[data-ready=true]");
    check((await page.textContent("#status-title")) === "演示内容", "protected again");
    check((await switchOf(page, "p_proc")).on === "true", "the first page shows it on again");

    // ---- the scan ----
    const summaryShown = (ms = 30000) => page.waitForSelector("#scan-summary:not([hidden])", { timeout: ms * sys.patience });
    const rowOf = (name) => `#scan-rows tr:has(td:text-is("${name}"))`;

    // Before the first scan: a hint what a scan does, and no "nothing found".
    await page.click(".nav-item[data-view=home]");
    check((await page.textContent("#last-scan")) === "尚未扫描", "home: never scanned");
    await page.click(".nav-item[data-view=scan]");
    check(!(await page.isHidden("#scan-hint")) && (await page.isHidden("#scan-results")), "hint, no empty state before a scan");

    // A quick scan from the home page's button shows the scan view and ends with the threats.
    await page.click(".nav-item[data-view=home]");
    const quickFrom = Date.now();
    await page.click("#btn-home-scan");
    check(!(await page.isHidden("#view-scan")), "the quick scan shows the scan view");
    await summaryShown();
    await waitFor("four rows", async () => (await scanRows(page)).length === 4);
    let rows = await scanRows(page);
    const byName = Object.fromEntries(rows.map((r) => [r.name, r]));
    check(JSON.stringify(Object.keys(byName).sort()) === JSON.stringify(["evil.exe", "gone.exe", "setup.msi", "worm.exe"]), "the threats, not the clean program: " + Object.keys(byName));
    check(byName["evil.exe"].path === shown(scan.threats.evil) && byName["gone.exe"].path === shown(scan.threats.gone), "full path in the title");
    check(byName["evil.exe"].found === "病毒库" && byName["setup.msi"].found === "MSI 规则", "found by, in Chinese: " + rows.map((r) => r.found));
    check(byName["evil.exe"].score === "—", "no score where the model did not decide");
    check(rows.every((r) => /^s\d+$/.test(r.id)), "rows carry their result ids");
    check((await page.textContent("#scan-summary")) === "扫描完成：检查了 5 个文件，发现 4 个威胁。", "summary: " + (await page.textContent("#scan-summary")));
    // Under it, every file accounted for: judged, by the lists only, and what was not checked.
    const account = await page.textContent("#scan-account");
    check(!(await page.isHidden("#scan-account")) && /^已判断 \d+ 个文件，仅用名单判断 \d+ 个/.test(account), "account: " + account);
    askedNothing(quickFrom, "a quick scan");
    await page.click(".nav-item[data-view=home]");
    check(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d · 快速扫描 · 发现 4 个威胁$/.test(await page.textContent("#last-scan")), "home: last scan " + (await page.textContent("#last-scan")));
    check(!(await page.isDisabled("#btn-home-scan")), "home scan button back once the scan ended");

    // In English the rows say what found them in English, never the engines' Chinese labels.
    await setLook("light", "en");
    rows = await scanRows(page);
    const found = Object.fromEntries(rows.map((r) => [r.name, r.found]));
    check(found["evil.exe"] === "Black list" && found["setup.msi"] === "MSI rule", "found by, in English: " + JSON.stringify(found));
    check(rows.every((r) => !CJK.test(r.text.replace(r.name, "").replace(r.shownPath, ""))), "no Chinese in English rows");
    check((await page.textContent("#scan-summary")) === "Scan complete: 5 files checked, 4 threat(s) found.", "English summary");
    check(/^\d+ files judged, \d+ by the lists only/.test(await page.textContent("#scan-account")), "English account");
    await setLook("light", "zh");

    // A reload after the scan shows the same rows.
    await page.reload();
    await page.waitForSelector("body[data-ready=true]");
    await page.click(".nav-item[data-view=scan]");
    await waitFor("rows after reload", async () => (await scanRows(page)).length === 4);
    check(JSON.stringify((await scanRows(page)).map((r) => [r.id, r.path])) === JSON.stringify(rows.map((r) => [r.id, r.path])), "same rows after a reload");
    check(!(await page.isHidden("#scan-summary")), "the summary survives the reload");
    await page.screenshot({ path: path.join(artefacts, "scan-results-zh-light.png") });

    // Process one row: it leaves the table, the file leaves the profile for the quarantine.
    const actionsFrom = Date.now();
    await page.click(`${rowOf("evil.exe")} [data-role=process]`);
    await page.waitForSelector(rowOf("evil.exe"), { state: "detached" });
    await waitFor("evil.exe quarantined", () => !fs.existsSync(scan.threats.evil));
    await waitFor("console quarantined it", () => out.includes("[扫描] 已隔离: evil.exe"));
    await page.click(".nav-item[data-view=quarantine]");
    await waitFor("quarantine row", async () => (await page.textContent("#quarantine-rows")).includes("evil.exe"));
    await page.click(".nav-item[data-view=scan]");

    // A file gone before it is processed: the row stays and the page says so (by keyboard).
    fs.rmSync(scan.threats.gone);
    await page.focus(`${rowOf("gone.exe")} [data-role=process]`);
    await page.keyboard.press("Enter");
    await waitFor("failure told", async () => (await page.textContent("#toast")).includes("未能隔离 gone.exe"));
    check(await page.isVisible("#toast.error"), "told as an error");
    await waitFor("row marked", async () => (await page.textContent(rowOf("gone.exe"))).includes("隔离失败"));
    await waitFor("console could not quarantine it", () => out.includes("[扫描] 隔离失败: gone.exe"));
    check((await scanRows(page)).length === 3, "the failed row stays");

    // Checked rows: all but the installer, skipped in one batch.
    await page.check("#scan-select-all");
    await page.uncheck(`${rowOf("setup.msi")} [data-role=check]`);
    check(await page.evaluate(() => document.getElementById("scan-select-all").indeterminate), "select-all shows a part selection");
    await page.click("#btn-skip-selected");
    await waitFor("skipped rows gone", async () => (await scanRows(page)).map((r) => r.name).join() === "setup.msi");
    await waitFor("batch skip", () => out.includes("[扫描] 批量处理 2 个项目, 动作: skip") && out.includes("[扫描] 已跳过: worm.exe"));
    check(fs.existsSync(scan.threats.worm), "a skipped file stays where it is");
    // And the rest for all at once.
    await page.click("#btn-process-all");
    await waitFor("table empty", async () => (await scanRows(page)).length === 0);
    await waitFor("installer quarantined", () => !fs.existsSync(scan.threats.msi));
    // All handled is not "nothing found".
    await waitForText(page, "#scan-empty", "发现的威胁都已处理。");
    await waitForText(page, "#quarantine-badge", "2");  // both quarantined

    // A destructive confirmation starts on "cancel": Enter alone keeps everything.
    await page.click(".nav-item[data-view=quarantine]");
    for (const [button, ok] of [["#quarantine-rows tr:first-child button.danger", "删除"], ["#btn-clear", "清空"], ["#btn-restore-all", "全部恢复"]]) {
      await page.click(button);
      await page.waitForSelector("#dialog:not([hidden])");
      const focused = await page.evaluate(() => document.activeElement.id);
      check(focused === "dialog-cancel" && (await page.textContent("#dialog-ok")) === ok, `${button}: cancel is the default, "${ok}" the action: ${focused}`);
      await page.keyboard.press("Enter");
      await page.waitForSelector("#dialog", { state: "hidden" });
    }
    check((await page.$$("#quarantine-rows tr")).length === 2 && (await api("get_state")).quarantine.length === 2, "nothing deleted or restored");
    askedNothing(actionsFrom, "the row actions");
    await page.click(".nav-item[data-view=scan]");

    // A second scan finds nothing: now the empty state.
    fs.rmSync(scan.threats.worm);
    await page.click("[data-scan-mode=quick]");
    await waitFor("second scan ended", async () => (await page.textContent("#scan-summary")) === "扫描完成：检查了 1 个文件，发现 0 个威胁。");
    await waitFor("empty state after a scan without threats", async () =>
      (await page.textContent("#scan-empty")) === "没有发现威胁。" && (await page.isVisible("#scan-empty")));

    // A custom scan whose folder choice is cancelled starts nothing: the hint again, not "nothing found".
    const starts = out.split("[扫描] 开始扫描").length;
    await page.click("[data-scan-mode=custom]");
    await page.waitForSelector("#dialog:not([hidden])");
    await page.click("#dialog-cancel");
    await waitFor("cards back", async () => !(await page.isDisabled("[data-scan-mode=custom]")));
    await waitFor("hint back", async () => !(await page.isHidden("#scan-hint")));
    check((await page.isHidden("#scan-progress")) && (await page.isHidden("#scan-results")), "no progress, no table after an empty choice");
    check(out.split("[扫描] 开始扫描").length === starts, "nothing started");

    // Cancelled from the page while it runs: the summary says so, here and on the home page.
    await page.click("[data-scan-mode=custom]");
    await page.waitForSelector("#dialog:not([hidden])");
    await page.fill("#dialog-input", shown(path.join(root, "many")));
    await page.click("#dialog-ok");
    await page.click("#btn-scan-cancel");
    await summaryShown();
    const cancelled = /^扫描已取消：停止前检查了 (\d+) 个文件，发现 [01] 个威胁。$/.exec(await page.textContent("#scan-summary"));
    check(cancelled && Number(cancelled[1]) < BIG_FILES + 1, "cancelled summary: " + (await page.textContent("#scan-summary")));
    await waitFor("cancelled from the page", () => out.includes("[扫描] 取消"));
    await page.click(".nav-item[data-view=home]");
    check(/ · 自定义扫描 · 已取消，发现 [01] 个威胁$/.test(await page.textContent("#last-scan")), "home: cancelled " + (await page.textContent("#last-scan")));
    await page.click(".nav-item[data-view=scan]");

    // A custom scan of the large files, paused from the page while it runs (once it counts: a
    // pause during the collection has no count to show until the scan goes on).
    const pauseFrom = Date.now();
    await page.click("[data-scan-mode=custom]");
    await page.waitForSelector("#dialog:not([hidden])");
    await page.fill("#dialog-input", shown(path.join(root, "many")));
    await page.click("#dialog-ok");
    await waitFor("a count to pause at", async () => (await scanStatus(page)).count !== "");
    await page.click("#btn-scan-pause");
    // The click only sends the page's request: wait until the console has taken it.
    let pausedState = null;
    try {
      await waitFor("the scan paused", async () => {
        pausedState = (await api("get_state")).scan;
        return pausedState.scan_paused && out.includes("[扫描] 暂停");
      });
    } catch (e) {
      throw new Error(e.message + ": " + JSON.stringify({ ...pausedState, results: undefined }));
    }
    check(pausedState.is_scanning, "a custom scan paused mid-way: " + JSON.stringify({ ...pausedState, results: undefined }));
    check(out.includes("[扫描] 开始扫描: " + shown(path.join(root, "many"))), "custom scan on the chosen folder");
    // Workers finish the file in hand: wait until the count stands still.
    let standing = null;
    await waitFor("count stands still", async () => {
      const a = (await api("get_state")).scan;
      await new Promise((r) => setTimeout(r, 300));
      const b = (await api("get_state")).scan;
      standing = b;
      return a.scanned_count === b.scanned_count && a.risk_count === b.risk_count && b.total > 0;
    });
    await waitFor("page shows the pause", async () => (await scanStatus(page)).phase === "已暂停");
    // The pause's answer has the counts as the pause holds them.
    await waitFor("page shows the count", async () => (await scanStatus(page)).count.startsWith(`已检查 ${standing.scanned_count} / ${standing.total} 个文件`));
    // Where the scan is: the folder being checked, below the one chosen.
    const pace = await page.textContent("#scan-pace");
    check(pace.startsWith(shown(path.join(root, "many"))), "the folder being checked: " + pace);
    askedNothing(pauseFrom, "a scan started, steered and paused");
    check(await page.isDisabled("[data-scan-mode=quick]") && (await page.isDisabled("[data-scan-mode=custom]")), "mode cards disabled while scanning");
    await page.click(".nav-item[data-view=home]");
    check(await page.isDisabled("#btn-home-scan"), "home scan button disabled while scanning");
    await page.click(".nav-item[data-view=scan]");
    const midStatus = await scanStatus(page);
    const midRows = await scanRows(page);
    check(JSON.stringify(midRows.map((r) => r.id)) === JSON.stringify(standing.results.map((r) => r.id)), "the table equals the results");
    // A reload mid-scan shows it whole.
    await page.reload();
    await page.waitForSelector("body[data-ready=true]");
    await page.click(".nav-item[data-view=scan]");
    await waitFor("scan after reload", async () => (await scanStatus(page)).running);
    // The status and the table are drawn in frames of their own after the state arrives.
    const settles = async (what, read, want) => {
      try {
        await waitFor(what, async () => JSON.stringify(await read()) === JSON.stringify(want));
        check(true, what);
      } catch (e) {
        check(false, what + ": " + JSON.stringify([want, await read()]));
      }
    };
    await settles("same progress after a reload", () => scanStatus(page), midStatus);
    await settles("same rows after a reload", () => scanRows(page), midRows);
    const pausedFrom = Date.now();
    for (const theme of ["light", "dark"]) {
      for (const lang of ["zh", "en"]) {
        await setLook(theme, lang);
        await page.screenshot({ path: path.join(artefacts, `scan-paused-${lang}-${theme}.png`) });
        const low = await page.evaluate(lowContrast);
        check(low.length === 0, `contrast >= 4.5 mid-scan ${theme}/${lang}: ${JSON.stringify(low)}`);
      }
    }
    await setLook("light", "zh");
    // A running scan is not polled: a paused one sends nothing, and the page asks for nothing.
    await waitFor("two seconds paused", async () => Date.now() - pausedFrom > 2200);
    askedNothing(pausedFrom, "a paused scan");

    // Resumed, it runs to its end; on screen the progress never goes back.
    await page.evaluate(() => {
      window.__percents = [];
      new MutationObserver(() => window.__percents.push(document.getElementById("scan-percent").textContent)).observe(
        document.getElementById("scan-percent"), { childList: true, characterData: true, subtree: true });
    });
    const resumedFrom = Date.now();
    await page.click("#btn-scan-pause");
    // 12.8 GB to hash: a slow machine beside other tests may take a minute or more.
    await summaryShown(150000);
    const percents = (await page.evaluate(() => window.__percents)).filter(Boolean).map((p) => parseInt(p, 10));
    check(percents.every((p, i) => i === 0 || p >= percents[i - 1]), "progress never goes back: " + percents.join(","));
    await waitFor("resumed from the page", () => out.includes("[扫描] 继续"));
    const endedAt = Date.now();
    await waitFor("deep.exe found", async () => (await scanRows(page)).some((r) => r.name === "deep.exe"));
    check((await page.textContent("#scan-summary")) === `扫描完成：检查了 ${BIG_FILES + 1} 个文件，发现 1 个威胁。`, "every file counted: " + (await page.textContent("#scan-summary")));

    // Keyboard through the scan view: every control reachable, the focus visible, Space acts.
    await page.focus("[data-scan-mode=custom]");
    const reached = [];
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press("Tab");
      reached.push(await page.evaluate(() => {
        const a = document.activeElement;
        return { id: a.id || a.dataset.role || a.tagName, outline: getComputedStyle(a).outlineStyle };
      }));
    }
    // The two "selected" buttons are disabled with nothing checked, so Tab passes them.
    const order = ["btn-process-all", "btn-skip-all", "scan-select-all", "check", "process", "skip"];
    check(reached.map((r) => r.id).join() === order.join(), "Tab order: " + reached.map((r) => r.id).join());
    check(reached.every((r) => r.outline !== "none"), "focus visible: " + JSON.stringify(reached));
    await page.focus(`${rowOf("deep.exe")} [data-role=check]`);
    await page.keyboard.press("Space");
    check(await page.isChecked(`${rowOf("deep.exe")} [data-role=check]`), "Space checks a row");
    check(!(await page.isDisabled("#btn-process-selected")), "checked rows can be acted on");
    // Resumed, ended and idle a while: the scan's calls said it all.
    await waitFor("idle a while", async () => Date.now() - endedAt > 3000);
    askedNothing(resumedFrom, "a scan resumed, ended and idle");

    // A custom scan of a few thousand threats: only the rows in view are drawn, every row is
    // reached by scrolling, and the page answers clicks while the rows come and after.
    const customScan = async (folder) => {
      await page.click(".nav-item[data-view=scan]");
      await page.click("[data-scan-mode=custom]");
      await page.waitForSelector("#dialog:not([hidden])");
      await page.fill("#dialog-input", shown(folder));
      await page.click("#dialog-ok");
    };
    const manyDir = makeManyThreats(root);
    const manyFrom = Date.now();
    await customScan(manyDir);
    await page.click(".nav-item[data-view=protection]");
    await page.waitForSelector("#view-protection:not([hidden])");
    await page.click(".nav-item[data-view=scan]");
    await page.waitForSelector("#view-scan:not([hidden])");
    await summaryShown(60000);
    await waitFor("every threat counted", async () => (await page.textContent("#scan-selection")) === `${MANY} 个威胁`);
    const drawnRows = await page.$$eval("#scan-rows tr", (r) => r.length);
    check(drawnRows > 0 && drawnRows < 60, "only the rows in view are drawn: " + drawnRows);
    const rowIds = async () => (await scanRows(page)).map((r) => Number((r.id || "s0").slice(1)));
    const scrollTo = (part) => page.$eval("#scan-scroll", (box, p) => { box.scrollTop = (box.scrollHeight - box.clientHeight) * p; }, part);
    await scrollTo(1);
    await waitFor("the last row", async () => (await rowIds()).includes(MANY));
    await scrollTo(0.5);
    await waitFor("the rows of the middle", async () => (await rowIds()).some((n) => Math.abs(n - MANY / 2) < 20));
    check((await scanRows(page)).every((r) => r.name.endsWith(".msi") && r.found === "MSI 规则"), "rows drawn whole");
    // A row far down the list acts like any other.
    const [deepRow] = (await scanRows(page)).filter((r) => r.id);
    await page.click(`#scan-rows tr[data-id="${deepRow.id}"] [data-role=skip]`);
    await waitFor("one fewer", async () => (await page.textContent("#scan-selection")) === `${MANY - 1} 个威胁`);
    check(!(await rowIds()).includes(Number(deepRow.id.slice(1))), "the skipped row left the table");
    check((await api("get_state")).scan.results_total === MANY - 1, "the console holds one fewer");
    askedNothing(manyFrom, "a scan of thousands of threats");
    await page.click(".nav-item[data-view=home]");
    await page.waitForSelector("#view-home:not([hidden])");
    await page.screenshot({ path: path.join(artefacts, "scan-many-home.png") });
    await page.click(".nav-item[data-view=scan]");
    await page.screenshot({ path: path.join(artefacts, "scan-many.png") });

    // Names that would lie are shown for what they are, on the page and in the state.
    const lying = makeLyingNames(root, sys.windows);
    await customScan(lying.dir);
    await summaryShown();
    const shownNames = Object.values(lying.names).sort();
    await waitFor("the lying names' rows", async () => JSON.stringify((await scanRows(page)).map((r) => r.name).sort()) === JSON.stringify(shownNames));
    for (const r of await scanRows(page)) {
      check(r.path.endsWith(r.name) && r.shownPath.endsWith(r.name) && !/[\u202a-\u202e\u2066-\u2069]/.test(r.text), "shown, not applied: " + JSON.stringify(r));
    }
    const stateNames = (await api("get_state")).scan.results.map((r) => r.file_name).sort();
    check(JSON.stringify(stateNames) === JSON.stringify(shownNames), "get_state names: " + stateNames);
    await page.screenshot({ path: path.join(artefacts, "scan-lying-names.png") });

    // A scan whose collection left extensions unsearched says which, in both languages.
    await customScan(makeDecoys(root));
    await summaryShown();
    await waitFor("unsearched named", async () => (await page.textContent("#scan-unsearched")).startsWith("未搜索的扩展名：.dll、.sys、.com、.scr、.msi。"));
    check((await page.textContent("#scan-summary")) === "扫描完成：检查了 0 个文件，发现 0 个威胁。", "summary: " + (await page.textContent("#scan-summary")));
    // Not told as nothing found.
    await waitForText(page, "#scan-empty", "在搜索过的文件中没有发现威胁。");
    await page.screenshot({ path: path.join(artefacts, "scan-unsearched-zh.png") });
    await setLook("dark", "en");
    check((await page.textContent("#scan-unsearched")).startsWith("Not searched: .dll, .sys, .com, .scr, .msi."), "English: " + (await page.textContent("#scan-unsearched")));
    const lowUnsearched = await page.evaluate(lowContrast);
    check(lowUnsearched.length === 0, "contrast >= 4.5 on the unsearched note: " + JSON.stringify(lowUnsearched));
    await page.screenshot({ path: path.join(artefacts, "scan-unsearched-en-dark.png") });
    await setLook("light", "zh", "home");
    check((await page.textContent("#last-scan")).endsWith(" · 自定义扫描 · 发现 0 个威胁（部分扩展名未搜索）"), "home: " + (await page.textContent("#last-scan")));

    // Keyboard: Tab reaches the navigation, Enter acts.
    await page.click(".nav-item[data-view=home]");
    await page.focus("#btn-close");
    await page.keyboard.press("Tab");
    check(await page.evaluate(() => document.activeElement.classList.contains("nav-item")), "Tab reaches navigation");
    await page.focus(".nav-item[data-view=settings]");
    await page.keyboard.press("Enter");
    check(!(await page.isHidden("#view-settings")), "Enter opens the view");

    // Every view in both themes and both languages; the theme and language switches are the
    // page's own controls, and the console logs each change.
    for (const theme of ["light", "dark"]) {
      await page.click(".nav-item[data-view=settings]");
      await page.click(`[data-theme-choice=${theme}]`);
      for (const lang of ["zh", "en"]) {
        await page.click(".nav-item[data-view=settings]");
        await page.click(`[data-lang-choice=${lang}]`);
        for (const view of VIEWS) {
          await page.click(`.nav-item[data-view=${view}]`);
          await page.screenshot({ path: path.join(artefacts, `view-${view}-${lang}-${theme}.png`) });
          const low = await page.evaluate(lowContrast);
          check(low.length === 0, `contrast >= 4.5 in the ${view} view ${theme}/${lang}: ${JSON.stringify(low)}`);
        }
      }
    }
    await waitFor("appearance logged", () =>
      out.includes("[配置] 主题已切换为: dark") && out.includes("[配置] 语言已切换为: en"));
    check((await page.textContent(".nav-item[data-view=home]")) === "Home", "English texts");
    // The console keeps them: a page with no storage of its own shows them at load.
    const saved = JSON.parse(fs.readFileSync(path.join(root, "config", sys.settingsFolder, "settings.json"), "utf8"));
    check(saved.theme === "dark" && saved.language === "en", "the settings saved: " + JSON.stringify(saved));
    const fresh = await browser.newContext({ viewport: { width: 1000, height: 648 } });
    const again = await fresh.newPage();
    await again.goto(address);
    await again.waitForSelector("body[data-ready=true]");
    check((await again.evaluate(() => document.documentElement.dataset.theme)) === "dark", "the saved theme shown");
    check((await again.textContent(".nav-item[data-view=home]")) === "Home", "the saved language shown");
    await fresh.close();

    check(pageErrors.length === 0, "no page errors: " + pageErrors.join("; "));
    // A request without the token is refused by the console.
    const refused = await page.evaluate(async () => (await fetch("/api/get_config", { method: "POST", body: "[]" })).status);
    check(refused === 403, "no token, no answer");
    check(token.length === 64 && !out.includes(token), "token never logged");

    // Closing while the active defense runs asks, and starts on keeping protection on.
    await page.click("#btn-close");
    await page.waitForSelector("#dialog:not([hidden])");
    check((await page.textContent("#dialog-text")).includes("stops process protection"), "the close says what quitting stops");
    check(await page.evaluate(() => document.activeElement.id === "dialog-ok"), "keeping protection on is the default");
    check((await page.textContent("#dialog-ok")) === "Keep protecting in the background", "the keep choice");
    check((await page.textContent("#dialog-alt")) === "Quit QORVA", "the quit choice");
    await page.screenshot({ path: path.join(artefacts, "e2e-close-confirm.png") });
    await page.keyboard.press("Escape");
    await page.waitForSelector("#dialog", { state: "hidden" });
    check((await protection()).monitor_running, "still protecting");
    // Keep: the window goes (its address file with it), the console and its protection stay.
    await page.click("#btn-close");
    await page.waitForSelector("#dialog:not([hidden])");
    await page.keyboard.press("Enter");
    await waitFor("the window closed to the background", () =>
      out.includes("[系统] 窗口已关闭, QORVA 在后台继续防护") && !fs.existsSync(addressFile));
    check(qorva.exitCode === null && qorva.signalCode === null, "the console goes on in the background");
    check((await protection()).monitor_running, "still protecting in the background");
    // Quit ends the console.
    await page.click("#btn-close");
    await page.waitForSelector("#dialog:not([hidden])");
    await page.click("#dialog-alt");
    const code = await Promise.race([exited, new Promise((r) => setTimeout(() => r("timeout"), 10000 * sys.patience))]);
    check(code === 0, "console exits with 0 after close, got " + code);
    check(!fs.existsSync(addressFile), "the address file goes with the console");
    // The page left behind says, in its own words, that the console is gone.
    const lost = "Lost the connection to the console; reconnecting…";
    await waitFor("connection loss shown", async () => (await page.textContent("#nav-foot")) === lost);
    await page.click(".nav-item[data-view=home]");
    await page.click("#btn-check-file");
    await waitFor("a failed command told", async () => (await page.textContent("#toast")) === lost);
    check(!(await page.textContent("body")).includes("Failed to fetch"), "no browser error text");
    console.log("page e2e passed; screenshots in " + artefacts);
  } catch (e) {
    if (page) await page.screenshot({ path: path.join(artefacts, "e2e-failure.png") }).catch(() => {});
    throw e;
  } finally {
    if (browser) await browser.close();
    if (scope) await scope.close();
    if (qorva && qorva.exitCode === null && qorva.signalCode === null) {
      qorva.kill();
      await exited;
    }
    fs.writeFileSync(path.join(artefacts, "console-output.txt"), out);
    fs.rmSync(root, { recursive: true, force: true });
  }
}

// Runs in the page: every visible text whose contrast with its background is below 4.5:1.
function lowContrast() {
  const parse = (c) => {
    const m = c.match(/rgba?\(([^)]+)\)/);
    if (!m) return null;
    const p = m[1].split(",").map((x) => parseFloat(x));
    return { r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1 };
  };
  const lum = ({ r, g, b }) => {
    const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const background = (node) => {
    for (let n = node; n; n = n.parentElement) {
      const c = parse(getComputedStyle(n).backgroundColor);
      if (c && c.a > 0.5) return c;
    }
    return parse(getComputedStyle(document.body).backgroundColor);
  };
  const low = [];
  for (const node of document.querySelectorAll("body *")) {
    if (!node.offsetParent && node.tagName !== "BODY") continue;
    const own = [...node.childNodes].some((c) => c.nodeType === 3 && c.textContent.trim());
    if (!own) continue;
    const style = getComputedStyle(node);
    if (style.visibility === "hidden" || parseFloat(style.opacity) < 1) continue;
    if (node.closest(":disabled, [disabled]")) continue;  // disabled controls are exempt
    const fg = parse(style.color);
    const bg = background(node);
    const [a, b] = [lum(fg), lum(bg)].sort((x, y) => y - x);
    const ratio = (a + 0.05) / (b + 0.05);
    if (ratio < 4.5) low.push({ text: node.textContent.trim().slice(0, 30), ratio: ratio.toFixed(2) });
  }
  return low;
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(1);
});
