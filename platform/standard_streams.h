#pragma once
// The programs' standard output and error, alike on both systems.
namespace qorva {

// Bytes go out as written (a line ends in "\n" on Windows too, so what a program prints
// compares byte for byte with the Linux build's), and the error output is unbuffered (the
// Windows C runtime buffers it when it is a pipe). Called first thing in main.
// On a Windows console it also turns on the terminal sequences the progress line uses.
void prepare_standard_streams();

// The error output is a terminal (a console on Windows), where a progress line may be shown.
bool error_output_is_terminal();

}  // namespace qorva
