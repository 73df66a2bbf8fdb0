// The page's side of the console's wire protocol: commands as POST /api/<command> with the
// run's token, calls into the page as Server-Sent Events.

const token = new URLSearchParams(location.hash.slice(1)).get("token") || "";
const LAST_EVENT_KEY = "qorva.lastEvent";

export class BridgeError extends Error {
  constructor(message, status) {
    super(message);
    this.status = status;
  }
}

// Runs one bridge command; resolves with its JSON result, rejects with a BridgeError.
export async function call(command, ...args) {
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

// The console only ever sends calls of the form window.QORVA.<name>(<JSON values>), so they
// are parsed and applied here instead of evaluated: the page needs no 'unsafe-eval'.
const CALL = /^window\.QORVA\.([A-Za-z_][A-Za-z0-9_]*)\(([\s\S]*)\)$/;

export function runScript(text, target) {
  const m = CALL.exec(text);
  if (!m) {
    console.warn("ignored page call", text);
    return false;
  }
  const fn = target[m[1]];
  if (typeof fn !== "function") {
    console.warn("unknown page function", m[1]);
    return false;
  }
  const args = m[2].trim() ? JSON.parse("[" + m[2] + "]") : [];
  fn.apply(target, args);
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
    // An event holds the calls that came together, a line each (a JSON text of one script),
    // numbered by the last of them.
    source.onmessage = (event) => {
      const lines = event.data.split("\n");
      if (event.lastEventId) {
        if (last && Number(event.lastEventId) - lines.length > Number(last) && onGap) onGap();
        last = event.lastEventId;
        if (!keepTimer) keepTimer = setTimeout(keep, 250);
      }
      for (const line of lines) {
        try {
          runScript(JSON.parse(line), target);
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
