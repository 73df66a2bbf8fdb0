/*
 * Makes stdout and stderr pass bytes unchanged, with no "\n" turned into "\r\n", leaves stderr
 * unbuffered with escape sequences enabled on a console, and tells whether stderr is one.
 */
#include "platform/standard_streams.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

namespace qorva {

void prepare_standard_streams() {
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  // GetConsoleMode fails for a file or a pipe, so redirected output skips this.
  if (err != INVALID_HANDLE_VALUE && ::GetConsoleMode(err, &mode)) {
    ::SetConsoleMode(err, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
}

bool error_output_is_terminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

}  // namespace qorva
