// Windows back end of the spawning layer: CreateProcessW with an explicit list
// of inherited handles, the kill-on-close job object, and the program lookup.
#include "spawn.hpp"

#include <windows.h>

#include <algorithm>
#include <iterator>
#include <utility>

namespace qorvex {

std::wstring utf8_to_wide(std::string_view text) {
  if (text.empty()) return {};
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

namespace {

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                 nullptr);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size, nullptr,
                      nullptr);
  return bytes;
}

HANDLE as_handle(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }
std::intptr_t as_native(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

// Owner of a kernel handle other than a pipe end.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }

  [[nodiscard]] HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset() {
    if (handle_ != nullptr) CloseHandle(std::exchange(handle_, nullptr));
  }
  // Gives the handle up without closing it.
  HANDLE release() { return std::exchange(handle_, nullptr); }

 private:
  HANDLE handle_ = nullptr;
};

// An anonymous pipe with the default buffer size. Both ends are made
// inheritable, then the end this program keeps loses the flag.
Result<void> inheritable_pipe(PipeEnd& read_end, PipeEnd& write_end, bool child_reads) {
  SECURITY_ATTRIBUTES security{};
  security.nLength = sizeof security;
  security.bInheritHandle = TRUE;
  HANDLE read_handle = nullptr;
  HANDLE write_handle = nullptr;
  if (!CreatePipe(&read_handle, &write_handle, &security, 0)) return last_os_error();
  read_end = PipeEnd(as_native(read_handle));
  write_end = PipeEnd(as_native(write_handle));
  HANDLE kept = child_reads ? write_handle : read_handle;
  if (!SetHandleInformation(kept, HANDLE_FLAG_INHERIT, 0)) {
    Error error = last_os_error();
    read_end.close();
    write_end.close();
    return error;
  }
  return {};
}

// A text that a Win32 call writes into a caller's buffer, growing the buffer
// as the call asks. `call` returns the length written, or the size needed
// (with the terminating NUL) when the buffer is too small, 0 on failure.
template <typename Call>
std::wstring fetch_text(Call call) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD length = call(buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) {
      buffer.resize(length);
      return buffer;
    }
    buffer.resize(std::max<std::size_t>(length, buffer.size() * 2));
  }
  return {};
}

bool is_absolute_folder(std::wstring_view folder) {
  if (folder.size() >= 3 && folder[1] == L':' && (folder[2] == L'\\' || folder[2] == L'/')) return true;
  return !folder.empty() && (folder[0] == L'\\' || folder[0] == L'/');
}

std::vector<std::wstring> search_folders() {
  std::vector<std::wstring> folders;
  std::wstring own = fetch_text([](wchar_t* buffer, DWORD size) {
    DWORD length = GetModuleFileNameW(nullptr, buffer, size);
    return length >= size ? size : length;  // truncated: ask for a larger buffer
  });
  if (std::size_t slash = own.find_last_of(L"\\/"); slash != std::wstring::npos) {
    folders.push_back(own.substr(0, slash));
  }
  folders.push_back(fetch_text([](wchar_t* buffer, DWORD size) { return GetSystemDirectoryW(buffer, size); }));
  folders.push_back(fetch_text([](wchar_t* buffer, DWORD size) { return GetWindowsDirectoryW(buffer, size); }));
  std::wstring path =
      fetch_text([](wchar_t* buffer, DWORD size) { return GetEnvironmentVariableW(L"PATH", buffer, size); });
  std::wstring_view rest = path;
  while (!rest.empty()) {
    std::size_t semicolon = rest.find(L';');
    std::wstring folder(rest.substr(0, semicolon));
    rest = semicolon == std::wstring_view::npos ? std::wstring_view() : rest.substr(semicolon + 1);
    std::erase(folder, L'"');
    // Relative entries lie below the current directory, which is never searched.
    if (is_absolute_folder(folder)) folders.push_back(std::move(folder));
  }
  return folders;
}

}  // namespace

Error os_error(std::uint32_t native_code) {
  wchar_t buffer[512];
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, native_code, 0,
                                buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
  while (length > 0 && (buffer[length - 1] == L'\r' || buffer[length - 1] == L'\n' || buffer[length - 1] == L' ')) {
    --length;
  }
  std::string message = length > 0 ? narrow(std::wstring_view(buffer, length))
                                   : "Unknown error (os error " + std::to_string(native_code) + ")";
  return Error::os(native_code, std::move(message));
}

Error last_os_error() { return os_error(GetLastError()); }

void PipeEnd::close() {
  if (is_open()) CloseHandle(as_handle(release()));
}

Result<std::size_t> PipeEnd::read(std::span<char> buffer) {
  DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  if (wanted == 0) return std::size_t{0};
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(as_handle(native_), buffer.data(), wanted, &got, nullptr)) {
      DWORD code = GetLastError();
      if (code == ERROR_BROKEN_PIPE) return std::size_t{0};
      return os_error(code);
    }
    // A read of nothing that succeeds is a writer's zero-byte write, not the
    // end: the end of a pipe is ERROR_BROKEN_PIPE.
    if (got > 0) return static_cast<std::size_t>(got);
  }
}

Result<std::size_t> PipeEnd::write(std::span<const char> bytes) {
  DWORD written = 0;
  DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
  if (!WriteFile(as_handle(native_), bytes.data(), wanted, &written, nullptr)) return last_os_error();
  return static_cast<std::size_t>(written);
}

