// The console page: views, the page functions the console calls, and the bridge commands.
import { STRINGS } from "./strings.js";
import { call, connectEvents } from "./transport.js";

const VERSION = "0.1.0";
const ACCENTS = ["#0067c0", "#0f7b6c", "#8e44ad", "#c2410c", "#be185d", "#374151"];
const PROTECTION_KEYS = ["p_proc", "p_dl", "p_file"];
const SETTING_KEYS = ["s_ai", "s_cloud", "s_boot", "s_menu"];
const CONTROLS = "button, input, select, textarea, a, label, [role=switch], [role=radio], [tabindex]";

const state = {
  lang: "zh",
  theme: "light",
  accent: "#0067c0",
  protection: { p_proc: true, p_dl: true, p_file: true },
  settings: { s_ai: true, s_cloud: true, s_boot: true, s_menu: true },
  quarantine: [],
  interceptions: [],
  engines: null,
  monitorRunning: false,
  scanRows: [],
  scanProgress: null,
  lastScan: null,
  view: "home",
  verdict: null,
};

const $ = (id) => document.getElementById(id);

function t(key, vars = {}) {
  let text = (STRINGS[state.lang] || STRINGS.zh)[key] ?? STRINGS.zh[key] ?? key;
  for (const [k, v] of Object.entries(vars)) text = text.split("{" + k + "}").join(String(v));
  return text;
}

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

function showError(e) {
  toast(t("error_prefix") + (e && e.message ? e.message : String(e)), true);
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
function openDialog({ title, text, input = false, placeholder = "" }) {
  if (dialogResolve) dialogResolve(null);
  const box = $("dialog");
  $("dialog-title").textContent = title;
  $("dialog-text").textContent = text;
  const field = $("dialog-input");
  field.hidden = !input;
  field.value = "";
  field.placeholder = placeholder;
  field.setAttribute("aria-label", placeholder || title);
  const returnFocus = document.activeElement;
  box.hidden = false;
  (input ? field : $("dialog-ok")).focus();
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
  $("dialog").addEventListener("keydown", (e) => {
    if (e.key === "Escape") dialogResolve && dialogResolve(null);
    if (e.key === "Enter" && e.target === $("dialog-input")) dialogResolve && dialogResolve($("dialog-input").value);
    if (e.key === "Tab") {
      // Keep the focus inside the dialog while it is open.
      const items = [...$("dialog").querySelectorAll("input:not([hidden]), button")];
      const i = items.indexOf(document.activeElement);
      const next = e.shiftKey ? (i <= 0 ? items.length - 1 : i - 1) : (i + 1) % items.length;
      items[next].focus();
      e.preventDefault();
    }
  });
}

const confirmAction = async (title, text) => (await openDialog({ title, text })) !== null;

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
  for (const node of document.querySelectorAll("[data-i18n-label]")) {
    node.setAttribute("aria-label", t(node.dataset.i18nLabel));
    node.title = t(node.dataset.i18nLabel);
  }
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
}

function engineText(list) {
  if (!list || !list.present) return t("loading");
  return list.loaded ? t("count_entries", { n: list.count }) : t("not_loaded");
}

function renderHome() {
  const e = state.engines;
  const card = $("status-card");
  let kind = "loading";
  if (!state.protection.p_proc) kind = "risk";
  else if (state.monitorRunning) kind = "ok";
  card.classList.toggle("risk", kind === "risk");
  $("status-title").textContent = t("status_" + kind);
  $("status-detail").textContent = t("status_" + kind + "_detail");
  $("stat-black").textContent = engineText(e && e.virus_db);
  $("stat-white").textContent = engineText(e && e.white_db);
  const ai = e && e.ai_detector;
  $("stat-ai").textContent = !ai || !ai.present ? t("loading") : ai.ready ? t("ai_ready") : t("ai_not_ready");
  $("last-scan").textContent = state.lastScan ? t("last_scan_result", state.lastScan) : t("never_scanned");
  renderVerdict();
}

