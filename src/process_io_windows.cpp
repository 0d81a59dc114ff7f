// Windows back end of process_io: the Unicode command line, WriteConsoleW for
// a console, WriteFile of the bytes otherwise (never the C runtime's text
// mode, which would turn "\n" into "\r\n").
#include "process_io.hpp"

#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>

#include "utf8.hpp"

namespace qorvex {
namespace {

std::string from_wide(const wchar_t* text) {
  const std::wstring_view wide(text);
  return utf16le_decode_lenient(
      std::string_view(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(wchar_t)));
}

bool write_console(HANDLE handle, std::string_view bytes) {
  // Lenient decoding first, so invalid bytes show as U+FFFD instead of
  // failing the conversion.
  const std::string text = utf8_decode_lenient(bytes);
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return text.empty();
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  std::size_t done = 0;
  while (done < wide.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192));
    // A surrogate pair is never split between two writes.
    if (done + chunk < wide.size() && IS_HIGH_SURROGATE(wide[done + chunk - 1])) --chunk;
    DWORD written = 0;
    if (!WriteConsoleW(handle, wide.data() + done, chunk, &written, nullptr) || written == 0) return false;
    done += written;
  }
  return true;
}

bool write_file(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

bool write_stream(DWORD which, FILE* file, std::string_view bytes) {
  const HANDLE handle = GetStdHandle(which);
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return false;
  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode)) return write_console(handle, bytes);
  // Redirected: bytes as they are. The C runtime's stream goes to binary mode
  // too, so nothing else written through it is translated.
  std::fflush(file);
  _setmode(_fileno(file), _O_BINARY);
  return write_file(handle, bytes);
}

}  // namespace

std::vector<std::string> process_arguments(int /*argc*/, char** /*argv*/) {
  std::vector<std::string> args;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return args;
  for (int i = 1; i < count; ++i) args.push_back(from_wide(wide[i]));
  LocalFree(wide);
  return args;
}

bool process_write_stdout(std::string_view bytes) { return write_stream(STD_OUTPUT_HANDLE, stdout, bytes); }
bool process_write_stderr(std::string_view bytes) { return write_stream(STD_ERROR_HANDLE, stderr, bytes); }

}  // namespace qorvex