struct Child::State {
  OwnedHandle job;  // declared first: closed last, which kills what is left in it
  OwnedHandle process;
  OwnedHandle thread;
  std::optional<std::uint32_t> exit_code;
  bool kill_on_close = true;
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&& other) noexcept = default;
Child& Child::operator=(Child&& other) noexcept = default;

Child::~Child() {
  if (!state_ || state_->kill_on_close || !state_->job) return;
  // A child left to run on keeps its job open until this process ends, whose
  // end closes the handle and so ends the child with it.
  if (WaitForSingleObject(state_->process.get(), 0) == WAIT_TIMEOUT) (void)state_->job.release();
}

Result<std::optional<std::uint32_t>> Child::try_wait() {
  State& state = *state_;
  if (state.exit_code) return state.exit_code;
  DWORD waited = WaitForSingleObject(state.process.get(), 0);
  if (waited == WAIT_TIMEOUT) return std::optional<std::uint32_t>();
  if (waited != WAIT_OBJECT_0) return last_os_error();
  DWORD code = 0;
  if (!GetExitCodeProcess(state.process.get(), &code)) return last_os_error();
  state.exit_code = code;
  return state.exit_code;
}

void Child::kill() {
  State& state = *state_;
  if (state.job && TerminateJobObject(state.job.get(), 1)) return;
  TerminateProcess(state.process.get(), 1);
}

Result<Spawned> spawn_child(std::string_view program, const std::vector<std::string>& args,
                            const SpawnOptions& options) {
  auto path = find_program(program);
  if (!path) return std::move(path).error();

  // Every child runs in a job that ends it, and all it started, when the
  // job's handle closes: at the end of the run when killed on close, else at
  // the end of this process at the latest.
  OwnedHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return last_os_error();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return last_os_error();
  }

  PipeEnd stdin_read;
  PipeEnd stdin_write;
  PipeEnd stdout_read;
  PipeEnd stdout_write;
  PipeEnd stderr_read;
  PipeEnd stderr_write;
  if (options.stdin_pipe) {
    if (auto made = inheritable_pipe(stdin_read, stdin_write, true); !made) return std::move(made).error();
  }
  if (auto made = inheritable_pipe(stdout_read, stdout_write, false); !made) return std::move(made).error();
  if (auto made = inheritable_pipe(stderr_read, stderr_write, false); !made) return std::move(made).error();

  std::string line = options.quote_arg(program);
  for (const std::string& arg : args) {
    line += ' ';
    line += options.quote_arg(arg);
  }
  std::wstring command_line = utf8_to_wide(line);
  std::wstring application = utf8_to_wide(*path);

  // The child inherits its own pipe ends and nothing else, even when another
  // thread has inheritable pipe ends of another run open at this moment.
  std::vector<HANDLE> inherited = {as_handle(stdout_write.native()), as_handle(stderr_write.native())};
  if (stdin_read.is_open()) inherited.push_back(as_handle(stdin_read.native()));
  SIZE_T list_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<unsigned char> list_storage(list_size);
  auto* attribute_list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
  if (!InitializeProcThreadAttributeList(attribute_list, 1, 0, &list_size)) return last_os_error();
  struct ListOwner {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListOwner() { DeleteProcThreadAttributeList(list); }
  } list_owner{attribute_list};
  if (!UpdateProcThreadAttribute(attribute_list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                 inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return last_os_error();
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = stdin_read.is_open() ? as_handle(stdin_read.native()) : nullptr;
  startup.StartupInfo.hStdOutput = as_handle(stdout_write.native());
  startup.StartupInfo.hStdError = as_handle(stderr_write.native());
  startup.lpAttributeList = attribute_list;

  const DWORD flags = CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED;
  PROCESS_INFORMATION created{};
  if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                      &startup.StartupInfo, &created)) {
    return last_os_error();
  }
  auto state = std::make_unique<Child::State>();
  state->process = OwnedHandle(created.hProcess);
  state->thread = OwnedHandle(created.hThread);
  state->kill_on_close = options.kill_on_close;
  // Still suspended: in the job before its first instruction, so that all it
  // starts belongs to the job too.
  if (!AssignProcessToJobObject(job.get(), state->process.get()) || ResumeThread(state->thread.get()) == DWORD(-1)) {
    Error error = last_os_error();
    TerminateProcess(state->process.get(), 1);
    return error;
  }
  state->job = std::move(job);
  // The child's ends close here as the locals go.
  return Spawned{Child(std::move(state)), std::move(stdin_write), std::move(stdout_read), std::move(stderr_read)};
}

Result<std::string> find_program(std::string_view name) {
  if (name.find_first_of("\\/:") != std::string_view::npos) return std::string(name);
  std::wstring file = utf8_to_wide(name);
  if (!file.empty()) {
    if (file.find(L'.') == std::wstring::npos) file += L".exe";
    for (const std::wstring& folder : search_folders()) {
      if (folder.empty()) continue;
      std::wstring candidate = folder;
      if (candidate.back() != L'\\' && candidate.back() != L'/') candidate += L'\\';
      candidate += file;
      DWORD attributes = GetFileAttributesW(candidate.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return narrow(candidate);
      }
    }
  }
  return os_error(ERROR_FILE_NOT_FOUND);
}

}  // namespace qorvex
