// The page's side of the console's wire protocol: commands as POST /api/<command> with the
// run's token, calls into the page as Server-Sent Events, each call a JSON object.
import { COMMANDS, PAGE_FUNCTIONS } from "./protocol.js";

const token = new URLSearchParams(location.hash.slice(1)).get("token") || "";
const LAST_EVENT_KEY = "qorva.lastEvent";

export class BridgeError extends Error {
  constructor(message, status) {
    super(message);
    this.status = status;
  }
}

// Runs one bridge command; resolves with its JSON result, rejects with a BridgeError.
async function call(command, ...args) {
  let response;
  try {
    response = await fetch("/api/" + command, {
      method: "POST",
      headers: { "X-Qorva-Token": token, "Content-Type": "application/json" },
      body: JSON.stringify(args),
    });
  } catch (e) {
    throw new BridgeError(String(e && e.message ? e.message : e), 0);
  }
  const text = await response.text();
  let body = null;
  try {
    body = text ? JSON.parse(text) : null;
  } catch {
    body = null;
  }
  if (!response.ok) {
    const why = body && body.error ? body.error : "HTTP " + response.status;
    throw new BridgeError(why, response.status);
  }
  return body;
}

// The commands as functions, one per name the protocol lists: bridge.start_scan("quick").
export const bridge = Object.freeze(Object.fromEntries(COMMANDS.map((name) => [name, (...args) => call(name, ...args)])));

// One call into the page, {"fn": name, "args": [...]} (or its JSON text): target[fn](...args),
// for the functions the protocol lists. Every road into the page comes here; nothing the
// console sends is evaluated.
export function receive(message, target) {
  const page = typeof message === "string" ? JSON.parse(message) : message;
  if (!page || typeof page !== "object" || !PAGE_FUNCTIONS.includes(page.fn) || !Array.isArray(page.args)) {
    console.warn("ignored page call", message);
    return false;
  }
  const fn = target[page.fn];
  if (typeof fn !== "function") {
    console.warn("page function missing", page.fn);
    return false;
  }
  fn.apply(target, page.args);
  return true;
}

// Opens the events stream and keeps it open. onState(connected) tells the page; onGap() that
// calls were missed (their numbers jump).
export function connectEvents(target, onState, onGap) {
  let last = sessionStorage.getItem(LAST_EVENT_KEY);
  let source = null;
  // Calls come by the thousand in a scan: the last one's number is kept for a reload now and
  // then and when the page goes, not at every call (each write costs the page's thread).
  let keepTimer = 0;
  const keep = () => {
    keepTimer = 0;
    if (last) sessionStorage.setItem(LAST_EVENT_KEY, last);
  };
  addEventListener("pagehide", keep);
  const open = () => {
    // A page that loads again names the last call it ran, so nothing in flight is lost.
    const url = "/api/events?token=" + encodeURIComponent(token) + (last ? "&last=" + encodeURIComponent(last) : "");
    source = new EventSource(url);
    source.onopen = () => onState && onState(true);
    // An event holds the calls that came together, a line each (one call's JSON), numbered by
    // the last of them.
    source.onmessage = (event) => {
      const lines = event.data.split("\n");
      if (event.lastEventId) {
        if (last && Number(event.lastEventId) - lines.length > Number(last) && onGap) onGap();
        last = event.lastEventId;
        if (!keepTimer) keepTimer = setTimeout(keep, 250);
      }
      for (const line of lines) {
        try {
          receive(line, target);
        } catch (e) {
          console.error("page call failed", e);
        }
      }
    };
    source.onerror = () => {
      onState && onState(false);
      if (source.readyState === EventSource.CLOSED) {
        source = null;
        setTimeout(open, 1000);
      }
    };
  };
  open();
}

export const hasToken = () => token.length > 0;
