// Shared by the stand-in programs and the tests' helper (fake_env): the filler
// text the stand-ins write, paths in the form the running platform opens, the
// process id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace qorvex::fake {

// Exactly `size` bytes of numbered lines "<stream> 00000000\n",
// "<stream> 00000001\n", ..., the last one cut where the size ends.
inline std::string filler(std::string_view stream, std::size_t size) {
  std::string text;
  text.reserve(size + 32);
  for (std::size_t line = 0; text.size() < size; ++line) {
    std::string number = std::to_string(line);
    text += stream;
    text += ' ';
    text.append(number.size() < 8 ? 8 - number.size() : 0, '0');
    text += number;
    text += '\n';
  }
  text.resize(size);
  return text;
}

// A Unix absolute path in the form a Windows program opens it: under wine the
// Unix root is drive Z:. Paths that do not start with "/", and every path on
// POSIX, stay as they are.
inline std::string native_path(std::string path) {
#ifdef _WIN32
  if (!path.empty() && path.front() == '/') {
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
    path.insert(0, "Z:");
  }
#endif
  return path;
}

inline std::uint64_t own_pid() {
#ifdef _WIN32
  return GetCurrentProcessId();
#else
  return static_cast<std::uint64_t>(getpid());
#endif
}

}  // namespace qorvex::fake
