// The console runs headless on Windows for now: it has no window of its own to bring forward.
#include "platform/window_present.h"