function renderVerdict() {
  const card = $("verdict");
  const v = state.verdict;
  card.hidden = !v;
  if (!v) return;
  const safe = !!v.result.safe;
  card.classList.toggle("safe", safe);
  card.classList.toggle("unsafe", !safe);
  $("verdict-title").textContent = t("verdict_title");
  $("verdict-pill").textContent = safe ? t("verdict_safe") : t("verdict_unsafe");
  $("verdict-path").textContent = v.path;
  $("verdict-message").textContent = v.result.message;
  const score = Math.max(0, Math.min(1, Number(v.result.score) || 0));
  $("verdict-bar").style.width = (score * 100).toFixed(1) + "%";
  $("verdict-meter").setAttribute("aria-valuenow", String(Math.round(score * 100)));
  $("verdict-meter").setAttribute("aria-label", t("score", { s: score.toFixed(4) }));
  $("verdict-score").textContent = t("score", { s: score.toFixed(4) });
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
    restore.addEventListener("click", () => busy(restore, () => call("quarantine_restore", item.id)));
    const del = el("button", { type: "button", class: "btn small danger", text: t("delete") });
    del.addEventListener("click", async () => {
      if (await confirmAction(t("confirm_delete_title"), t("confirm_delete_text", { name: item.name }))) {
        await busy(del, () => call("quarantine_delete", item.id));
      }
    });
    restore.setAttribute("aria-label", t("restore") + " " + item.name);
    del.setAttribute("aria-label", t("delete") + " " + item.name);
    body.append(
      el("tr", { "data-id": item.id }, [
        el("td", { text: item.name, title: item.name }),
        el("td", { text: item.path, title: item.path, class: "path" }),
        el("td", { text: item.reason || "—", title: item.reason || "" }),
        el("td", { text: item.time }),
        el("td", { text: formatSize(item.size) }),
        el("td", { class: "cell-actions" }, [el("div", { class: "actions" }, [restore, del])]),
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

function renderScan() {
  const body = $("scan-rows");
  body.replaceChildren();
  for (const row of state.scanRows) {
    const found = row.found ? [row.found.threat_name, row.found.engine].filter(Boolean).join(" · ") : row.kind;
    body.append(
      el("tr", { "data-id": row.id || "" }, [
        el("td", { text: row.name, title: row.name }),
        el("td", { text: row.path, title: row.path, class: "path" }),
        el("td", { text: found }),
      ]),
    );
  }
  $("scan-table").hidden = state.scanRows.length === 0;
  $("scan-empty").hidden = state.scanRows.length !== 0;
  const p = state.scanProgress;
  $("scan-progress-card").hidden = p === null;
  if (p !== null) {
    $("scan-percent").textContent = p + "%";
    $("scan-bar").style.width = p + "%";
  }
}

function switchRow(key, on, onToggle) {
  const label = t(key);
  const sw = el("button", { type: "button", role: "switch", class: "switch", "aria-checked": String(on), "aria-label": label, "data-key": key });
  sw.addEventListener("click", () => onToggle(key, sw));
  return el("div", { class: "setting" }, [
    el("div", {}, [el("strong", { text: label }), el("p", { class: "muted small", text: t(key + "_desc") })]),
    sw,
  ]);
}

async function toggle(group, command, key, sw) {
  const value = !state[group][key];
  state[group][key] = value;
  sw.setAttribute("aria-checked", String(value));
  sessionStorage.setItem("qorva." + group, JSON.stringify(state[group]));
  const ok = await busy(sw, async () => {
    await call(command, key, value);
    return true;
  });
  if (!ok) {
    state[group][key] = !value;
    sw.setAttribute("aria-checked", String(!value));
    sessionStorage.setItem("qorva." + group, JSON.stringify(state[group]));
  }
  if (key === "p_proc") setTimeout(refreshState, 300);
  renderHome();
}

function renderProtection() {
  const box = $("protection-switches");
  box.replaceChildren(...PROTECTION_KEYS.map((k) => switchRow(k, state.protection[k], (key, sw) => toggle("protection", "set_protection", key, sw))));
  const list = $("interceptions");
  list.replaceChildren(
    ...state.interceptions
      .slice()
      .reverse()
      .map((r) => el("li", {}, [el("time", { text: r.time }), document.createTextNode(r.line)])),
  );
  $("interceptions-empty").hidden = state.interceptions.length !== 0;
}

function renderSettings() {
  const box = $("settings-switches");
  box.replaceChildren(...SETTING_KEYS.map((k) => switchRow(k, state.settings[k], (key, sw) => toggle("settings", "set_setting", key, sw))));
  const e = state.engines;
  $("about-text").textContent = t("about_text", {
    v: VERSION,
    b: engineText(e && e.virus_db),
    w: engineText(e && e.white_db),
    a: e && e.ai_detector && e.ai_detector.ready ? t("ai_ready") : t("ai_not_ready"),
  });
}

function renderAll() {
  renderHome();
  renderScan();
  renderProtection();
  renderQuarantine();
  renderSettings();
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

let pollTimer = 0;
async function refreshState() {
  try {
    const s = await call("get_state");
    state.engines = s.engines;
    state.monitorRunning = !!(s.protection && s.protection.monitor_running);
    state.quarantine = [];
    for (const item of s.quarantine || []) addItem(item);
    state.interceptions = s.interceptions || [];
    if (s.scan && Array.isArray(s.scan.results)) {
      state.scanRows = s.scan.results.map((r) => ({
        name: r.name ?? r.file_name ?? "",
        path: r.path ?? r.file_path ?? "",
        id: r.id,
        found: { threat_name: r.threat_name, engine: r.engine },
      }));
    }
    renderAll();
    // Until every engine has come up behind the window, look again shortly.
    const e = s.engines;
    const pending = !s.quarantine_ready || !e.ai_detector.present || !state.monitorRunning;
    clearTimeout(pollTimer);
    if (pending) pollTimer = setTimeout(refreshState, 1000);
  } catch (e) {
    showError(e);
  }
}

// The functions the console calls.
window.QORVA = {
  clearScan() {
    state.scanRows = [];
    renderScan();
  },
  setScanProgress(percent) {
    state.scanProgress = Math.max(0, Math.min(100, Number(percent) || 0));
    renderScan();
  },
  scanDone(riskCount) {
    state.lastScan = { time: new Date().toLocaleString(state.lang === "en" ? "en" : "zh-CN"), n: Number(riskCount) || 0 };
    toast(t("scan_done", { n: state.lastScan.n }));
    renderHome();
  },
  addScanRow(fileName, filePath, kind, id, found) {
    state.scanRows.push({ name: fileName, path: filePath, kind, id, found });
    renderScan();
  },
  addQuarantine(item) {
    addItem(item);
    renderQuarantine();
  },
  removeQuarantine(id) {
    const i = state.quarantine.findIndex((q) => q.id === id);
    if (i >= 0) state.quarantine.splice(i, 1);
    renderQuarantine();
  },
  clearQuarantine() {
    state.quarantine = [];
    renderQuarantine();
  },
  addInterception(record) {
    state.interceptions.push(record);
    renderProtection();
  },
  async askPath(requestId, kind, title) {
    const value = await openDialog({
      title,
      text: t("choose_path_text"),
      input: true,
      placeholder: kind === "folder" ? t("choose_folder") : t("choose_file"),
    });
    call("window_answer_path", requestId, value ?? "").catch(showError);
  },
};

// ---- wiring ---------------------------------------------------------------------------------

function bind() {
  $("btn-minimize").addEventListener("click", () => call("minimize").catch(showError));
  // The window may be gone before the answer arrives.
  $("btn-close").addEventListener("click", () => call("close").catch(() => {}));
  for (const item of document.querySelectorAll(".nav-item")) item.addEventListener("click", () => showView(item.dataset.view));
  $("btn-home-scan").addEventListener("click", () => showView("scan"));
  const check = $("btn-check-file");
  check.addEventListener("click", () =>
    busy(check, async () => {
      const path = await call("select_file");
      if (!path) return;
      check.textContent = t("checking");
      try {
        const result = await call("detect_file", path);
        state.verdict = { path, result };
        renderVerdict();
      } finally {
        check.textContent = t("check_file");
      }
    }),
  );
  const restoreAll = $("btn-restore-all");
  restoreAll.addEventListener("click", async () => {
    const n = state.quarantine.length;
    if (await confirmAction(t("confirm_restore_all_title"), t("confirm_restore_all_text", { n }))) {
      await busy(restoreAll, () => call("quarantine_restore_all"));
    }
  });
  const clear = $("btn-clear");
  clear.addEventListener("click", async () => {
    const n = state.quarantine.length;
    if (await confirmAction(t("confirm_clear_title"), t("confirm_clear_text", { n }))) {
      await busy(clear, () => call("quarantine_clear"));
    }
  });
  for (const button of document.querySelectorAll("[data-tool]")) {
    button.addEventListener("click", () =>
      busy(button, async () => {
        await call("open_tool", button.dataset.tool);
        toast(t("tool_started", { name: t(button.dataset.tool === "t_junk" ? "tool_junk" : "tool_mem") }));
      }),
    );
  }
  for (const b of document.querySelectorAll("[data-theme-choice]")) {
    b.addEventListener("click", () => {
      state.theme = b.dataset.themeChoice;
      localStorage.setItem("qorva.theme", state.theme);
      applyAppearance();
      call("set_theme", state.theme).catch(showError);
    });
  }
  for (const b of document.querySelectorAll("[data-lang-choice]")) {
    b.addEventListener("click", () => {
      state.lang = b.dataset.langChoice;
      localStorage.setItem("qorva.language", state.lang);
      applyStrings();
      call("set_language", state.lang).catch(showError);
    });
  }
  const swatches = $("accent-group");
  for (const color of ACCENTS) {
    const b = el("button", { type: "button", role: "radio", class: "swatch sw-" + color.slice(1), "data-accent": color, "aria-label": color });
    b.addEventListener("click", () => {
      state.accent = color;
      localStorage.setItem("qorva.accent", color);
      applyAppearance();
      call("set_accent", color).catch(showError);
    });
    swatches.append(b);
  }
  // Dragging any part of the page that is not a control moves the window.
  document.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || e.target.closest(CONTROLS) || !$("dialog").hidden) return;
    call("window_start_move").catch(() => {});
  });
  bindDialog();
}

function restoreStored(config) {
  state.theme = localStorage.getItem("qorva.theme") || config.theme || "light";
  state.accent = localStorage.getItem("qorva.accent") || config.accent || "#0067c0";
  state.lang = localStorage.getItem("qorva.language") || config.language || "zh";
  for (const group of ["protection", "settings"]) {
    Object.assign(state[group], config[group] || {});
    try {
      Object.assign(state[group], JSON.parse(sessionStorage.getItem("qorva." + group) || "{}"));
    } catch {
      // a damaged entry is ignored
    }
  }
}

async function start() {
  bind();
  restoreStored({});
  applyStrings();
  showView("home");
  connectEvents(window.QORVA, (connected) => {
    if (!connected) return;
    $("nav-foot").textContent = "";
  });
  try {
    restoreStored(await call("get_config"));
    applyStrings();
  } catch (e) {
    showError(e);
  }
  await refreshState();
  document.body.dataset.ready = "true";
}

start();
