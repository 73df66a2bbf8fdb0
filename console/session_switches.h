#pragma once
// The two settings that act on the user's session: s_boot (start at sign-in, in the
// background) and s_menu (the file manager's "Scan with QORVA"). What they show is what is
// there: on only while an entry of this install stands, whatever was saved or asked before.
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/session_entries.h"

namespace qorva {

class SessionSwitches {
 public:
  explicit SessionSwitches(SessionEntries entries) : entries_(std::move(entries)) {}
  // The entries of this install's console for the user who runs it.
  static std::unique_ptr<SessionSwitches> for_this_install();

  // The entry a settings key acts on; absent for every other key.
  static std::optional<SessionEntry> entry_of(std::string_view key);

  // Writes or removes the entry of `key`; a failure is written as its line and the switch
  // stays as it is. Returns the switch as it now is.
  bool set(SessionEntry entry, bool on) const;
  bool is_on(SessionEntry entry) const { return entries_.state(entry) == EntryState::on; }
  // {"s_boot": bool, "s_menu": bool} as they are now.
  nlohmann::ordered_json states() const;

 private:
  SessionEntries entries_;
};

}  // namespace qorva
