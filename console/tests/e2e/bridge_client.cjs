// The console's bridge as any client speaks it: POST /api/<command> with the run's token and
// a JSON array of the arguments. Gives { ok, status, text, body } (body: the parsed answer).
"use strict";

module.exports = (address) => {
  const token = new URL(address).hash.replace("#token=", "");
  return async (command, ...args) => {
    const r = await fetch(new URL("/api/" + command, address), {
      method: "POST",
      headers: { "X-Qorva-Token": token, "Content-Type": "application/json" },
      body: JSON.stringify(args),
    });
    const text = await r.text();
    return { ok: r.ok, status: r.status, text, body: r.ok && text ? JSON.parse(text) : null };
  };
};
