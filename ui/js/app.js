// The console page: views, the page functions the console calls, and the bridge commands.
import { contentStatus, contentTexts } from "./content.js";
import { PAGE_FUNCTIONS } from "./protocol.js";
import { STRINGS } from "./strings.js";
import { bridge, connectEvents } from "./transport.js";

const VERSION = "0.1.0";
const ACCENTS = ["#0067c0", "#0f7b6c", "#8e44ad", "#c2410c", "#be185d", "#374151"];
const PROTECTION_KEYS = ["p_proc", "p_dl", "p_file"];
const MODES = ["quick", "full", "custom"];
const ENGINES = ["hash_db", "msi", "heuristic"];
const SETTING_KEYS = ["s_ai", "s_cloud", "s_boot", "s_menu"];
const VERDICT_STATES = ["safe", "dangerous", "lists_only", "not_checked"];
const VERDICT_ENGINES = ["white_list", "user_allow", "msi", "hash_db", "heuristic"];
const UNCHECKED_REASONS = ["missing", "unreadable", "not_a_file", "too_small", "model_off", "model_switched_off", "model_failed", "no_engines"];
const MAX_INTERCEPTIONS = 50;
const CONTROLS = "button, input, select, textarea, a, label, [role=switch], [role=radio], [tabindex]";

const state = {
  lang: "zh",
  theme: "light",
  accent: "#0067c0",
  // The switches as the console reports them; null until it has (or when it does not say).
  switches: Object.fromEntries([...PROTECTION_KEYS, ...SETTING_KEYS].map((k) => [k, null])),
  available: Object.fromEntries([...PROTECTION_KEYS, ...SETTING_KEYS].map((k) => [k, null])),
  quarantine: [],
  interceptions: [],
  engines: null,
  content: null, // the engines' content and the last update check
  monitorRunning: false,
  roads: {}, // the road of each protection: "fanotify", "inotify", "windows"; exec: "fanotify" or "active_defense"
  problems: {}, // what went wrong with a protection's watch, as the console said it
  scan: {
    running: false,
    paused: false,
    phase: "idle",
    scanned: 0,
    total: 0,
    percent: 0,
    risks: 0,
    mode: null,
    outcome: null, // the scan that ended last, as the scan view reports it; null: nothing to report
    id: 0, // the newest scan the page knows of (the console numbers them); older ones' calls drop
    endedId: 0, // the newest scan whose end the page knows
    starting: false,
    acting: false,
  },
  scanChecked: new Set(),
  lastScan: null,
  view: "home",
  verdict: null,
  offline: false,
};

const $ = (id) => document.getElementById(id);

function t(key, vars = {}) {
  let text = (STRINGS[state.lang] || STRINGS.zh)[key] ?? STRINGS.zh[key] ?? key;
  for (const [k, v] of Object.entries(vars)) text = text.split("{" + k + "}").join(String(v));
  return text;
}

// English counts: "1 entry", not "1 entries".
function tn(key, n, vars = {}) {
  const one = key + "_one";
  const table = STRINGS[state.lang] || STRINGS.zh;
  return t(Number(n) === 1 && one in table ? one : key, { n, ...vars });
}

// Bidirectional controls, line and paragraph separators and control characters in a name are
// shown as escapes, never applied: no name can reorder the text around it or pass for another.
// The console sends names escaped so already; this holds for any text that comes without.
const HIDDEN_CHARS = /[\u0000-\u001F\u007F-\u009F\u061C\u200E\u200F\u2028-\u202E\u2066-\u2069]/g;
const shownName = (text) =>
  String(text ?? "").replace(HIDDEN_CHARS, (c) => "\\u" + c.charCodeAt(0).toString(16).padStart(4, "0"));
// A name in its own direction box: right-to-left letters in it keep to themselves.
const nameBox = (text) => el("bdi", { text: shownName(text) });

function el(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === "text") node.textContent = v;
    else if (k === "class") node.className = v;
    else if (k.startsWith("on")) node.addEventListener(k.slice(2), v);
    else node.setAttribute(k, v);
  }
  for (const c of children) node.append(c);
  return node;
}

// ---- feedback -------------------------------------------------------------------------------

let toastTimer = 0;
function toast(text, isError = false) {
  const box = $("toast");
  box.textContent = text;
  box.classList.toggle("error", isError);
  box.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => (box.hidden = true), isError ? 6000 : 3000);
}

// A request that reached no console is a lost connection, told in the page's words.
const isOffline = (e) => !!e && e.status === 0;

function showError(e) {
  if (isOffline(e)) toast(t("offline"), true);
  else toast(t("error_prefix") + (e && e.message ? e.message : String(e)), true);
}

// Why the console did not do what it was asked, in the page's words.
const WHY = ["missing", "changed", "no_store", "no_copy", "not_found", "no_window"];
function whyText(answer) {
  const reason = answer && answer.reason;
  if (WHY.includes(reason)) return t("why_" + reason);
  if (answer && typeof answer.error === "string" && answer.error) return t("why_failed", { error: shownName(answer.error) });
  return t("why_other");
}

// Disables the button while the work runs; a failure is shown, never swallowed.
async function busy(button, work) {
  if (button) button.disabled = true;
  try {
    return await work();
  } catch (e) {
    showError(e);
    return undefined;
  } finally {
    if (button) button.disabled = false;
  }
}

// ---- dialog ---------------------------------------------------------------------------------

let dialogResolve = null;
// A confirmation starts on "cancel": Enter alone never does what it asks about.
// An `altText` adds a third choice, which resolves to "alt"; `focusOk` starts on the main choice
// (a dialog whose main choice is the safe one).
function openDialog({ title, text, input = false, placeholder = "", okText = "", danger = false, altText = "", focusOk = false }) {
  if (dialogResolve) dialogResolve(null);
  const box = $("dialog");
  $("dialog-title").textContent = title;
  $("dialog-text").textContent = text;
  const field = $("dialog-input");
  field.hidden = !input;
  field.value = "";
  field.placeholder = placeholder;
  field.setAttribute("aria-label", placeholder || title);
  const ok = $("dialog-ok");
  ok.textContent = okText || t("ok");
  ok.className = danger ? "btn danger" : "btn primary";
  const alt = $("dialog-alt");
  alt.hidden = !altText;
  alt.textContent = altText;
  alt.className = danger ? "btn" : "btn danger";
  const returnFocus = document.activeElement;
  box.hidden = false;
  (input ? field : focusOk ? ok : $("dialog-cancel")).focus();
  return new Promise((resolve) => {
    dialogResolve = (value) => {
      dialogResolve = null;
      box.hidden = true;
      if (returnFocus && returnFocus.focus) returnFocus.focus();
      resolve(value);
    };
  });
}

function bindDialog() {
  $("dialog-ok").addEventListener("click", () => dialogResolve && dialogResolve($("dialog-input").hidden ? "" : $("dialog-input").value));
  $("dialog-cancel").addEventListener("click", () => dialogResolve && dialogResolve(null));
  $("dialog-alt").addEventListener("click", () => dialogResolve && dialogResolve("alt"));
  $("dialog").addEventListener("keydown", (e) => {
    if (e.key === "Escape") dialogResolve && dialogResolve(null);
    if (e.key === "Enter" && e.target === $("dialog-input")) dialogResolve && dialogResolve($("dialog-input").value);
    if (e.key === "Tab") {
      // Keep the focus inside the dialog while it is open.
      const items = [...$("dialog").querySelectorAll("input:not([hidden]), button:not([hidden])")];
      const i = items.indexOf(document.activeElement);
      const next = e.shiftKey ? (i <= 0 ? items.length - 1 : i - 1) : (i + 1) % items.length;
      items[next].focus();
      e.preventDefault();
    }
  });
}

const confirmAction = async (title, text, okText) => (await openDialog({ title, text, okText, danger: true })) !== null;

// ---- appearance -----------------------------------------------------------------------------

