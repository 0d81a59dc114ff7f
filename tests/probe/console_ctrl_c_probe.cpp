// Windows only: starts `qorvex.exe -i` (from this program's folder, beside
// the stand-ins) on a console, types n and Ctrl+C (a typed Ctrl+C must stay a
// key: it sorts by CPU and raises no console event), then raises a Ctrl+C
// console event as another program on the console would, and checks that
// qorvex gave the console back as it ended: the first screen buffer shown,
// the cursor visible, the input mode as before. Wine's console keeps escape
// sequences as text, so there the escape-sequence path is checked by the
// sequences that leave the alternate screen and show the cursor.
//
// Usage: qorvex_console_ctrl_c_probe
// Runs the check twice, once on each screen path (escape sequences, then the
// console API through QORVEX_TEST_CONSOLE_API). Each run starts this program
// again on a new console without a window (wine needs no display for it, and
// the event reaches no other program) and does the check there; qorvex and
// all it starts run in a job that ends with the run. Every wait is bounded.
// Exit status 0 when both pass. A program that fails to start is started
// once more, and named.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

constexpr DWORD kUiWaitMs = 60000;    // for the interface to come up
constexpr DWORD kEndWaitMs = 30000;   // for qorvex to end after the event
constexpr DWORD kRunWaitMs = 300000;  // for one run on its own console (above 3 × kUiWaitMs + kEndWaitMs)
constexpr DWORD kStepMs = 100;
constexpr wchar_t kMarker[] = L"qorvex console probe: the first buffer";
constexpr DWORD kMarkerLength = sizeof kMarker / sizeof kMarker[0] - 1;

HANDLE g_report = nullptr;  // standard error as started, never the console

void report(const std::string& text) {
  const std::string line = "console_ctrl_c_probe: " + text + "\n";
  DWORD written = 0;
  (void)WriteFile(g_report, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

std::string hex(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(value));
  return text;
}

std::wstring own_folder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  return path.substr(0, path.find_last_of(L"\\/") + 1);
}

// CreateProcessW with the three standard handles (inherited), tried once more
// when it fails (wine now and then fails to start a process with "Internal
// error.").
bool start(const char* what, const std::wstring& command_line, DWORD flags, HANDLE input, HANDLE output,
           HANDLE errors, PROCESS_INFORMATION& started) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = errors;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    std::wstring writable = command_line;
    if (CreateProcessW(nullptr, writable.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &startup, &started)) {
      if (attempt == 2) report(std::string("WARNING: ") + what + " started only on the second try");
      return true;
    }
    report(std::string("starting ") + what + " failed (error " + std::to_string(GetLastError()) + ")" +
           (attempt == 1 ? "; trying once more" : ""));
  }
  return false;
}

// Ends the process when it has not ended within `ms`; true when it ended by itself.
bool wait_end(HANDLE process, DWORD ms) {
  if (WaitForSingleObject(process, ms) == WAIT_OBJECT_0) return true;
  (void)TerminateProcess(process, 1);
  (void)WaitForSingleObject(process, 5000);
  return false;
}

HANDLE open_console(const wchar_t* name) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                     0, nullptr);
}

// What the console shows now, through a fresh CONOUT$ (the active buffer).
struct Shown {
  bool read = false;
  std::wstring text;  // the whole buffer, row after row
  bool cursor_visible = false;

  // The first row starts with the marker: the first buffer is shown.
  [[nodiscard]] bool marker() const { return text.compare(0, kMarkerLength, kMarker) == 0; }
  [[nodiscard]] bool holds(std::wstring_view part) const { return text.find(part) != std::wstring::npos; }
};

Shown shown() {
  Shown now;
  HANDLE active = open_console(L"CONOUT$");
  if (active == INVALID_HANDLE_VALUE) return now;
  CONSOLE_SCREEN_BUFFER_INFO info{};
  CONSOLE_CURSOR_INFO cursor{};
  if (GetConsoleScreenBufferInfo(active, &info) && GetConsoleCursorInfo(active, &cursor)) {
    now.text.assign(static_cast<std::size_t>(info.dwSize.X) * static_cast<std::size_t>(info.dwSize.Y), L' ');
    DWORD read = 0;
    now.read = ReadConsoleOutputCharacterW(active, now.text.data(), static_cast<DWORD>(now.text.size()), COORD{0, 0},
                                           &read) != FALSE;
    now.text.resize(read);
    now.cursor_visible = cursor.bVisible != FALSE;
  }
  (void)CloseHandle(active);
  return now;
}

std::atomic<int> g_ctrl_c_events{0};  // seen by this program's handler

BOOL WINAPI keep_running_on_ctrl_c(DWORD event) {
  if (event != CTRL_C_EVENT) return FALSE;
  ++g_ctrl_c_events;
  return TRUE;
}

// Waits up to `ms` for `met` while the process runs.
enum class Wait { met, ended, timed_out };

