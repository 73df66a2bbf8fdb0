// The page against a real console in headless Chromium: a file checked, a threat stopped by the
// active defense shown in the quarantine list and restored from the page, every view in both
// languages and both themes.
//   node page_e2e.cjs <QORVA executable> <page folder (UI)> <artefact folder>
"use strict";
const { chromium } = require("playwright-core");
const { spawn } = require("child_process");
const crypto = require("crypto");
const fs = require("fs");
const os = require("os");
const path = require("path");

const [qorvaExe, uiDir, artefacts] = process.argv.slice(2);
if (!qorvaExe || !uiDir || !artefacts) {
  console.error("usage: page_e2e.cjs QORVA UI_DIR ARTEFACT_DIR");
  process.exit(2);
}
const CHROMIUM = process.env.QORVA_CHROMIUM || "/usr/bin/chromium";
const VIEWS = ["home", "scan", "protection", "quarantine", "tools", "settings"];

function check(cond, what) {
  if (!cond) throw new Error("check failed: " + what);
}

async function waitFor(what, fn, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function makeInstall(root) {
  const install = path.join(root, "install");
  fs.cpSync(uiDir, path.join(install, "UI"), { recursive: true });
  // A program of our own whose digest is black-listed: a copy of sleep made unique.
  const bad = path.join(root, "bad", "evil-tool");
  fs.mkdirSync(path.dirname(bad), { recursive: true });
  fs.writeFileSync(bad, Buffer.concat([fs.readFileSync("/bin/sleep"), crypto.randomBytes(32)]));
  fs.chmodSync(bad, 0o755);
  const digest = crypto.createHash("sha256").update(fs.readFileSync(bad)).digest("hex").toUpperCase();
  const lists = path.join(install, "Engine", "virus", "virus-SHA-256");
  fs.mkdirSync(path.join(lists, "black"), { recursive: true });
  fs.mkdirSync(path.join(lists, "white"), { recursive: true });
  fs.writeFileSync(path.join(lists, "black", "QORVA Security-virus.json"), JSON.stringify({ file_hashes: [digest] }));
  fs.writeFileSync(path.join(lists, "white", "QORVA Security-white.json"), JSON.stringify({ file_hashes: [] }));
  const clean = path.join(root, "clean.txt");
  fs.writeFileSync(clean, "nothing to see here\n".repeat(100));
  return { install, bad, clean };
}

async function main() {
  fs.mkdirSync(artefacts, { recursive: true });
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "qorva-e2e-"));
  const run = path.join(root, "run");
  fs.mkdirSync(run, { mode: 0o700 });
  fs.mkdirSync(path.join(root, "profile"));
  const { install, bad, clean } = makeInstall(root);

  const env = {
    ...process.env,
    QORVA_WINDOW: "headless",
    QORVA_INSTALL_ROOT: install,
    USERPROFILE: path.join(root, "profile"),
    XDG_RUNTIME_DIR: run,
    // The active defense acts on this test's own process subtree and nothing else.
    QORVA_PROCESS_SCOPE: String(process.pid),
    DBUS_SESSION_BUS_ADDRESS: "unix:path=" + path.join(root, "no-bus"),
  };
  const qorva = spawn(qorvaExe, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  qorva.stdout.on("data", (d) => (out += d));
  qorva.stderr.on("data", (d) => (out += d));
  const exited = new Promise((r) => qorva.on("exit", (code) => r(code)));
  let browser = null;
  let evil = null;
  try {
    const addressFile = await waitFor("address file line", () => {
      const m = /\[系统\] 页面地址文件: (.*)\n/.exec(out);
      return m && m[1];
    });
    check((fs.statSync(addressFile).mode & 0o777) === 0o600, "address file is private");
    const address = fs.readFileSync(addressFile, "utf8").trim();
    const token = new URL(address).hash.replace("#token=", "");
    await waitFor("engines", () => out.includes("[系统] 所有引擎加载完成"));

    browser = await chromium.launch({
      executablePath: CHROMIUM,
      args: ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync"],
    });
    const context = await browser.newContext({ viewport: { width: 1000, height: 648 } });
    const page = await context.newPage();
    const pageErrors = [];
    page.on("pageerror", (e) => pageErrors.push(String(e)));
    page.on("console", (m) => m.type() === "error" && pageErrors.push(m.text()));
    await page.goto(address);
    await page.waitForSelector("body[data-ready=true]");
    check((await page.textContent("#status-title")) === "已受保护", "home says protected");
    check((await page.textContent("#stat-black")).includes("1"), "black list count shown");

    // The single-file check: the page is asked for the path, the verdict card follows.
    await page.click("#btn-check-file");
    await page.waitForSelector("#dialog:not([hidden])");
    await page.fill("#dialog-input", bad);
    await page.click("#dialog-ok");
    await page.waitForSelector("#verdict:not([hidden])");
    check((await page.textContent("#verdict-message")) === "病毒库匹配", "black-listed verdict");
    check((await page.textContent("#verdict-pill")) === "危险", "marked dangerous");
    await page.click("#btn-check-file");
    await page.fill("#dialog-input", clean);
    await page.press("#dialog-input", "Enter");
    await waitFor("clean verdict", async () => (await page.textContent("#verdict-path")) === clean);
    check((await page.textContent("#verdict-pill")) === "安全", "clean file safe");
    await page.screenshot({ path: path.join(artefacts, "e2e-verdict.png") });

    // A black-listed program this test starts: the active defense ends and quarantines it.
    evil = spawn(bad, ["30"], { stdio: "ignore" });
    await page.click(".nav-item[data-view=quarantine]");
    const row = await page.waitForSelector("#quarantine-rows tr", { timeout: 15000 });
    check((await row.textContent()).includes("evil-tool"), "quarantined row shows the file");
    check((await page.textContent("#quarantine-badge")) === "1", "badge counts it");
    await waitFor("threat gone", () => !fs.existsSync(bad));
    await page.screenshot({ path: path.join(artefacts, "e2e-quarantined.png") });

    // A reload loses nothing.
    await page.reload();
    await page.waitForSelector("body[data-ready=true]");
    await page.click(".nav-item[data-view=quarantine]");
    await page.waitForSelector("#quarantine-rows tr");
    await page.click(".nav-item[data-view=protection]");
    await waitFor("interception shown", async () => (await page.textContent("#interceptions")).includes("evil-tool"));

    await page.click(".nav-item[data-view=quarantine]");
    await page.click("#quarantine-rows tr button:has-text('恢复')");
    await page.waitForSelector("#quarantine-empty:not([hidden])");
    await waitFor("file restored", () => fs.existsSync(bad));
    check(out.includes("[隔离区] 已恢复: evil-tool"), "store logged the restore");
    await page.screenshot({ path: path.join(artefacts, "e2e-restored.png") });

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
        }
        const low = await page.evaluate(lowContrast);
        check(low.length === 0, `contrast >= 4.5 in ${theme}/${lang}: ${JSON.stringify(low)}`);
      }
    }
    await waitFor("appearance logged", () =>
      out.includes("[配置] 主题已切换为: dark") && out.includes("[配置] 语言已切换为: en"));
    check((await page.textContent(".nav-item[data-view=home]")) === "Home", "English texts");

    check(pageErrors.length === 0, "no page errors: " + pageErrors.join("; "));
    // A request without the token is refused by the console.
    const refused = await page.evaluate(async () => (await fetch("/api/get_config", { method: "POST", body: "[]" })).status);
    check(refused === 403, "no token, no answer");
    check(token.length === 64 && !out.includes(token), "token never logged");

    // The page's close button ends the console.
    await page.click("#btn-close");
    const code = await Promise.race([exited, new Promise((r) => setTimeout(() => r("timeout"), 10000))]);
    check(code === 0, "console exits with 0 after close, got " + code);
    console.log("page e2e passed; screenshots in " + artefacts);
  } finally {
    if (browser) await browser.close();
    if (evil && evil.exitCode === null && evil.signalCode === null) evil.kill();
    if (qorva.exitCode === null && qorva.signalCode === null) qorva.kill();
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