function luminance(hex) {
  const v = hex.replace("#", "");
  const c = [0, 2, 4].map((i) => parseInt(v.slice(i, i + 2), 16) / 255);
  const [r, g, b] = c.map((x) => (x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4));
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

function applyAppearance() {
  const root = document.documentElement;
  root.dataset.theme = state.theme;
  root.lang = state.lang === "en" ? "en" : "zh-CN";
  const accent = /^#[0-9a-fA-F]{6}$/.test(state.accent) ? state.accent : "#0067c0";
  root.style.setProperty("--accent", accent);
  // Text on the accent: whichever of white and near-black reads better.
  const l = luminance(accent);
  const onWhite = 1.05 / (l + 0.05);
  const onDark = (l + 0.05) / (luminance("#1b1f24") + 0.05);
  root.style.setProperty("--accent-fg", onWhite >= onDark ? "#FFFFFF" : "#1B1F24");
  const n = parseInt(accent.slice(1), 16);
  root.style.setProperty("--accent-soft", `rgba(${n >> 16}, ${(n >> 8) & 255}, ${n & 255}, ${state.theme === "dark" ? 0.28 : 0.1})`);
  if (state.theme === "dark") root.style.setProperty("--focus", "#7CC0FF");
  else root.style.setProperty("--focus", accent);
  for (const b of document.querySelectorAll("[data-theme-choice]")) b.setAttribute("aria-checked", String(b.dataset.themeChoice === state.theme));
  for (const b of document.querySelectorAll("[data-lang-choice]")) b.setAttribute("aria-checked", String(b.dataset.langChoice === state.lang));
  for (const b of document.querySelectorAll(".swatch")) b.setAttribute("aria-checked", String(b.dataset.accent === accent.toLowerCase()));
}

function applyStrings() {
  for (const node of document.querySelectorAll("[data-i18n]")) node.textContent = t(node.dataset.i18n);
  // Only the icon buttons get a tooltip: one on a group would cover the controls in it.
  for (const node of document.querySelectorAll("[data-i18n-label]")) node.setAttribute("aria-label", t(node.dataset.i18nLabel));
  for (const node of document.querySelectorAll("[data-i18n-title]")) node.title = t(node.dataset.i18nTitle);
  for (const node of document.querySelectorAll("[data-i18n-placeholder]")) node.placeholder = t(node.dataset.i18nPlaceholder);
  renderAll();
}

// ---- views ----------------------------------------------------------------------------------

function showView(name) {
  state.view = name;
  for (const section of document.querySelectorAll(".view")) section.hidden = section.dataset.view !== name;
  for (const item of document.querySelectorAll(".nav-item")) {
    if (item.dataset.view === name) item.setAttribute("aria-current", "page");
    else item.removeAttribute("aria-current");
  }
  // The history as it stands: the quarantine's actions reach it without a call of their own.
  if (name === "protection") loadHistory();
}

function engineText(list) {
  if (!list || !list.present) return t("loading");
  return list.loaded ? tn("count_entries", list.count) : t("not_loaded");
}

function renderHome() {
  const e = state.engines;
  const card = $("status-card");
  let kind = "loading";
  if (state.switches.p_proc === false || state.available.p_proc === false) kind = "risk";
  else if (state.monitorRunning) kind = contentStatus(state.content);
  card.classList.toggle("risk", kind === "risk");
  card.classList.toggle("warn", kind === "demo" || kind === "stale");
  // Only a switch that is there and off can be switched on from here.
  $("btn-turn-on").hidden = !(state.switches.p_proc === false && state.available.p_proc === true);
  $("status-title").textContent = t("status_" + kind);
  $("status-detail").textContent = t("status_" + kind + "_detail");
  $("stat-black").textContent = engineText(e && e.virus_db);
  $("stat-white").textContent = engineText(e && e.white_db);
  const ai = e && e.ai_detector;
  $("stat-ai").textContent = !ai || !ai.present ? t("loading") : aiText(ai);
  $("last-scan").textContent = lastScanText();
  $("btn-home-scan").disabled = state.scan.running || state.scan.starting;
  renderVerdict();
}

// What the check found. A console that does not say is taken at its word only for "dangerous".
function verdictState(result) {
  if (VERDICT_STATES.includes(result.state)) return result.state;
  return result.safe === false ? "dangerous" : "not_checked";
}

// The verdict in the page's language, from what decided it (the message is the engines' text).
function verdictTexts(kind, result) {
  if (kind === "safe" || kind === "dangerous") {
    const engine = VERDICT_ENGINES.includes(result.engine) ? result.engine : "other";
    const key = `msg_${kind}_${engine}`;
    return { message: t(key in STRINGS.zh ? key : `msg_${kind}_other`), note: "" };
  }
  const reason = UNCHECKED_REASONS.includes(result.reason) ? result.reason : "other";
  return { message: t("reason_" + reason), note: t("note_" + kind) };
}

function renderVerdict() {
  const card = $("verdict");
  const v = state.verdict;
  card.hidden = !v;
  if (!v) return;
  const kind = verdictState(v.result);
  for (const k of VERDICT_STATES) card.classList.toggle(k, k === kind);
  card.dataset.state = kind;
  $("verdict-title").textContent = t("verdict_title");
  $("verdict-pill").textContent = t("verdict_" + kind);
  $("verdict-path").replaceChildren(nameBox(v.shownPath));
  const texts = verdictTexts(kind, v.result);
  $("verdict-message").textContent = texts.message;
  $("verdict-note").textContent = texts.note;
  $("verdict-note").hidden = !texts.note;
  // A bar only for the model's own score: the lists and the .msi rule do not score.
  const raw = Number(v.result.score);
  const scored = v.result.engine === "heuristic" && Number.isFinite(raw);
  const score = Math.max(0, Math.min(1, scored ? raw : 0));
  $("verdict-meter").hidden = !scored;
  $("verdict-score").hidden = !scored;
  $("verdict-bar").style.width = (score * 100).toFixed(1) + "%";
  $("verdict-meter").setAttribute("aria-valuenow", String(Math.round(score * 100)));
  $("verdict-meter").setAttribute("aria-label", t("score", { s: score.toFixed(4) }));
  $("verdict-score").textContent = t("score", { s: score.toFixed(4) });
  const offer = kind === "dangerous" && !v.quarantined;
  $("verdict-actions").hidden = !offer && !v.quarantined;
  $("btn-verdict-quarantine").hidden = !offer;
  $("btn-verdict-allow").hidden = !offer;
  $("btn-verdict-quarantine").setAttribute("aria-label", t("verdict_quarantine") + " " + shownName(v.name));
  $("verdict-status").textContent = v.quarantined ? t("verdict_quarantined") : "";
}

async function quarantineChecked(button) {
  const v = state.verdict;
  if (!v) return;
  const name = shownName(v.name);
  // The store keeps its reasons in Chinese: the engines' message is the reason.
  const answer = await busy(button, () => bridge.quarantine_file(v.path, String(v.result.message ?? "")));
  if (answer && answer.ok) {
    v.quarantined = true;
    addItem(answer.item);
    renderQuarantine();
    toast(t("verdict_quarantined_toast", { name }));
    if (state.verdict === v) $("btn-check-file").focus();
  } else if (answer) {
    toast(t("verdict_quarantine_failed", { name, why: whyText(answer) }), true);
  }
  renderVerdict();
}

// The stored labels of the engines (the store and the log keep them in Chinese).
const LABELS = {
  "病毒库匹配 (SHA-256)": "label_hash_sha",
  "病毒库匹配": "label_hash",
  "MSI文件 (直接判毒)": "label_msi",
  "未知威胁": "label_unknown",
};
const AI_LABEL = /^AI检测(?: \(分数: ([0-9.]+)\)|分数: ([0-9.]+))$/;

// A known label in the page's language; free text as it is.
function labelText(label) {
  const text = String(label ?? "");
  if (LABELS[text]) return t(LABELS[text]);
  const m = AI_LABEL.exec(text);
  if (m) return t("label_ai", { s: m[1] || m[2] });
  return text;
}

function threatText(record) {
  const text = labelText(record.threat_name);
  if (text !== String(record.threat_name ?? "") || !ENGINES.includes(record.engine)) return text;
  // An unknown label from a known engine: the engine's own words.
  if (record.engine === "hash_db") return t("label_hash_sha");
  if (record.engine === "msi") return t("label_msi");
  return typeof record.score === "number" ? t("label_ai", { s: record.score.toFixed(4) }) : t("found_heuristic");
}

function formatSize(n) {
  n = Number(n) || 0;
  if (n < 1024) return n + " B";
  if (n < 1048576) return (n / 1024).toFixed(1) + " KB";
  if (n < 1073741824) return (n / 1048576).toFixed(1) + " MB";
  return (n / 1073741824).toFixed(2) + " GB";
}

function renderQuarantine() {
  const body = $("quarantine-rows");
  body.replaceChildren();
  for (const item of state.quarantine) {
    const restore = el("button", { type: "button", class: "btn small", text: t("restore") });
    restore.addEventListener("click", () => restoreOne(restore, item));
    const del = el("button", { type: "button", class: "btn small danger", text: t("delete") });
    del.addEventListener("click", async () => {
      if (await confirmAction(t("confirm_delete_title"), t("confirm_delete_text", { name: shownName(item.name) }), t("confirm_delete_ok"))) {
        await deleteOne(del, item);
      }
    });
    restore.setAttribute("aria-label", t("restore") + " " + shownName(item.name));
    del.setAttribute("aria-label", t("delete") + " " + shownName(item.name));
    body.append(
      el("tr", { "data-id": item.id }, [
        el("td", { title: shownName(item.name), class: "name", text: shownName(item.name) }),
        el("td", { title: shownName(item.path), class: "path tail" }, [nameBox(item.path)]),
        el("td", { text: labelText(item.reason) || "—", title: labelText(item.reason) }),
        el("td", { text: item.time }),
        el("td", { text: formatSize(item.size) }),
        el("td", { class: "cell-actions" }, [el("div", { class: "actions" }, [restore, allowQuarantined(item), del])]),
      ]),
    );
  }
  const n = state.quarantine.length;
  $("quarantine-table").hidden = n === 0;
  $("quarantine-empty").hidden = n !== 0;
  $("btn-restore-all").disabled = n === 0;
  $("btn-clear").disabled = n === 0;
  const badge = $("quarantine-badge");
  badge.hidden = n === 0;
  badge.textContent = String(n);
}

// The store's commands answer what they did: an item that left the store leaves the list at
// once (its page call may come after the answer), a failure is told with its reason.
function dropItem(id) {
  const i = state.quarantine.findIndex((q) => q.id === id);
  if (i >= 0) state.quarantine.splice(i, 1);
  renderQuarantine();
}

async function restoreOne(button, item) {
  const answer = await busy(button, () => bridge.quarantine_restore(item.id));
  if (!answer) return;
  if (answer.ok) {
    dropItem(item.id);
    tellRestored([answer]);
  } else {
    toast(t("restore_failed", { names: shownName(item.name), why: whyText(answer) }), true);
  }
}

async function deleteOne(button, item) {
  const answer = await busy(button, () => bridge.quarantine_delete(item.id));
  if (!answer) return;
  if (answer.ok) dropItem(item.id);
  else toast(t("delete_failed", { names: shownName(item.name), why: whyText(answer) }), true);
}

// Names of what failed, a few of them.
function failedNames(list) {
  const names = list.slice(0, 20).map((f) => shownName(f.name || f.id));
  if (list.length > names.length) names.push("…");
  return names.join(t("list_sep"));
}

// One reason for all of them, or the general one.
function sharedWhy(list) {
  const reasons = new Set(list.map((f) => f.reason));
  return reasons.size === 1 ? whyText(list[0]) : t("why_other");
}

async function restoreAll(button) {
  const answer = await busy(button, () => bridge.quarantine_restore_all());
  if (!answer) return;
  const restored = Array.isArray(answer.restored) ? answer.restored : [];
  const failed = Array.isArray(answer.failed) ? answer.failed : [];
  for (const r of restored) dropItem(r.id);
  if (failed.length) toast(t("restore_failed", { names: failedNames(failed), why: sharedWhy(failed) }), true);
  else if (!answer.ok) toast(t("error_prefix") + whyText(answer), true);
  else if (restored.length) tellRestored(restored);
}

async function clearAll(button, items) {
  const answer = await busy(button, () => bridge.quarantine_clear());
  if (!answer) return;
  if (!answer.ok) {
    toast(t("delete_failed", { names: failedNames(items), why: whyText(answer) }), true);
    return;
  }
  state.quarantine = [];
  renderQuarantine();
  if (count(answer.copies_kept) > 0) toast(t("clear_copies_kept", { n: count(answer.copies_kept) }), true);
}

// Where restored files went: their old paths, or a ".restored" name beside a file that took it.
function tellRestored(list) {
  if (list.length === 1) {
    const [r] = list;
    toast(t(r.renamed ? "restored_renamed" : "restored_one", { name: shownName(r.name), path: shownName(r.restored_to) }));
    return;
  }
  const renamed = list.filter((r) => r.renamed).length;
  toast(t(renamed ? "restored_n_renamed" : "restored_n", { n: list.length, k: renamed }));
}

function lastScanText() {
  const sc = state.scan;
  if (sc.running) return sc.phase === "collecting" ? t("home_collecting") : t("home_scanning", { p: sc.percent });
  const last = state.lastScan;
  if (!last) return t("never_scanned");
  const vars = { time: last.time, mode: MODES.includes(last.mode) ? t("scan_" + last.mode) : t("nav_scan"), n: last.risks };
  if (last.cancelled) return t("last_scan_cancelled", vars);
  // A scan that left extensions unsearched is never told as a whole one.
  return t(last.notSearched.length ? "last_scan_partial" : "last_scan_result", vars);
}

const rowKey = (row) => row.id || row.path;
const foundText = (engine) => t(ENGINES.includes(engine) ? "found_" + engine : "found_other");

function renderScanStatus() {
  const sc = state.scan;
  const blocked = sc.running || sc.starting;
  for (const b of document.querySelectorAll("[data-scan-mode]")) b.disabled = blocked;
  $("scan-hint").hidden = sc.running || !!sc.outcome;
  $("scan-progress").hidden = !sc.running;
  $("scan-summary").hidden = sc.running || !sc.outcome;
  if (sc.running) {
    const collecting = sc.phase === "collecting" || (sc.total === 0 && sc.percent === 0);
    let phase = "scan_running";
    if (sc.paused) phase = "scan_paused";
    else if (collecting) phase = "scan_collecting";
    else if (sc.phase === "reporting") phase = "scan_finishing";
    $("scan-phase").textContent = t(phase);
    const meter = $("scan-meter");
    // While the files are being collected there is no total yet: no percent to show.
    meter.classList.toggle("indeterminate", collecting);
    meter.classList.toggle("paused", sc.paused);
    $("scan-percent").textContent = collecting ? "" : sc.percent + "%";
    $("scan-bar").style.width = collecting ? "" : sc.percent + "%";
    if (collecting) meter.removeAttribute("aria-valuenow");
    else meter.setAttribute("aria-valuenow", String(sc.percent));
    meter.setAttribute("aria-label", $("scan-phase").textContent);
    const vars = { n: sc.scanned, t: sc.total, r: sc.risks };
    $("scan-count").textContent = collecting ? "" : t(sc.risks ? "scan_count_found" : "scan_count", vars);
    // The folder being checked, the pace, and the time left once the total is known.
    const pace = [];
    if (!collecting && sc.folder) pace.push(nameBox(sc.folder));
    if (!collecting && sc.rate > 0) pace.push(el("span", { text: t("scan_rate", { n: sc.rate }) }));
    if (!collecting && sc.total > 0 && sc.eta != null && !sc.paused)
      pace.push(el("span", { text: t("scan_eta", { time: durationText(sc.eta) }) }));
    $("scan-pace").replaceChildren(...pace.flatMap((node, i) => (i ? [" · ", node] : [node])));
    const pause = $("btn-scan-pause");
    pause.textContent = sc.paused ? t("scan_resume") : t("scan_pause");
  }
  const o = sc.outcome;
  const notes = [];
  if (o && !sc.running) {
    $("scan-summary").textContent = t(o.cancelled ? "scan_summary_cancelled" : "scan_summary", { n: o.scanned ?? 0, r: o.risks ?? 0 });
    // What the scan did not look at is said with what it found.
    if (o.notSearched.length) notes.push(t("scan_not_searched", { exts: o.notSearched.join(t("list_sep")) }));
    if (o.links > 0) notes.push(tn("scan_links_skipped", o.links));
  }
  const account = $("scan-account");
  account.hidden = !o || sc.running || !o.account;
  account.textContent = account.hidden ? "" : accountText(o.account);
  const unsearched = $("scan-unsearched");
  unsearched.hidden = notes.length === 0;
  unsearched.replaceChildren(...notes.map((text) => el("span", { text })));
}

// Only the rows in view are drawn (and a few either side), at a fixed height, between two
// spacers that keep the scroll's length: any number of results scrolls at the same cost.
const ROW_HEIGHT = 38;
const OVERSCAN = 8;
let drawn = "";

function rowElement(row) {
  const key = rowKey(row);
  const name = shownName(row.name);
  const box = el("input", { type: "checkbox", "data-role": "check", "aria-label": t("select_row", { name }) });
  box.checked = state.scanChecked.has(key);
  box.disabled = !row.id;
  box.addEventListener("change", () => {
    if (box.checked) state.scanChecked.add(key);
    else state.scanChecked.delete(key);
    selectionChanged();
  });
  const acting = state.scan.acting;
  const process = el("button", { type: "button", class: "btn small", "data-role": "process", text: t("act_process") });
  const skip = el("button", { type: "button", class: "btn small", "data-role": "skip", text: t("act_skip") });
  process.setAttribute("aria-label", t("act_process") + " " + name);
  skip.setAttribute("aria-label", t("act_skip") + " " + name);
  process.disabled = skip.disabled = acting || !row.id;
  process.addEventListener("click", () => actOnRows([row.id], "process"));
  skip.addEventListener("click", () => actOnRows([row.id], "skip"));
  const found = foundText(row.engine);
  const score = typeof row.score === "number" && Number.isFinite(row.score) ? row.score.toFixed(4) : "—";
  // The cell is a paragraph of its own: the name cannot reorder its neighbours.
  const cell = el("td", { title: name, class: "name" }, []);
  if (scanFailed.has(row.id)) cell.append(el("span", { class: "pill fail", text: t("row_failed") }), " ");
  cell.append(name);
  return el("tr", { "data-key": key, "data-id": row.id || "", class: scanFailed.has(row.id) ? "failed" : "" }, [
    el("td", { class: "cell-check" }, [box]),
    cell,
    el("td", { title: shownName(row.path), class: "path tail" }, [nameBox(row.path)]),
    el("td", { text: found, title: found, class: "found" }),
    el("td", { text: score, class: "score" }),
    el("td", { class: "cell-actions" }, [el("div", { class: "actions" }, [process, skip, allowScanRow(row)])]),
  ]);
}

// A place whose row the console has still to send.
function pendingRow(index) {
  return el("tr", { "data-key": "#" + index, "data-id": "", class: "pending" }, [
    el("td", { class: "cell-check" }),
    el("td", { class: "name muted", text: t("row_loading") }),
    el("td"),
    el("td"),
    el("td"),
    el("td", { class: "cell-actions" }),
  ]);
}

function renderScanTable() {
  const sc = state.scan;
  const n = results.total;
  $("scan-results").hidden = n === 0 && !sc.running && !sc.outcome;
  $("scan-scroll").hidden = n === 0;
  $("scan-results").querySelector(".table-tools").hidden = n === 0;
  const empty = $("scan-empty");
  empty.hidden = n !== 0;
  if (n === 0) {
    // "Nothing found" only once a scan has ended without a threat, and only for what it searched.
    if (sc.running) empty.textContent = t("scan_none_yet");
    else if (sc.outcome && sc.outcome.risks > 0) empty.textContent = t("scan_all_handled");
    else if (sc.outcome && sc.outcome.notSearched.length) empty.textContent = t("scan_empty_partial");
    else empty.textContent = t("scan_empty");
  }
  const scroll = $("scan-scroll");
  const head = $("scan-table").tHead.offsetHeight || ROW_HEIGHT;
  const top = Math.max(0, scroll.scrollTop - head);
  const seen = Math.ceil((scroll.clientHeight || 8 * ROW_HEIGHT) / ROW_HEIGHT);
  const first = Math.max(0, Math.min(n, Math.floor(top / ROW_HEIGHT) - OVERSCAN));
  const last = Math.min(n, first + seen + 2 * OVERSCAN);
  $("scan-before").style.height = first * ROW_HEIGHT + "px";
  $("scan-after").style.height = (n - last) * ROW_HEIGHT + "px";
  const keys = [];
  for (let i = first; i < last; i++) {
    const row = results.rows.get(i);
    keys.push(row ? rowKey(row) : "#" + i);
  }
  // Drawn again only when what is in view changed.
  const view = [results.version, first, keys.join("|"), sc.acting, selectionStamp, scanFailedStamp, state.lang].join(" ");
  if (view !== drawn) {
    const intent = tableFocusIntent();
    const body = $("scan-rows");
    body.replaceChildren(...keys.map((key, i) => {
      const row = results.rows.get(first + i);
      return row ? rowElement(row) : pendingRow(first + i);
    }));
    drawn = view;
    if (intent) restoreTableFocus(intent);
  }
  fetchMissing(first, last);
  renderScanSelection();
}

// The table is drawn anew on every change; a keyboard user keeps their place: the same control
// of the same row, or of the row that took its place once it left. An action disables the
// buttons (the browser then drops their focus), so its intent is kept for a while.
let pendingFocus = null;

function tableFocusIntent() {
  const body = $("scan-rows");
  const a = document.activeElement;
  if (a && body.contains(a) && a.dataset.role) {
    const tr = a.closest("tr");
    return { key: tr.dataset.key, role: a.dataset.role, index: [...body.children].indexOf(tr) };
  }
  const idle = !a || a === document.body;
  return idle && pendingFocus && pendingFocus.until > Date.now() ? pendingFocus : null;
}

function restoreTableFocus(intent) {
  const rows = [...$("scan-rows").children];
  const row = rows.find((r) => r.dataset.key === intent.key) || rows[Math.min(intent.index, rows.length - 1)];
  const target = row ? row.querySelector(`[data-role="${intent.role}"]`) : null;
  if (target && !target.disabled) {
    target.focus();
    // Kept while its own row is still there: the action on it may not be drawn yet.
    if (row.dataset.key !== intent.key) pendingFocus = null;
  } else if (!rows.length) {
    pendingFocus = null;
    const first = document.querySelector("#view-scan [data-scan-mode]:not(:disabled)");
    if (first) first.focus();
  }
}

const checkedIds = () => [...state.scanChecked];
// Bumped with every change of the checked rows or the failed ones: the rows in view draw again.
let selectionStamp = 0;
let scanFailedStamp = 0;

function selectionChanged() {
  selectionStamp++;
  renderScanSelection();
}

function renderScanSelection() {
  const n = results.total;
  const selected = Math.min(n, state.scanChecked.size);
  $("scan-selection").textContent = selected ? t("threat_count_selected", { n, s: selected }) : t("threat_count", { n });
  const all = $("scan-select-all");
  all.checked = n > 0 && selected === n;
  all.indeterminate = selected > 0 && selected < n;
  all.disabled = n === 0 || gathering;
  const acting = state.scan.acting;
  $("btn-process-selected").disabled = acting || selected === 0;
  $("btn-skip-selected").disabled = acting || selected === 0;
  $("btn-process-all").disabled = acting || n === 0;
  $("btn-skip-all").disabled = acting || n === 0;
}

function renderScan() {
  renderScanStatus();
  renderScanTable();
}

// A switch is usable only when the console says it acts on something and what its state is;
// otherwise it shows off, never on.
const switchBusy = new Set();

function switchRow(key, command) {
  const label = t(key);
  const sw = el("button", { type: "button", role: "switch", class: "switch", "aria-label": label, "data-key": key });
  sw.addEventListener("click", () => toggle(command, key));
  const note = el("span", { class: "pill na", id: "na-" + key, text: t("not_available") });
  // Which road a protection takes here, and what went wrong with it (file and download protection).
  const road = el("p", { class: "muted small road", id: "road-" + key, hidden: true });
  return el("div", { class: "setting", "data-key": key }, [
    el("div", {}, [el("strong", { text: label }), el("p", { class: "muted small", text: t(key + "_desc") }), road]),
    el("div", { class: "switch-box" }, [note, sw]),
  ]);
}

// Rows are drawn once per language and updated in place, so a switch keeps its focus.
function renderSwitches(box, keys, command) {
  if (box.dataset.lang !== state.lang) {
    box.replaceChildren(...keys.map((k) => switchRow(k, command)));
    box.dataset.lang = state.lang;
  }
  for (const key of keys) {
    const sw = box.querySelector(`.switch[data-key="${key}"]`);
    const on = state.switches[key];
    const usable = state.available[key] === true && typeof on === "boolean";
    sw.setAttribute("aria-checked", String(usable && on));
    sw.disabled = !usable;
    sw.setAttribute("aria-busy", String(switchBusy.has(key)));
    const note = $("na-" + key);
    note.hidden = state.available[key] !== false;
    renderRoad(key);
    if (note.hidden) sw.removeAttribute("aria-describedby");
    else sw.setAttribute("aria-describedby", note.id);
  }
}

function renderRoad(key) {
  const box = $("road-" + key);
  if (!box) return;
  const road = typeof state.roads[key] === "string" ? state.roads[key] : "";
  const parts = [];
  if (road) parts.push(t("road", { road: t("road_" + road) }));
  if (key === "p_file" && road) {
    parts.push(state.roads.exec === "fanotify" ? t("exec_refusal_on") : t("exec_refusal_fallback"));
  }
  const problem = state.problems[key];
  if (typeof problem === "string" && problem) parts.push(t("road_problem", { problem }));
  box.textContent = parts.join(" · ");
  box.hidden = parts.length === 0;
}

async function toggle(command, key) {
  if (switchBusy.has(key) || typeof state.switches[key] !== "boolean") return;
  const value = !state.switches[key];
  switchBusy.add(key);
  state.switches[key] = value;
  renderSwitchViews();
  try {
    // The console answers with the protection as it now stands.
    const answer = await bridge[command](key, value);
    if (answer && answer.protection) takeProtection(answer.protection);
    else if (!answer || !answer.ok) state.switches[key] = !value;
    // The model's switch changes what the engines' card says.
    if (answer && answer.ok && key === "s_ai") refreshState();
  } catch (e) {
    showError(e);
    state.switches[key] = !value;
  }
  switchBusy.delete(key);
  renderSwitchViews();
}

// The "at risk" card's button: the protection switch that is off, on again.
async function turnOn(button) {
  if (state.switches.p_proc !== false) return;
  await busy(button, () => toggle("set_protection", "p_proc"));
}

function renderSwitchViews() {
  renderHome();
  renderProtection();
  renderSettings();
}

function interceptionRow(r) {
  // The active defense ends a process; the other roads stop a file before anything runs.
  const source = ["file", "download", "exec"].includes(r.source) ? r.source : "process";
  const outcome =
    source === "process"
      ? t(r.quarantined ? "intercept_quarantined" : "intercept_not_quarantined")
      : t((source === "exec" ? "intercept_refused_" : "intercept_file_") + (r.quarantined ? "quarantined" : "kept"));
  return el("li", { title: shownName(r.path) }, [
    el("time", { text: String(r.time ?? "") }),
    el("strong", {}, [nameBox(r.name ?? r.path)]),
    el("span", { class: "muted", text: " · " + threatText(r) + " · " + outcome }),
  ]);
}

function renderProtection() {
  renderSwitches($("protection-switches"), PROTECTION_KEYS, "set_protection");
  const records = state.interceptions.filter((r) => r && typeof r === "object");
  $("interceptions").replaceChildren(...records.slice().reverse().map(interceptionRow));
  $("interceptions-empty").hidden = records.length !== 0;
}

// The model as the console has it: switched off by the user says so, whether or not it loaded.
function aiText(ai) {
  if (ai && ai.switched_off) return t("ai_switched_off");
  return ai && ai.ready ? t("ai_ready") : t("ai_not_ready");
}

// The settings' content card: version, date, last check, and "Update now".
let updateStarted = false;
function renderContent() {
  const locale = state.lang === "zh" ? "zh-CN" : "en";
  const texts = contentTexts(state.content, t, (seconds) => new Date(seconds * 1000).toLocaleString(locale));
  $("content-version").textContent = texts.version;
  $("content-date").textContent = texts.date;
  $("content-check").textContent = updateStarted ? t("content_checking") : texts.check;
  $("content-reason").textContent = updateStarted ? "" : texts.reason;
  $("btn-update-now").disabled = updateStarted || !(state.content && state.content.updater);
  const mirrors = $("content-mirrors");
  // What the user is typing stays until it is saved.
  if (document.activeElement !== mirrors && state.content && Array.isArray(state.content.mirrors)) {
    mirrors.value = state.content.mirrors.join(" ");
  }
}

// The mirrors, space-separated in the field, saved for the updater that "Update now" starts.
async function saveMirrors() {
  const urls = $("content-mirrors").value.split(/[\s,]+/).filter((u) => u.length > 0);
  try {
    const answer = await bridge.set_mirrors(urls);
    if (!answer || answer.ok !== true) {
      toast(t("error_prefix") + ((answer && answer.error) || ""), true);
      return;
    }
    if (state.content) state.content.mirrors = answer.mirrors;
    toast(t("mirrors_saved"));
    renderContent();
  } catch (e) {
    showError(e);
  }
}

// Starts the updater; what it did comes back through showContent.
async function updateNow() {
  updateStarted = true;
  renderContent();
  try {
    const answer = await bridge.update_now();
    if (!answer || answer.ok !== true) {
      updateStarted = false;
      toast(t("error_prefix") + ((answer && answer.error) || t("update_failed")), true);
    }
  } catch (e) {
    updateStarted = false;
    showError(e);
  }
  renderContent();
}

function renderSettings() {
  renderSwitches($("settings-switches"), SETTING_KEYS, "set_setting");
  renderContent();
  const e = state.engines;
  $("about-text").textContent = t("about_text", {
    v: VERSION,
    b: engineText(e && e.virus_db),
    w: engineText(e && e.white_db),
    a: aiText(e && e.ai_detector),
  });
}

function renderAll() {
  renderHome();
  renderScan();
  renderProtection();
  renderQuarantine();
  renderSettings();
  renderLists();
  renderHistory();
  renderConnection();
  applyAppearance();
}

// ---- state from the console -----------------------------------------------------------------

const itemKey = (item) => item.quarantined_path || item.id;

function addItem(item) {
  if (!item || typeof item !== "object") return;
  // At start-up an item may come both from the state and from the loader's calls.
  if (state.quarantine.some((q) => itemKey(q) === itemKey(item))) return;
  state.quarantine.push(item);
}

// The switches from the console's state; one being switched keeps the page's value till then.
const bool = (v) => (typeof v === "boolean" ? v : null);
function takeGroup(keys, values, available) {
  for (const k of keys) {
    state.available[k] = bool(available && available[k]);
    if (!switchBusy.has(k)) state.switches[k] = bool(values && values[k]);
  }
}

function takeProtection(p) {
  const protection = p && typeof p === "object" ? p : {};
  state.monitorRunning = !!protection.monitor_running;
  state.roads = protection.roads && typeof protection.roads === "object" ? protection.roads : {};
  state.problems = protection.problems && typeof protection.problems === "object" ? protection.problems : {};
  takeGroup(PROTECTION_KEYS, protection, protection.available);
}

function takeSwitches(s) {
  takeProtection(s.protection);
  takeGroup(SETTING_KEYS, s.settings, s.settings_available);
}

// The whole state, when the page (re)connects or missed calls. Until every engine has come up
// behind the window, it looks again shortly: nothing else tells the page of that.
let pollTimer = 0;
let stateLoaded = false;
async function refreshState() {
  try {
    const s = await bridge.get_state();
    state.engines = s.engines;
    state.content = s.content || null;
    takeSwitches(s);
    state.quarantine = [];
    for (const item of s.quarantine || []) addItem(item);
    state.interceptions = s.interceptions || [];
    applyScanState(s.scan, stateLoaded);
    stateLoaded = true;
    renderAll();
    const e = s.engines;
    const protecting = state.switches.p_proc !== false && state.available.p_proc !== false;
    const pending = !s.quarantine_ready || !e.ai_detector.present || (protecting && !state.monitorRunning);
    clearTimeout(pollTimer);
    if (pending) pollTimer = setTimeout(refreshState, 1000);
  } catch (e) {
    showError(e);
  }
}

// ---- the scan -------------------------------------------------------------------------------

const PHASES = ["idle", "collecting", "checking", "reporting"];
let scanFailed = new Set(); // ids whose quarantine failed; they stay marked until they leave
// What the page sends the console in one batch of actions, and asks for in one page of rows.
const ACT_BATCH = 2000;
const FETCH_PAGE = 100;
const GATHER_PAGE = 1000;

const clampPercent = (p) => Math.max(0, Math.min(100, Math.trunc(Number(p)) || 0));
const count = (v) => (Number.isFinite(Number(v)) ? Math.max(0, Math.trunc(Number(v))) : 0);

function localTime() {
  const d = new Date();
  const two = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

const extensionList = (v) => (Array.isArray(v) ? v.filter((x) => typeof x === "string") : []);

// What a scan did with every file, by reason (the console's account); null when it said none.
const ACCOUNT_REASONS = ["too_small", "too_large", "dot_name", "other_extension", "extension_not_searched",
  "link_not_followed", "unreadable", "excluded", "vanished", "not_regular", "no_engine", "cancelled"];
function accountOf(a) {
  if (!a || typeof a !== "object") return null;
  const left = {};
  for (const k of ACCOUNT_REASONS) left[k] = count(a[k]);
  return { checked: count(a.checked), listsOnly: count(a.lists_only), fromCache: count(a.from_cache), left };
}

function accountText(a) {
  let text = t("scan_account", { c: a.checked, l: a.listsOnly });
  if (a.fromCache > 0) text += t("scan_account_cache", { n: a.fromCache });
  const left = ACCOUNT_REASONS.filter((k) => a.left[k] > 0).map((k) => t("acc_" + k, { n: a.left[k] }));
  if (left.length) text += t("sentence_sep") + t("scan_account_left") + left.join(t("list_sep"));
  return text;
}

// Seconds as m:ss, or h:mm:ss past an hour.
function durationText(seconds) {
  const s = Math.max(0, Math.round(seconds));
  const two = (n) => String(n).padStart(2, "0");
  const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60);
  return h > 0 ? `${h}:${two(m)}:${two(s % 60)}` : `${m}:${two(s % 60)}`;
}

// Where a checking scan is and how fast it goes, as progress calls and the state tell it.
function takePace(from) {
  const sc = state.scan;
  if (typeof from.folder === "string" && from.folder) sc.folder = from.folder;
  if ("files_per_second" in from) sc.rate = count(from.files_per_second);
  if ("eta_seconds" in from) sc.eta = from.eta_seconds == null ? null : count(from.eta_seconds);
}

function lastScanRecord(r) {
  if (!r || typeof r !== "object") return null;
  return {
    id: count(r.scan_id),
    time: String(r.time ?? ""),
    mode: r.mode ?? null,
    scanned: count(r.scanned),
    risks: count(r.risks),
    cancelled: !!r.cancelled,
    notSearched: extensionList(r.not_searched),
    links: count(r.links_not_followed),
    account: accountOf(r.account),
  };
}

function rowFromResult(r) {
  return {
    name: String(r.file_name ?? ""),
    path: String(r.file_path ?? ""),
    id: typeof r.id === "string" ? r.id : "",
    engine: r.engine,
    score: typeof r.score === "number" ? r.score : null,
  };
}

// The console's results as the page mirrors them: the list they belong to (a new scan, or a
// result taken out, starts another with a higher number), how many there are, and the rows the
// page holds by their place in it. Within one list places never change and rows only come at
// its end, so rows from calls and from answers fit together in whatever order they arrive.
const results = { version: -1, total: 0, rows: new Map(), asked: new Set() };

function startList(version, total) {
  results.version = version;
  results.total = total;
  results.rows = new Map();
  results.asked = new Set();
}

// True when rows of that list are to be taken (it is this one, or a newer one).
function takeList(version, total) {
  const v = Number(version);
  if (version === null || version === undefined || !Number.isFinite(v)) return false;
  if (v > results.version) startList(v, count(total));
  else if (v === results.version) results.total = Math.max(results.total, count(total));
  else return false;
  return true;
}

// Rows from get_state (from the first) or get_scan_results (from its offset).
function takeResults(list, offset, records) {
  if (!list || !takeList(list.results_version, list.results_total) || !Array.isArray(records)) return false;
  records.forEach((r, i) => {
    if (r && typeof r === "object") results.rows.set(offset + i, rowFromResult(r));
  });
  return true;
}

// What is in view and not held is asked for, a page at a time, once per list.
function fetchMissing(first, last) {
  for (let i = first; i < last; i++) {
    if (results.rows.has(i)) continue;
    const start = i - (i % FETCH_PAGE);
    i = start + FETCH_PAGE - 1;
    const key = results.version + ":" + start;
    if (results.asked.has(key)) continue;
    results.asked.add(key);
    const asked = results.asked;
    bridge.get_scan_results(start, FETCH_PAGE)
      .then((page) => {
        if (page && takeResults(page, count(page.offset), page.results)) drawTableSoon();
      })
      .catch(() => asked.delete(key));
  }
}

// Every row of the list, asking for what is not held; the ids in list order.
let gathering = false;
async function allRowIds() {
  gathering = true;
  renderScanSelection();
  try {
    for (let tries = 0; tries < 3; tries++) {
      const version = results.version;
      for (let start = 0; start < results.total && results.version === version; start += GATHER_PAGE) {
        let whole = true;
        for (let i = start; i < Math.min(results.total, start + GATHER_PAGE); i++) whole = whole && results.rows.has(i);
        if (whole) continue;
        const page = await bridge.get_scan_results(start, GATHER_PAGE);
        takeResults(page, count(page && page.offset), page && page.results);
      }
      if (results.version === version) break;
    }
    const ids = [];
    for (let i = 0; i < results.total; i++) {
      const row = results.rows.get(i);
      if (row && row.id) ids.push(row.id);
    }
    return ids;
  } finally {
    gathering = false;
    renderScanSelection();
  }
}

// Calls come in bursts (a row per threat): the table and the status are drawn once a frame. A
// clearScan is followed at once by the rows that remain: the table waits a moment for them
// instead of flashing its empty state.
let tableFrame = 0;
let tableTimer = 0;
let tableHoldUntil = 0;
function drawTableSoon() {
  if (tableFrame || tableTimer) return;
  const wait = tableHoldUntil - Date.now();
  const draw = () => {
    tableTimer = 0;
    tableFrame = requestAnimationFrame(() => {
      tableFrame = 0;
      renderScanTable();
    });
  };
  if (wait > 0) tableTimer = setTimeout(draw, wait);
  else draw();
}

let statusFrame = 0;
function drawScanStateSoon() {
  if (!statusFrame) {
    statusFrame = requestAnimationFrame(() => {
      statusFrame = 0;
      drawScanState();
    });
  }
}

function drawScanState() {
  renderScanStatus();
  $("last-scan").textContent = lastScanText();
  $("btn-home-scan").disabled = state.scan.running || state.scan.starting;
}

// Told once per scan, whether its end call or the console's state tells it first.
let announced = -1;
function announceEnd(record) {
  if (!record || record.id === announced) return;
  announced = record.id;
  if (record.cancelled) toast(t("scan_cancelled"));
  else toast(t(record.notSearched && record.notSearched.length ? "scan_done_partial" : "scan_done", { n: record.risks }));
}

// Every scan call names its scan: one of an older scan than the page knows of, or of a scan
// whose end it has seen, changes nothing.
const scanIdOf = (info) => (info && typeof info === "object" ? count(info.scan_id) : 0);
const isStale = (id) => id > 0 && (id < state.scan.id || id <= state.scan.endedId);

function beginScan(id) {
  const sc = state.scan;
  Object.assign(sc, { id: Math.max(sc.id, id), running: true, paused: false, phase: "collecting", scanned: 0, total: 0, percent: 0, risks: 0, outcome: null, folder: "", rate: 0, eta: null });
  state.scanChecked.clear();
  scanFailed = new Set();
  selectionStamp++;
  scanFailedStamp++;
}

// Counts only grow within one scan: answers and calls may arrive in either order.
function takeCounts(from) {
  const sc = state.scan;
  sc.total = Math.max(sc.total, count(from.total));
  sc.scanned = Math.max(sc.scanned, count(from.scanned_count));
  sc.percent = Math.max(sc.percent, clampPercent(from.percent));
  sc.risks = Math.max(sc.risks, count(from.risk_count));
  takePace(from);
  if (sc.total > 0 && sc.phase === "collecting") sc.phase = "checking";
}

function endScan(outcome) {
  const sc = state.scan;
  sc.endedId = Math.max(sc.endedId, outcome.id);
  sc.id = Math.max(sc.id, outcome.id);
  Object.assign(sc, { running: false, paused: false, phase: "idle", outcome });
  state.lastScan = outcome;
}

// The console's scan state (a page that connects or missed calls). What the page heard of a
// newer scan, or of this scan's end, stands; a scan the state shows running is taken up.
function applyScanState(scan, announce) {
  if (!scan || typeof scan !== "object") return;
  const sc = state.scan;
  const id = count(scan.scan_id);
  const last = lastScanRecord(scan.last_scan);
  if (last && last.id >= sc.endedId) {
    const wasRunning = sc.running && sc.id === last.id;
    if (last.id > sc.endedId || !state.lastScan) state.lastScan = last;
    sc.endedId = Math.max(sc.endedId, last.id);
    if (wasRunning) {
      endScan(last);
      if (announce) announceEnd(last);
    }
  }
  if (id >= sc.id) {
    const running = (scan.is_scanning || scan.phase === "reporting") && id > sc.endedId;
    if (running) {
      if (!sc.running || id > sc.id) beginScan(id);
      sc.paused = !!scan.scan_paused;
      takeCounts(scan);
      let phase = PHASES.includes(scan.phase) && scan.phase !== "idle" ? scan.phase : "checking";
      if (phase === "collecting" && sc.total > 0) phase = "checking";
      if (sc.phase !== "reporting") sc.phase = phase;
    } else {
      sc.id = id;
      Object.assign(sc, { running: false, paused: false, phase: "idle" });
      // A scan that was accepted and never ran (an empty folder choice) has nothing to report.
      sc.outcome = last && last.id === id ? state.lastScan : null;
    }
  }
  takeResults(scan, 0, scan.results);
  drawScanState();
}

async function startScan(mode) {
  const sc = state.scan;
  if (sc.running || sc.starting) return;
  sc.starting = true;
  sc.mode = mode;
  drawScanState();
  let answer = null;
  try {
    // For a custom scan this returns once the folder is chosen.
    answer = await bridge.start_scan(mode);
  } catch (e) {
    showError(e);
  }
  sc.starting = false;
  const id = scanIdOf(answer);
  if (answer && id && !isStale(id)) {
    // Started here, or running already (from another page): the scan's calls go on from here.
    if (answer.ok || answer.reason === "scanning") {
      if (!sc.running || id > sc.id) beginScan(id);
    } else {
      // Accepted and given up (an empty folder choice): the table is cleared, nothing runs.
      Object.assign(sc, { id, running: false, paused: false, phase: "idle", outcome: null });
    }
  }
  drawScanState();
  renderScanTable();
}

// Acts on the rows, in batches; the console answers with the ids still in its list and why each
// quarantine that failed did, so the page says which it could not quarantine whatever rows it
// holds. The table itself follows from the console's redraw calls.
async function actOnRows(ids, action) {
  ids = ids.filter(Boolean);
  if (!ids.length || state.scan.acting) return;
  const intent = tableFocusIntent();
  if (intent) pendingFocus = { ...intent, until: Date.now() + 3000 };
  state.scan.acting = true;
  renderScanTable();
  try {
    const kept = new Set();
    const failures = [];
    for (let i = 0; i < ids.length; i += ACT_BATCH) {
      const batch = ids.slice(i, i + ACT_BATCH);
      const answer = batch.length === 1 ? await bridge.handle_scan_item(batch[0], action) : await bridge.handle_scan_items(batch, action);
      for (const id of (answer && Array.isArray(answer.kept) && answer.kept) || []) kept.add(id);
      if (answer && Array.isArray(answer.failed)) failures.push(...answer.failed.filter((f) => f && typeof f === "object"));
    }
    const failed = action === "process" ? ids.filter((id) => kept.has(id)) : [];
    if (action === "process") {
      for (const id of ids) {
        if (kept.has(id)) scanFailed.add(id);
        else scanFailed.delete(id);
      }
      scanFailedStamp++;
      if (failed.length) {
        const told = failures.filter((f) => kept.has(f.id));
        const list = told.length ? told : failed.map((id) => ({ id }));
        toast(t("process_failed", { names: failedNames(list), why: sharedWhy(list) }), true);
      } else {
        toast(t("quarantined_n", { n: ids.length }));
      }
    }
    for (const id of ids) if (!failed.includes(id)) state.scanChecked.delete(id);
    selectionStamp++;
  } catch (e) {
    showError(e);
  } finally {
    state.scan.acting = false;
    renderScanTable();
  }
}

// The answer says what the scan is now: paused or not, and, once a pause holds, its counts.
async function pauseOrResume(button) {
  await busy(button, async () => {
    const sc = state.scan;
    const answer = sc.paused ? await bridge.resume_scan() : await bridge.pause_scan();
    if (answer && scanIdOf(answer) === sc.id && sc.running) {
      sc.paused = !!answer.paused;
      takeCounts(answer);
    }
    drawScanState();
  });
}

// The functions the console calls.
window.QORVA = {
  clearScan(info) {
    const extra = info && typeof info === "object" ? info : {};
    const sc = state.scan;
    const id = scanIdOf(extra);
    if (id > sc.id) {
      // A new scan was accepted (here or from another page): the one before is over, and its
      // results and summary are gone with its table.
      Object.assign(sc, { id, running: false, paused: false, phase: "idle", outcome: null });
      drawScanStateSoon();
    }
    const v = Number(extra.results_version);
    if (Number.isFinite(v) && extra.results_version !== null) {
      if (v >= results.version) startList(v, count(extra.results_total));
    } else {
      startList(results.version, 0);
    }
    tableHoldUntil = Date.now() + 60;
    drawTableSoon();
  },
  setScanProgress(percent, info) {
    const p = clampPercent(percent);
    const extra = info && typeof info === "object" ? info : {};
    const sc = state.scan;
    const id = scanIdOf(extra);
    if (isStale(id)) return;
    if (!sc.running || id > sc.id) beginScan(id);
    sc.percent = Math.max(sc.percent, p);
    sc.scanned = Math.max(sc.scanned, count(extra.scanned));
    if (count(extra.total) > 0) sc.total = count(extra.total);
    takePace(extra);
    if (p >= 100) sc.phase = "reporting";
    else if (p > 0 || sc.total > 0) sc.phase = "checking";
    drawScanStateSoon();
  },
  scanDone(riskCount, info) {
    const extra = info && typeof info === "object" ? info : {};
    const sc = state.scan;
    const id = scanIdOf(extra) || sc.id;
    // An older scan's end, or one the console's state told already.
    if (isStale(id)) return;
    const outcome = {
      id,
      time: typeof extra.time === "string" && extra.time ? extra.time : localTime(),
      mode: MODES.includes(extra.mode) ? extra.mode : sc.mode,
      scanned: "scanned" in extra ? count(extra.scanned) : sc.scanned,
      risks: count(riskCount),
      cancelled: !!extra.cancelled,
      notSearched: extensionList(extra.not_searched),
      links: count(extra.links_not_followed),
      account: accountOf(extra.account),
    };
    endScan(outcome);
    announceEnd(outcome);
    drawScanState();
    // Every row of the scan came before this call: the table need not wait.
    tableHoldUntil = 0;
    drawTableSoon();
  },
  addScanRow(fileName, filePath, kind, id, found) {
    const extra = found && typeof found === "object" ? found : {};
    const row = {
      name: String(fileName ?? ""),
      path: String(filePath ?? ""),
      id: typeof id === "string" ? id : "",
      engine: extra.engine,
      score: typeof extra.score === "number" ? extra.score : null,
    };
    // Its place in its list; a call that does not say goes at the end of the page's.
    if (takeList(extra.results_version, extra.results_total)) results.rows.set(count(extra.index), row);
    else if (!("results_version" in extra)) results.rows.set(results.total++, row);
    // A new threat of the running scan says how many the scan has found.
    if (state.scan.running && scanIdOf(extra) === state.scan.id && "risk_count" in extra) {
      state.scan.risks = Math.max(state.scan.risks, count(extra.risk_count));
      drawScanStateSoon();
    }
    drawTableSoon();
  },
  addQuarantine(item) {
    addItem(item);
    renderQuarantine();
  },
  removeQuarantine(id) {
    dropItem(id);
  },
  clearQuarantine() {
    state.quarantine = [];
    renderQuarantine();
  },
  // New content is in use, or an update check ended.
  showContent(content) {
    if (!content || typeof content !== "object") return;
    state.content = content;
    updateStarted = false;
    renderHome();
    renderContent();
  },
  // A check that a later start handed over (QORVA --scan FILE): shown as the page's own.
  showFileCheck(result) {
    if (!result || typeof result !== "object" || typeof result.file_path !== "string") return;
    const name = typeof result.file_name === "string" ? result.file_name : result.file_path;
    state.verdict = { path: result.file_path, shownPath: result.file_path, name, result, quarantined: false };
    showView("home");
    renderVerdict();
  },
    addInterception(record) {
    // As many as the console keeps.
    state.interceptions.push(record);
    state.interceptions.splice(0, Math.max(0, state.interceptions.length - MAX_INTERCEPTIONS));
    renderProtection();
    if (record && typeof record === "object") historyAdded({ ...record, source: record.source ?? "process", action: "blocked" });
  },
  async askPath(requestId, kind, title) {
    const value = await openDialog({
      title,
      text: t("choose_path_text"),
      input: true,
      placeholder: kind === "folder" ? t("choose_folder") : t("choose_file"),
    });
    bridge.window_answer_path(requestId, value ?? "").catch(showError);
  },
};

// ---- wiring ---------------------------------------------------------------------------------

function bind() {
  bindLists();
  $("btn-minimize").addEventListener("click", () => bridge.minimize().catch(showError));
  $("btn-close").addEventListener("click", closeWindow);
  for (const item of document.querySelectorAll(".nav-item")) item.addEventListener("click", () => showView(item.dataset.view));
  $("btn-update-now").addEventListener("click", updateNow);
  $("btn-save-mirrors").addEventListener("click", saveMirrors);
  const turnOnButton = $("btn-turn-on");
  turnOnButton.addEventListener("click", () => turnOn(turnOnButton));
  // The tray may have switched the protection while the window was away.
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") refreshState();
  });
  window.addEventListener("focus", () => refreshState());
  $("btn-home-scan").addEventListener("click", () => {
    showView("scan");
    startScan("quick");
  });
  for (const card of document.querySelectorAll("[data-scan-mode]")) card.addEventListener("click", () => startScan(card.dataset.scanMode));
  const pause = $("btn-scan-pause");
  pause.addEventListener("click", () => pauseOrResume(pause));
  const cancel = $("btn-scan-cancel");
  cancel.addEventListener("click", async () => {
    // The scan's end comes as its call, once its workers are over.
    await busy(cancel, () => bridge.cancel_scan());
  });
  $("btn-process-selected").addEventListener("click", () => actOnRows(checkedIds(), "process"));
  $("btn-skip-selected").addEventListener("click", () => actOnRows(checkedIds(), "skip"));
  const onAll = (action) => async () => {
    try {
      await actOnRows(await allRowIds(), action);
    } catch (e) {
      showError(e);
    }
  };
  $("btn-process-all").addEventListener("click", onAll("process"));
  $("btn-skip-all").addEventListener("click", onAll("skip"));
  $("scan-select-all").addEventListener("change", async (e) => {
    const on = e.target.checked;
    if (!on) {
      state.scanChecked.clear();
    } else {
      try {
        for (const id of await allRowIds()) state.scanChecked.add(id);
      } catch (err) {
        showError(err);
      }
    }
    selectionStamp++;
    renderScanTable();
  });
  $("scan-scroll").addEventListener("scroll", () => drawTableSoon(), { passive: true });
  // A keyboard user who moved on takes no table focus back.
  document.addEventListener("focusin", (e) => {
    if (!$("scan-rows").contains(e.target)) pendingFocus = null;
  });
  const check = $("btn-check-file");
  check.addEventListener("click", () =>
    busy(check, async () => {
      const path = await bridge.select_file();
      if (!path) return;
      check.textContent = t("checking");
      try {
        const answer = await bridge.detect_file(path);
        const result = answer && typeof answer === "object" ? answer : {};
        // The console names the file as it is shown; the path as chosen is what is acted on.
        const shownPath = typeof result.file_path === "string" ? result.file_path : path;
        const name = typeof result.file_name === "string" ? result.file_name : shownPath;
        state.verdict = { path, shownPath, name, result, quarantined: false };
        renderVerdict();
      } finally {
        check.textContent = t("check_file");
      }
    }),
  );
  const quarantineButton = $("btn-verdict-quarantine");
  quarantineButton.addEventListener("click", () => quarantineChecked(quarantineButton));
  const restoreAllButton = $("btn-restore-all");
  restoreAllButton.addEventListener("click", async () => {
    const items = state.quarantine.slice();
    if (await confirmAction(t("confirm_restore_all_title"), t("confirm_restore_all_text", { n: items.length }), t("confirm_restore_all_ok"))) {
      await restoreAll(restoreAllButton);
    }
  });
  const clear = $("btn-clear");
  clear.addEventListener("click", async () => {
    const items = state.quarantine.slice();
    if (await confirmAction(t("confirm_clear_title"), t("confirm_clear_text", { n: items.length }), t("confirm_clear_ok"))) {
      await clearAll(clear, items);
    }
  });
  for (const button of document.querySelectorAll("[data-tool]")) {
    button.addEventListener("click", () =>
      busy(button, async () => {
        const name = t(button.dataset.tool === "t_junk" ? "tool_junk" : "tool_mem");
        const answer = await bridge.open_tool(button.dataset.tool);
        if (answer && answer.ok) toast(t("tool_started", { name }));
        else if (answer && answer.reason === "missing") toast(t("tool_missing", { name }), true);
        else if (answer) toast(t("tool_failed", { name, why: whyText(answer) }), true);
      }),
    );
  }
  for (const b of document.querySelectorAll("[data-theme-choice]")) {
    b.addEventListener("click", () => {
      state.theme = b.dataset.themeChoice;
      applyAppearance();
      bridge.set_theme(state.theme).catch(showError);
    });
  }
  for (const b of document.querySelectorAll("[data-lang-choice]")) {
    b.addEventListener("click", () => {
      state.lang = b.dataset.langChoice;
      applyStrings();
      bridge.set_language(state.lang).catch(showError);
    });
  }
  const swatches = $("accent-group");
  for (const color of ACCENTS) {
    const b = el("button", { type: "button", role: "radio", class: "swatch sw-" + color.slice(1), "data-accent": color, "aria-label": color });
    b.addEventListener("click", () => {
      state.accent = color;
      applyAppearance();
      bridge.set_accent(color).catch(showError);
    });
    swatches.append(b);
  }
  // Dragging any part of the page that is not a control moves the window.
  document.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || e.target.closest(CONTROLS) || !$("dialog").hidden) return;
    bridge.window_start_move().catch(() => {});
  });
  bindDialog();
}

