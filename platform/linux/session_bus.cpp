#include "platform/linux/session_bus.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace qorva {

std::optional<std::string> session_bus_address() {
  if (const char* env = getenv("DBUS_SESSION_BUS_ADDRESS"); env && *env) return env;
  if (const char* runtime = getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    std::string socket = std::string(runtime) + "/bus";
    struct stat st {};
    if (stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + socket;
  }
  // pkexec clears the environment of the elevated copy: its balloons go to the desktop of the
  // user who asked for the elevation, whose bus lets root in.
  if (const char* uid = getenv("PKEXEC_UID");
      uid && *uid && geteuid() == 0 && uid[std::strspn(uid, "0123456789")] == '\0') {
    std::string socket = std::string("/run/user/") + uid + "/bus";
    struct stat st {};
    if (stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
        std::to_string(st.st_uid) == uid) {
      return "unix:path=" + socket;
    }
  }
  return std::nullopt;  // no autolaunch: a notifier never starts a bus of its own
}

}  // namespace qorva
