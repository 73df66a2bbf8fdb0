/*
 * Sends text to standard output and error, choosing the way by what is attached: a console gets
 * UTF-16 through WriteConsoleW, anything else gets the bytes unchanged. prepare_standard_streams
 * sets the modes and registers write_standard as the log's writer.
 */
#include "platform/standard_streams.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "common/log.h"

namespace qorva {
namespace {

// Other streams get an invalid handle, so they are written as bytes.
HANDLE handle_of(std::FILE* stream) {
  if (stream == stdout) return ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (stream == stderr) return ::GetStdHandle(STD_ERROR_HANDLE);
  return INVALID_HANDLE_VALUE;
}

// GetConsoleMode succeeds only on a console handle, which tells a console from a file or pipe.
bool is_console(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

}  // namespace

void prepare_standard_streams() {
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (err != INVALID_HANDLE_VALUE && ::GetConsoleMode(err, &mode)) {
    ::SetConsoleMode(err, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
  set_stream_writer(write_standard);
}

bool error_output_is_terminal() {
  return is_console(::GetStdHandle(STD_ERROR_HANDLE));
}

StreamRoad stream_road(std::FILE* stream) {
  return is_console(handle_of(stream)) ? StreamRoad::console_text : StreamRoad::bytes;
}

void write_standard(std::FILE* stream, std::string_view text) {
  const HANDLE h = handle_of(stream);
  if (!is_console(h)) {
    std::fwrite(text.data(), 1, text.size(), stream);
    return;
  }
  // What the C library holds goes first, so the console shows everything in its order.
  std::fflush(stream);
  const std::u16string units = console_units(text);
  const wchar_t* next = reinterpret_cast<const wchar_t*>(units.data());
  size_t left = units.size();
  while (left > 0) {
    DWORD written = 0;
    // Long text goes out in parts: 20000 units take 8192, 8192 and 3616.
    const DWORD part = static_cast<DWORD>(std::min<size_t>(left, 8192));
    // Stopping at zero written keeps the loop from spinning without progress.
    if (!::WriteConsoleW(h, next, part, &written, nullptr) || written == 0) return;
    next += written;
    left -= written;
  }
}

}  // namespace qorva