// The console keeps the user's appearance; the page takes it from there alone.
function restoreStored(config) {
  const text = (v, fallback) => (typeof v === "string" && v ? v : fallback);
  state.theme = text(config.theme, "light");
  state.accent = text(config.accent, "#0067c0");
  state.lang = text(config.language, "zh");
  // The switches are not taken from here: the state says what they really are.
}

// Closing while the active defense runs asks: keep protecting in the background, quit, or cancel.
async function closeWindow() {
  let running = state.monitorRunning;
  try {
    const s = await bridge.get_state();
    running = !!(s && s.protection && s.protection.monitor_running);
  } catch {
    // the page's last word on it stands
  }
  let command = "close";
  if (running) {
    // Keeping protection on is the main choice and where the focus starts; quitting is the
    // only way protection stops with the window.
    const choice = await openDialog({
      title: t("confirm_close_title"),
      text: t("confirm_close_text"),
      okText: t("confirm_close_keep"),
      altText: t("confirm_close_quit"),
      focusOk: true,
    });
    if (choice === null) return;
    command = choice === "alt" ? "close" : "close_to_background";
  }
  // The window may be gone before the answer arrives.
  bridge[command]().catch(() => {});
}

// Calls the page never got (the console's queue let them go while the page lagged or was away):
// the console's state makes it whole again.
let missedTimer = 0;
function missedCalls() {
  if (missedTimer) return;
  missedTimer = setTimeout(() => {
    missedTimer = 0;
    refreshState();
  }, 200);
}

