#pragma once
// Where this user's session bus is, for the Linux parts that speak D-Bus themselves (the tray
// notices, the tray icon).
#include <optional>
#include <string>

namespace qorva {

// DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus, else (an elevated copy under pkexec) the
// bus of the user who asked; none otherwise. Never an autolaunch: nothing starts a bus of its own.
std::optional<std::string> session_bus_address();

}  // namespace qorva
