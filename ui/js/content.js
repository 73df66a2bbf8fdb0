// The engines' content as the console reports it (get_state's "content", showContent): what
// the home status may say over it, and the texts of the settings' content card.

// The home status a content allows once protection runs: "ok" only over content that is no
// demonstration and not out of date. Without a report the console's older word stands.
export function contentStatus(content) {
  if (!content || typeof content !== "object") return "ok";
  if (content.status === "demonstration") return "demo";
  if (content.status === "out_of_date") return "stale";
  return "ok";
}

const OUTCOMES = ["applied", "current", "refused"];

// {version, date, check, reason}: the card's lines, in the page's words (t) and local dates
// (date of seconds since 1970).
export function contentTexts(content, t, date) {
  if (!content || typeof content !== "object") return { version: t("loading"), date: "", check: "", reason: "" };
  const seconds = Number(content.created);
  const texts = {
    version: t(content.demonstration ? "content_version_demo" : "content_version", { v: Number(content.version) || 0 }),
    date: seconds > 0 ? t("content_date", { d: date(seconds) }) : t("content_date_unknown"),
    check: t("content_never_checked"),
    reason: "",
  };
  const check = content.last_check;
  if (check && typeof check === "object" && Number(check.time) > 0) {
    const outcome = OUTCOMES.includes(check.outcome) ? check.outcome : "refused";
    texts.check = t("content_check_" + outcome, { d: date(Number(check.time)) });
    if (outcome === "refused" && typeof check.reason === "string") texts.reason = check.reason;
  }
  return texts;
}