// A lost events stream is told until it is back.
function showConnection(connected) {
  state.offline = !connected;
  renderConnection();
}

function renderConnection() {
  const foot = $("nav-foot");
  foot.textContent = state.offline ? t("offline") : "";
  foot.classList.toggle("offline", state.offline);
}

// The page's functions are the protocol's, no more and no fewer.
function checkPageFunctions() {
  const missing = PAGE_FUNCTIONS.filter((name) => typeof window.QORVA[name] !== "function");
  const unlisted = Object.keys(window.QORVA).filter((name) => !PAGE_FUNCTIONS.includes(name));
  if (missing.length || unlisted.length) console.error("page functions differ from the protocol", missing, unlisted);
}

// ---- The user's lists (exclusions, allowed files) and the protection history ----

const HISTORY_SOURCES = ["process", "file", "download", "exec", "quarantine"];
const HISTORY_PAGE = 50;
const HISTORY_AT_START = 200;
const userLists = { folders: [], extensions: [], allowed: [], always: [] };
const historyView = { records: [], more: false, source: "", loading: false };

function takeLists(answer) {
  if (!answer || typeof answer !== "object") return;
  const texts = (v) => (Array.isArray(v) ? v.filter((x) => typeof x === "string") : []);
  userLists.folders = texts(answer.excluded_folders);
  userLists.extensions = texts(answer.excluded_extensions);
  userLists.allowed = Array.isArray(answer.allowed_files) ? answer.allowed_files.filter((f) => f && typeof f.sha256 === "string") : [];
  userLists.always = texts(answer.always_excluded);
}

