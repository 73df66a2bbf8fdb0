/*
 * Tallies what became of the files in a scan, one counter per outcome. count_file sorts a file by
 * its size gate first and by its check result second, raising exactly one counter per call.
 * Partial tallies are merged with += and the totals written out by to_json.
 */
#include "scan/scan_account.h"

namespace qorva {

// Adds field by field, so a counter left out here would be lost from merged totals.
ScanAccount& ScanAccount::operator+=(const ScanAccount& o) {
  checked += o.checked;
  lists_only += o.lists_only;
  from_cache += o.from_cache;
  too_small += o.too_small;
  too_large += o.too_large;
  dot_name += o.dot_name;
  other_extension += o.other_extension;
  extension_not_searched += o.extension_not_searched;
  link_not_followed += o.link_not_followed;
  unreadable += o.unreadable;
  excluded += o.excluded;
  vanished += o.vanished;
  not_regular += o.not_regular;
  no_engine += o.no_engine;
  cancelled += o.cancelled;
  other_shard += o.other_shard;
  return *this;
}

void ScanAccount::count_file(SizeGate gate, const CheckResult* check) {
  switch (gate) {
    case SizeGate::missing:
      ++vanished;
      return;
    case SizeGate::not_regular:
      ++not_regular;
      return;
    case SizeGate::link:
      ++link_not_followed;
      return;
    case SizeGate::too_small:
      ++too_small;
      return;
    case SizeGate::too_large:
      ++too_large;
      return;
    // Only this gate value goes on to the check result; the others return above, so check may be
    // null for them.
    case SizeGate::counted:
      break;
  }
  if (!check) {
    ++unreadable;
    return;
  }
  switch (check->state) {
    case CheckState::safe:
    case CheckState::white:
    case CheckState::threat:
      ++checked;
      return;
    case CheckState::lists_only:
      ++lists_only;
      return;
    // Neither state says why there was no verdict, so the reason decides below.
    case CheckState::not_checked:
    case CheckState::unreadable:
      break;
  }
  switch (check->reason) {
    case CheckReason::missing:
      ++vanished;
      return;
    case CheckReason::not_a_file:
      ++not_regular;
      return;
    case CheckReason::cancelled:
      ++cancelled;
      return;
    // A too_small reason lands in no_engine; the too_small counter rises only from the gate.
    case CheckReason::no_engines:
    case CheckReason::model_off:
    case CheckReason::model_switched_off:
    case CheckReason::model_failed:
    case CheckReason::too_small:
      ++no_engine;
      return;
    // Reasons not named above count as unreadable, so no file drops out of the tally.
    default:
      ++unreadable;
      return;
  }
}

// ordered_json keeps the keys in the order listed here.
nlohmann::ordered_json ScanAccount::to_json() const {
  return {{"checked", checked},
          {"lists_only", lists_only},
          {"from_cache", from_cache},
          {"too_small", too_small},
          {"too_large", too_large},
          {"dot_name", dot_name},
          {"other_extension", other_extension},
          {"extension_not_searched", extension_not_searched},
          {"link_not_followed", link_not_followed},
          {"unreadable", unreadable},
          {"excluded", excluded},
          {"vanished", vanished},
          {"not_regular", not_regular},
          {"no_engine", no_engine},
          {"cancelled", cancelled},
          {"other_shard", other_shard}};
}

}  // namespace qorva
