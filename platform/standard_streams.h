#pragma once
// The programs' standard output and error, alike on both systems.
#include <cstdio>
#include <string>
#include <string_view>

namespace qorva {

// Bytes go out as written (a line ends in "\n" on Windows too, so what a program prints
// compares byte for byte with the Linux build's), and the error output is unbuffered (the
// Windows C runtime buffers it when it is a pipe). Called first thing in main.
// On a Windows console it also turns on the terminal sequences the progress line uses, and
// makes write_standard the log's stream writer (write_stream), so every line reaches a
// console as its text.
void prepare_standard_streams();

// The error output is a terminal (a console on Windows), where a progress line may be shown.
bool error_output_is_terminal();

// How text reaches a stream: given to a Windows console as its text (WriteConsoleW, which shows
// UTF-8 as written whatever the console's code page), or as the bytes themselves (a file, a
// pipe, any stream on Linux).
enum class StreamRoad { console_text, bytes };
StreamRoad stream_road(std::FILE* stream);
// Writes UTF-8 text to the stream by its road.
void write_standard(std::FILE* stream, std::string_view text);
// The UTF-16 a console is given for `text`; ill-formed bytes are dropped.
std::u16string console_units(std::string_view text);

}  // namespace qorva
