// The process's own command line and standard streams, platform neutral: the
// arguments as UTF-8 texts and whole-buffer writes to standard output and
// error. Back ends: process_io_posix.cpp, process_io_windows.cpp.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qorvex {

// The arguments after the program name, as UTF-8. POSIX: argv as it stands.
// Windows: the Unicode command line (argv is ignored), unpaired surrogates
// replaced by U+FFFD.
std::vector<std::string> process_arguments(int argc, char** argv);

// Writes all the bytes; false when the write failed. Windows: text for a
// console goes through WriteConsoleW (UTF-8 decoded, so non-ASCII shows
// whatever the code page); redirected output is written as bytes in binary
// mode (no "\r\n" translation).
bool process_write_stdout(std::string_view bytes);
bool process_write_stderr(std::string_view bytes);

}  // namespace qorvex