function listRow(text, removeLabel, remove) {
  const button = el("button", { type: "button", class: "btn small", text: t("lists_remove") });
  button.setAttribute("aria-label", removeLabel);
  button.addEventListener("click", () => busy(button, remove));
  return el("li", { class: "row-between", title: shownName(text) }, [el("span", { class: "path tail" }, [nameBox(text)]), button]);
}

function renderLists() {
  const folders = userLists.always.map((f) => el("li", { class: "row-between muted", title: shownName(f) }, [el("span", { class: "path tail" }, [nameBox(f)]), el("span", { class: "small", text: t("lists_always") })]));
  for (const f of userLists.folders) folders.push(listRow(f, t("lists_remove") + " " + shownName(f), () => editLists("remove_excluded_folder", f)));
  $("lists-folders").replaceChildren(...folders);
  $("lists-extensions").replaceChildren(...userLists.extensions.map((x) => listRow("." + x, t("lists_remove") + " ." + x, () => editLists("remove_excluded_extension", x))));
  $("lists-extensions-empty").hidden = userLists.extensions.length !== 0;
  $("lists-allowed").replaceChildren(
    ...userLists.allowed.map((f) => {
      const row = listRow(f.name || f.sha256, t("lists_remove") + " " + shownName(f.name || f.sha256), () => editLists("remove_allowed_file", f.sha256));
      row.append(el("span", { class: "muted small digest", text: f.sha256.slice(0, 16) + "… · " + String(f.time ?? "") }));
      return row;
    }),
  );
  $("lists-allowed-empty").hidden = userLists.allowed.length !== 0;
}