template <typename Condition>
Wait wait_until(HANDLE process, DWORD ms, Condition met) {
  for (DWORD waited = 0; waited < ms; waited += kStepMs) {
    if (WaitForSingleObject(process, kStepMs) == WAIT_OBJECT_0) return Wait::ended;
    if (met()) return Wait::met;
  }
  return Wait::timed_out;
}

// A key pressed and let go, as typed on the console.
bool type_key(HANDLE input, WORD virtual_key, WORD scan_code, wchar_t ch, DWORD control_keys) {
  INPUT_RECORD records[2]{};
  for (int i = 0; i < 2; ++i) {
    records[i].EventType = KEY_EVENT;
    KEY_EVENT_RECORD& key = records[i].Event.KeyEvent;
    key.bKeyDown = i == 0 ? TRUE : FALSE;
    key.wRepeatCount = 1;
    key.wVirtualKeyCode = virtual_key;
    key.wVirtualScanCode = scan_code;
    key.uChar.UnicodeChar = ch;
    key.dwControlKeyState = control_keys;
  }
  DWORD written = 0;
  return WriteConsoleInputW(input, records, 2, &written) && written == 2;
}

// How often the console shows the footer's sort by `column` ("cpu↓", "name↑").
// A key that sorts adds one: through the console API the footer is redrawn
// in place; where escape sequences are kept as text, the change is written
// after what was there.
int sort_marks(std::wstring_view column) {
  const Shown now = shown();
  int marks = 0;
  for (std::size_t at = now.text.find(column); at != std::wstring::npos; at = now.text.find(column, at + 1)) {
    const std::size_t arrow = at + column.size();
    if (arrow < now.text.size() && (now.text[arrow] == L'\u2191' || now.text[arrow] == L'\u2193')) ++marks;
  }
  return marks;
}

// A job that ends all it holds when closed: qorvex and everything it starts
// (a program it was starting when the event ended it is never resumed).
HANDLE new_job() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    (void)CloseHandle(job);
    return nullptr;
  }
  return job;
}

