// The console runs headless on Windows for now: it has no window of its own to bring forward,
// and a later start is answered with the page's address file instead (the headless answer).
#include "platform/window_present.h"

namespace qorva {

void present_own_windows(const std::string&) {}

}  // namespace qorva