async function loadLists() {
  try {
    takeLists(await bridge.get_user_lists());
  } catch (e) {
    if (!isOffline(e)) showError(e);
  }
  renderLists();
}

// Every edit answers the lists as they now stand.
async function editLists(command, ...args) {
  let answer = null;
  try {
    answer = await bridge[command](...args);
  } catch (e) {
    showError(e);
    return null;
  }
  if (answer && answer.lists) takeLists(answer.lists);
  renderLists();
  if (answer && !answer.ok) toast(t("lists_refused_" + (answer.reason === "too_large" ? "too_large" : "invalid")), true);
  else if (answer && answer.saved === false) toast(t("lists_not_saved"), true);
  return answer;
}

// Through the folder chooser, or typed.
async function chooseExcludedFolder() {
  let folder = "";
  try {
    folder = await bridge.select_folder();
  } catch (e) {
    showError(e);
    return;
  }
  if (typeof folder === "string" && folder) await editLists("add_excluded_folder", folder);
}

async function typeExcludedFolder() {
  const typed = await openDialog({ title: t("lists_add_folder"), text: t("lists_add_folder_text"), input: true });
  if (typeof typed === "string" && typed.trim()) await editLists("add_excluded_folder", typed.trim());
}

async function addExcludedExtension() {
  const typed = await openDialog({ title: t("lists_add_extension"), text: t("lists_add_extension_text"), input: true, placeholder: ".iso" });
  if (typeof typed !== "string" || !typed.trim()) return;
  await editLists("add_excluded_extension", typed.trim());
}