// On the console of this run: qorvex, the event, the checks.
int check_on_console(bool console_api) {
  (void)SetEnvironmentVariableW(L"QORVEX_TEST_CONSOLE_API", console_api ? L"1" : nullptr);
  const std::string path = console_api ? "console API" : "escape sequences";
  HANDLE input = open_console(L"CONIN$");
  HANDLE first = open_console(L"CONOUT$");
  DWORD input_mode = 0;
  if (input == INVALID_HANDLE_VALUE || first == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &input_mode)) {
    report(path + ": no console (error " + std::to_string(GetLastError()) + ")");
    return 1;
  }
  DWORD written = 0;
  const Shown before = shown();
  if (!WriteConsoleOutputCharacterW(first, kMarker, kMarkerLength, COORD{0, 0}, &written) || !shown().marker() ||
      !before.cursor_visible) {
    report(path + ": the console does not show the marker and the cursor before the start");
    return 1;
  }
  // This program stays on the console through the event; qorvex gets the
  // default handling (its own handler, then the end of the process).
  HANDLE job = new_job();
  if (!SetConsoleCtrlHandler(keep_running_on_ctrl_c, TRUE) || job == nullptr) {
    report(path + ": cannot prepare the control handler and the job (error " + std::to_string(GetLastError()) + ")");
    return 1;
  }

  PROCESS_INFORMATION qorvex{};
  if (!start("qorvex.exe -i", L"\"" + own_folder() + L"qorvex.exe\" -i", CREATE_SUSPENDED, input, first,
             GetStdHandle(STD_ERROR_HANDLE), qorvex)) {
    return 1;
  }
  if (!AssignProcessToJobObject(job, qorvex.hProcess) || ResumeThread(qorvex.hThread) == static_cast<DWORD>(-1)) {
    report(path + ": cannot run qorvex in a job (error " + std::to_string(GetLastError()) + ")");
    (void)TerminateProcess(qorvex.hProcess, 1);
    return 1;
  }
  (void)CloseHandle(qorvex.hThread);

  // Up: raw input and a frame drawn; through the console API, in a second
  // buffer with the cursor hidden. A console that takes escape sequences
  // hides the cursor too; wine's keeps them as text, and its cursor shown.
  bool cursor_hidden = false;
  auto interface_up = [&] {
    DWORD mode = 0;
    const Shown now = shown();
    cursor_hidden = now.read && !now.cursor_visible;
    return GetConsoleMode(input, &mode) && mode != input_mode && now.holds(L"q quit") &&
           (!console_api || (!now.marker() && cursor_hidden));
  };
  // A typed Ctrl+C stays a key: after n (sort by name) it sorts by CPU again,
  // raises no event and leaves qorvex running.
  struct Step {
    const char* fails;
    bool (*act)(HANDLE input);
    std::wstring_view sort;  // the footer's sort after the step, else the interface up
  };
  const Step steps[] = {
      {"the interface did not come up", nullptr, L""},
      {"n did not sort by name", [](HANDLE in) { return type_key(in, 'N', 0x31, L'n', 0); }, L"name"},
      {"a typed Ctrl+C did not act as a key",
       [](HANDLE in) { return type_key(in, 'C', 0x2e, L'\x03', LEFT_CTRL_PRESSED); }, L"cpu"},
  };
  for (const Step& step : steps) {
    const int marks = step.sort.empty() ? 0 : sort_marks(step.sort);
    if (step.act != nullptr && !step.act(input)) {
      report(path + ": " + step.fails + " (WriteConsoleInputW failed)");
      return 1;
    }
    const Wait done = step.sort.empty() ? wait_until(qorvex.hProcess, kUiWaitMs, interface_up)
                                        : wait_until(qorvex.hProcess, kUiWaitMs,
                                                     [&] { return sort_marks(step.sort) > marks; });
    DWORD code = 0;
    (void)GetExitCodeProcess(qorvex.hProcess, &code);
    if (done == Wait::ended) {
      report(path + ": " + step.fails + " (qorvex ended, exit status " + hex(code) + ")");
      return 1;
    }
    if (done == Wait::timed_out || g_ctrl_c_events.load() != 0) {
      report(path + ": " + step.fails + (g_ctrl_c_events.load() != 0 ? " (a Ctrl+C event was raised)" : ""));
      return 1;
    }
  }

  if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
    report(path + ": GenerateConsoleCtrlEvent failed (error " + std::to_string(GetLastError()) + ")");
    return 1;
  }
  if (!wait_end(qorvex.hProcess, kEndWaitMs)) {
    report(path + ": qorvex did not end on the Ctrl+C event" +
           (g_ctrl_c_events.load() == 0 ? " (the event did not reach this program either)" : ""));
    return 1;
  }
  DWORD code = 0;
  (void)GetExitCodeProcess(qorvex.hProcess, &code);
  (void)CloseHandle(qorvex.hProcess);
  (void)CloseHandle(job);

  int failures = 0;
  auto expect = [&](bool ok, const std::string& what) {
    if (!ok) {
      report(path + ": " + what);
      ++failures;
    }
  };
  // The default handling ends the process with STATUS_CONTROL_C_EXIT (wine's with 0).
  expect(code == static_cast<DWORD>(STATUS_CONTROL_C_EXIT) || code == 0,
         "qorvex exit status " + hex(code) + ", not the Ctrl+C event's");
  const Shown after = shown();
  expect(after.read, "the console cannot be read after qorvex (error " + std::to_string(GetLastError()) + ")");
  if (console_api || cursor_hidden) {
    expect(after.marker(), "the first screen buffer is not shown again");
    expect(after.cursor_visible, "the cursor is still hidden");
  } else {
    // Kept as text: the alternate screen left, then the cursor shown.
    const std::size_t left = after.text.rfind(L"\x1b[?1049l");
    expect(left != std::wstring::npos && after.text.find(L"\x1b[?25h", left) != std::wstring::npos,
           "the console holds no sequences leaving the alternate screen and showing the cursor");
  }
  DWORD mode_after = 0;
  const bool mode_read = GetConsoleMode(input, &mode_after) != FALSE;
  expect(mode_read, "the input mode cannot be read (error " + std::to_string(GetLastError()) + ")");
  expect(!mode_read || mode_after == input_mode,
         "the input mode is " + hex(mode_after) + ", not " + hex(input_mode) + " as before");
  if (failures == 0) report(path + ": the console was given back");
  return failures == 0 ? 0 : 1;
}

// One run on a console of its own without a window; its status.
int run_on_new_console(bool console_api) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE null_device = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                   OPEN_EXISTING, 0, nullptr);
  HANDLE errors = nullptr;
  if (null_device == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), g_report, GetCurrentProcess(), &errors, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    report("cannot prepare the handles of a run");
    return 1;
  }
  std::wstring self = own_folder() + L"qorvex_console_ctrl_c_probe.exe";
  PROCESS_INFORMATION run{};
  const bool started = start(console_api ? "the console-API run" : "the escape-sequence run",
                             L"\"" + self + L"\" " + (console_api ? L"--console-api" : L"--escape"), CREATE_NO_WINDOW,
                             null_device, null_device, errors, run);
  (void)CloseHandle(null_device);
  (void)CloseHandle(errors);
  if (!started) return 1;
  (void)CloseHandle(run.hThread);
  if (!wait_end(run.hProcess, kRunWaitMs)) {
    report("a run did not end");
    return 1;
  }
  DWORD code = 1;
  (void)GetExitCodeProcess(run.hProcess, &code);
  (void)CloseHandle(run.hProcess);
  return code == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  g_report = GetStdHandle(STD_ERROR_HANDLE);
  if (argc == 2 && std::string(argv[1]) == "--escape") return check_on_console(false);
  if (argc == 2 && std::string(argv[1]) == "--console-api") return check_on_console(true);
  if (argc != 1) {
    report("usage: qorvex_console_ctrl_c_probe");
    return 2;
  }
  const int escape = run_on_new_console(false);
  const int console_api = run_on_new_console(true);
  return escape == 0 && console_api == 0 ? 0 : 1;
}
