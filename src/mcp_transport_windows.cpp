// Standard input and output as byte source and sink on Windows: binary mode,
// ReadFile/WriteFile on the standard handles. A pipe ends only when it is
// broken (a zero-byte read from a pipe is a writer's empty write); a file or
// console ends with a zero-byte read.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <cstdio>

#include "mcp_transport.hpp"
#include "spawn.hpp"

namespace qorvex {

namespace {

// The state of a pipe's end when the other end has been closed while data
// is still waiting to be read.
constexpr ULONG kPipeClosingState = 4;

using QueryInformationFile = LONG(NTAPI*)(HANDLE, IO_STATUS_BLOCK*, void*, ULONG, FILE_INFORMATION_CLASS);

class StdinSource final : public ByteSource {
 public:
  StdinSource() : handle_(GetStdHandle(STD_INPUT_HANDLE)) {
    is_pipe_ = handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE && GetFileType(handle_) == FILE_TYPE_PIPE;
    if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll"); ntdll != nullptr) {
      query_ = reinterpret_cast<QueryInformationFile>(
          reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationFile")));
    }
  }
  Result<std::size_t> read(std::span<char> buffer) override {
    if (handle_ == nullptr || handle_ == INVALID_HANDLE_VALUE) return std::size_t{0};
    DWORD wanted = static_cast<DWORD>(buffer.size() < (1u << 30) ? buffer.size() : (1u << 30));
    if (wanted == 0) return std::size_t{0};
    std::uint32_t empty_reads = 0;
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(handle_, buffer.data(), wanted, &got, nullptr)) {
        DWORD code = GetLastError();
        if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return std::size_t{0};
        return os_error(code);
      }
      if (got > 0 || !is_pipe_) return static_cast<std::size_t>(got);
      if (pipe_has_ended(++empty_reads)) return std::size_t{0};
    }
  }

  // A pipe whose writer has gone is broken once it is empty; before that
  // its own end is in the closing state.
  bool hung_up() override {
    if (!is_pipe_) return false;
    DWORD available = 0;
    if (!PeekNamedPipe(handle_, nullptr, 0, nullptr, &available, nullptr)) return GetLastError() == ERROR_BROKEN_PIPE;
    if (query_ == nullptr) return false;
    IO_STATUS_BLOCK status{};
    FILE_PIPE_LOCAL_INFORMATION pipe{};
    if (query_(handle_, &status, &pipe, sizeof pipe, FilePipeLocalInformation) < 0) return false;
    return pipe.NamedPipeState == kPipeClosingState;
  }

 private:
  // A read of nothing from a pipe is normally a writer's zero-byte write, and
  // the next read waits for data. A pipe from a POSIX parent under wine keeps
  // answering such reads at its end instead of failing as broken: the end is
  // a broken pipe seen by PeekNamedPipe, or nothing to read after many empty
  // reads in a row.
  bool pipe_has_ended(std::uint32_t empty_reads) {
    DWORD available = 0;
    if (!PeekNamedPipe(handle_, nullptr, 0, nullptr, &available, nullptr)) return true;
    if (available > 0) return false;
    if (empty_reads >= kEmptyReadsAtEnd) return true;
    Sleep(1);
    return false;
  }

  static constexpr std::uint32_t kEmptyReadsAtEnd = 64;
  HANDLE handle_;
  bool is_pipe_ = false;
  QueryInformationFile query_ = nullptr;
};

class StdoutSink final : public ByteSink {
 public:
  StdoutSink() : handle_(GetStdHandle(STD_OUTPUT_HANDLE)) {}
  Result<void> write_all(std::string_view bytes) override {
    if (handle_ == nullptr || handle_ == INVALID_HANDLE_VALUE) return os_error(ERROR_INVALID_HANDLE);
    while (!bytes.empty()) {
      DWORD wanted = static_cast<DWORD>(bytes.size() < (1u << 30) ? bytes.size() : (1u << 30));
      DWORD written = 0;
      if (!WriteFile(handle_, bytes.data(), wanted, &written, nullptr)) return last_os_error();
      if (written == 0) return os_error(ERROR_WRITE_FAULT);
      bytes.remove_prefix(written);
    }
    return {};
  }

 private:
  HANDLE handle_;
};

void set_binary_mode() {
  static_cast<void>(_setmode(_fileno(stdin), _O_BINARY));
  static_cast<void>(_setmode(_fileno(stdout), _O_BINARY));
}

}  // namespace

std::unique_ptr<ByteSource> stdin_byte_source() {
  set_binary_mode();
  return std::make_unique<StdinSource>();
}
std::unique_ptr<ByteSink> stdout_byte_sink() {
  set_binary_mode();
  return std::make_unique<StdoutSink>();
}

}  // namespace qorvex