// "Allow" on what the page shows: the file's digest goes on the user's list, and every road
// leaves it alone from then on.
async function allowAnd(button, command, args, name, then) {
  const answer = await busy(button, () => editLists(command, ...args));
  if (answer && answer.ok) {
    toast(t("allowed_toast", { name: shownName(name) }));
    if (then) await then(answer);
  }
}

function allowButton(label, onClick) {
  const button = el("button", { type: "button", class: "btn small", "data-role": "allow", text: t("allow") });
  button.setAttribute("aria-label", t("allow") + " " + label);
  button.addEventListener("click", () => onClick(button));
  return button;
}

const allowScanRow = (row) =>
  allowButton(shownName(row.name), (button) => allowAnd(button, "allow_file", [row.path], row.name, () => (row.id ? actOnRows([row.id], "skip") : null)));

const allowInterception = (r) =>
  typeof r.sha256 === "string" && r.sha256 ? allowButton(shownName(r.name ?? r.path), (button) => allowAnd(button, "allow_digest", [r.sha256, String(r.path ?? r.name ?? "")], r.name ?? r.path)) : null;

// A quarantined file the user allows is theirs again: it is restored.
const allowQuarantined = (item) =>
  allowButton(shownName(item.name), (button) =>
    allowAnd(button, "quarantine_allow", [item.id], item.name, (answer) => {
      if (answer.restore && answer.restore.ok) {
        dropItem(item.id);
        renderQuarantine();
      } else if (answer.restore) {
        toast(t("allowed_not_restored", { name: shownName(item.name), why: whyText(answer.restore) }), true);
      }
    }),
  );

async function allowChecked(button) {
  const v = state.verdict;
  if (v) await allowAnd(button, "allow_file", [v.path], v.name);
}

function historyText(r) {
  const source = HISTORY_SOURCES.includes(r.source) ? t("source_" + r.source) : String(r.source ?? "");
  if (r.source === "quarantine") {
    const action = ["quarantined", "restored", "deleted", "allowed"].includes(r.action) ? t("action_" + r.action) : String(r.action ?? "");
    return source + " · " + action + (r.threat_name ? " · " + labelText(r.threat_name) : "");
  }
  const outcome = r.quarantined ? t("intercept_quarantined") : t("intercept_not_quarantined");
  return source + " · " + threatText(r) + " · " + outcome;
}

function historyRow(r) {
  const allow = r.source !== "quarantine" ? allowInterception(r) : null;
  return el("li", { title: shownName(r.path ?? "") }, [
    el("time", { text: String(r.time ?? "") }),
    el("strong", {}, [nameBox(r.name ?? r.path ?? "")]),
    el("span", { class: "muted", text: " · " + historyText(r) }),
    ...(allow ? [" ", allow] : []),
  ]);
}

function renderHistory() {
  $("history").replaceChildren(...historyView.records.map(historyRow));
  $("history-empty").hidden = historyView.records.length !== 0;
  $("btn-history-more").hidden = !historyView.more;
  $("history-source").value = historyView.source;
}

// The newest records first; `more` takes the next page after those shown.
async function loadHistory(more = false) {
  if (historyView.loading) return;
  historyView.loading = true;
  try {
    const offset = more ? historyView.records.length : 0;
    const answer = await bridge.get_history(offset, more ? HISTORY_PAGE : HISTORY_AT_START, historyView.source);
    if (answer && answer.ok) {
      const records = Array.isArray(answer.records) ? answer.records.filter((r) => r && typeof r === "object") : [];
      historyView.records = more ? historyView.records.concat(records) : records;
      historyView.more = !!answer.more;
    }
  } catch (e) {
    if (!isOffline(e)) showError(e);
  } finally {
    historyView.loading = false;
  }
  renderHistory();
}

// A new record while the page shows the newest: it goes on top (of the source shown).
function historyAdded(record) {
  if (!record || (historyView.source && record.source !== historyView.source)) return;
  historyView.records.unshift(record);
  renderHistory();
}

async function exportHistory(button, format) {
  const answer = await busy(button, () => bridge.export_history(format, historyView.source));
  if (answer && answer.ok) toast(t("history_exported", { n: answer.count, path: shownName(answer.path) }));
  else if (answer && answer.reason !== "no_folder") toast(t("history_export_failed", { why: answer.error ? shownName(answer.error) : answer.reason }), true);
}

function bindLists() {
  $("btn-choose-folder").addEventListener("click", chooseExcludedFolder);
  $("btn-type-folder").addEventListener("click", typeExcludedFolder);
  $("btn-add-extension").addEventListener("click", addExcludedExtension);
  $("btn-verdict-allow").addEventListener("click", (e) => allowChecked(e.currentTarget));
  $("history-source").addEventListener("change", (e) => {
    historyView.source = e.currentTarget.value;
    loadHistory();
  });
  $("btn-history-more").addEventListener("click", () => loadHistory(true));
  $("btn-export-csv").addEventListener("click", (e) => exportHistory(e.currentTarget, "csv"));
  $("btn-export-json").addEventListener("click", (e) => exportHistory(e.currentTarget, "json"));
}

// ---- start ----------------------------------------------------------------------------------

async function start() {
  checkPageFunctions();
  bind();
  restoreStored({});
  applyStrings();
  showView("home");
  connectEvents(window.QORVA, showConnection, missedCalls);
  try {
    restoreStored(await bridge.get_config());
    applyStrings();
  } catch (e) {
    showError(e);
  }
  await refreshState();
  await Promise.all([loadLists(), loadHistory()]);
  document.body.dataset.ready = "true";
}

start();
