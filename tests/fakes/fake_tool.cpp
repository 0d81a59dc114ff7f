// Stand-in for powershell.exe, wsl.exe, wslc.exe and docker in the tests. It
// knows which program it plays from its own file name, answers from that
// program's rules file in the scenario folder, and logs every call. The rules
// and the log are described in tests/fakes/README.md.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fake_common.hpp"
#include "processors.hpp"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

constexpr int kSetupFailure = 125;  // rules file missing or malformed, mode not available
constexpr int kNoRule = 126;        // no rule answers these arguments
constexpr std::string_view kDescendantFlag = "--qorvex-fake-descendant";

// ---------------------------------------------------------------- platform

#ifdef _WIN32
std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                 nullptr);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size, nullptr,
                      nullptr);
  return bytes;
}

std::wstring self_path_wide() {
  std::wstring buffer(32768, L'\0');
  DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  buffer.resize(length);
  return buffer;
}

// The arguments as the Windows command-line rules split them, in UTF-8.
std::vector<std::string> command_line_args() {
  int count = 0;
  wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; words != nullptr && i < count; ++i) args.push_back(narrow(words[i]));
  if (words != nullptr) LocalFree(words);
  return args;
}
#endif

std::string self_path() {
#ifdef _WIN32
  return narrow(self_path_wide());
#else
  std::string buffer(4096, '\0');
  ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
  buffer.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  return buffer;
#endif
}

// Writes all of `bytes` to standard output (1) or standard error (2); a
// closed stream swallows the rest, and the result is then false.
bool write_stream(int stream, std::string_view bytes) {
#ifdef _WIN32
  HANDLE handle = GetStdHandle(stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  while (!bytes.empty()) {
    DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
    if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
#else
  while (!bytes.empty()) {
    ssize_t written = write(stream, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
#endif
  return true;
}

// A write of zero bytes to standard output, which a reader of a Windows
// pipe sees as a read of zero bytes.
void write_nothing() {
#ifdef _WIN32
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "", 0, &written, nullptr);
#else
  while (write(1, "", 0) < 0 && errno == EINTR) {
  }
#endif
}

// All of standard input; nothing when the program was given none.
std::optional<std::string> read_stdin() {
  std::string bytes;
  char buffer[65536];
#ifdef _WIN32
  HANDLE handle = GetStdHandle(STD_INPUT_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return std::nullopt;
  // Without a standard input wine still hands the program a console input,
  // which would block: only pipes and files count as input.
  DWORD type = GetFileType(handle);
  if (type != FILE_TYPE_PIPE && type != FILE_TYPE_DISK) return std::nullopt;
  DWORD got = 0;
  while (ReadFile(handle, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
#else
  for (;;) {
    ssize_t got = read(0, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
#endif
  return bytes;
}

// Closes standard input unread, so that its writer meets a broken pipe (the
// null device takes its place).
void close_stdin() {
#ifdef _WIN32
  HANDLE handle = GetStdHandle(STD_INPUT_HANDLE);
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  SetStdHandle(STD_INPUT_HANDLE, nullptr);
#else
  int null_device = open("/dev/null", O_RDONLY);
  if (null_device < 0) {
    close(0);
  } else if (null_device != 0) {
    dup2(null_device, 0);
    close(null_device);
  }
#endif
}

void sleep_ms(std::uint64_t milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Takes the next number (1, 2, ...) of the counter kept in the file `path`:
// its decimal text, read and rewritten under an exclusive lock of the file,
// so that calls of many processes at once each get their own number, at the
// same cost however many came before. 0 when the file cannot be used.
std::uint64_t take_number(const std::string& path) {
  char text[32] = {};
  std::uint64_t number = 0;
#ifdef _WIN32
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  // The lock covers one byte far past the text: only the counter's holder
  // reads and writes the text, and nobody else is kept from it.
  OVERLAPPED lock_at{};
  lock_at.OffsetHigh = 1;
  if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &lock_at)) {
    DWORD got = 0;
    OVERLAPPED read_at{};
    if (ReadFile(file, text, sizeof text - 1, &got, &read_at) || GetLastError() == ERROR_HANDLE_EOF) {
      number = std::strtoull(text, nullptr, 10) + 1;
      const std::string next = std::to_string(number);
      DWORD written = 0;
      OVERLAPPED write_at{};
      if (!WriteFile(file, next.data(), static_cast<DWORD>(next.size()), &written, &write_at) ||
          written != next.size()) {
        number = 0;
      }
    }
    UnlockFileEx(file, 0, 1, 0, &lock_at);
  }
  CloseHandle(file);
#else
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  int locked = -1;
  while ((locked = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (locked == 0) {
    if (pread(fd, text, sizeof text - 1, 0) >= 0) {
      number = std::strtoull(text, nullptr, 10) + 1;
      const std::string next = std::to_string(number);
      if (pwrite(fd, next.data(), next.size(), 0) != static_cast<ssize_t>(next.size())) number = 0;
    }
  }
  close(fd);  // ends the lock
#endif
  return number;
}

// ---------------------------------------------------------------- rules

struct OutputSource {
  std::optional<std::string> file;  // relative to the scenario folder
  std::optional<std::string> text;
  std::uint64_t filler = 0;
};

struct Rule {
  int index = 0;  // 1-based place among the rules of the file
  std::string pattern;  // any, args, prefix, contains
  std::vector<std::string> values;
  std::string counter;  // counter of `call`; the rule line unless set
  std::optional<std::uint64_t> call;
  OutputSource out;
  OutputSource err;
  bool stdout_utf16 = false;
  std::optional<std::uint32_t> exit_code;
  std::uint64_t sleep_ms = 0;
  bool hold = false;  // wait for the test's release before the outputs
  std::optional<std::uint64_t> descendant_ms;
  bool descendant_closes_outputs = false;
  std::string stdin_when = "first";  // first, late, ignore, close
  std::string mode = "respond";      // respond, cat-stdin, run-stdin-sh, run-sh-c, run-exec, run-ps
  std::vector<std::string> exec_prefix;  // run-exec: words put before the program
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::pair<std::string, std::string>> replace;
  std::vector<std::pair<std::string, std::string>> stdout_replace;  // in the standard output's file and text
  bool log_fds = false;
  bool empty_write = false;
  int flood_stream = 0;  // 1 or 2: write to it without end (until it closes)
};

struct Failure {
  std::string message;
};

// Words of a rules line; a word in double quotes may hold spaces and the
// escapes \" \\ \n \r \t \0 and \xHH.
std::vector<std::string> split_words(std::string_view line, int line_number) {
  std::vector<std::string> words;
  std::size_t i = 0;
  auto fail = [&](const std::string& why) {
    throw Failure{"line " + std::to_string(line_number) + ": " + why};
  };
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
      ++i;
      continue;
    }
    std::string word;
    if (line[i] != '"') {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') word += line[i++];
      words.push_back(std::move(word));
      continue;
    }
    ++i;
    for (;;) {
      if (i >= line.size()) fail("unterminated quoted word");
      char c = line[i++];
      if (c == '"') break;
      if (c != '\\') {
        word += c;
        continue;
      }
      if (i >= line.size()) fail("unterminated escape");
      char e = line[i++];
      switch (e) {
        case 'n': word += '\n'; break;
        case 'r': word += '\r'; break;
        case 't': word += '\t'; break;
        case '0': word += '\0'; break;
        case '"': word += '"'; break;
        case '\\': word += '\\'; break;
        case 'x': {
          if (i + 2 > line.size()) fail("short \\x escape");
          word += static_cast<char>(std::stoi(std::string(line.substr(i, 2)), nullptr, 16));
          i += 2;
          break;
        }
        default: fail(std::string("unknown escape \\") + e);
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}

std::uint64_t parse_number(const std::string& text, int line_number) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    throw Failure{"line " + std::to_string(line_number) + ": not a number: " + text};
  }
  return std::stoull(text);
}

std::vector<Rule> parse_rules(const std::string& text) {
  std::vector<Rule> rules;
  std::istringstream lines(text);
  std::string line;
  int line_number = 0;
  while (std::getline(lines, line)) {
    ++line_number;
    std::vector<std::string> words = split_words(line, line_number);
    if (words.empty() || words[0].front() == '#') continue;
    const std::string& key = words[0];
    auto fail = [&](const std::string& why) {
      throw Failure{"line " + std::to_string(line_number) + ": " + why};
    };
    auto need = [&](std::size_t count) {
      if (words.size() != count + 1) fail(key + " takes " + std::to_string(count) + " value(s)");
    };
    if (key == "rule") {
      if (words.size() < 2) fail("rule needs a pattern: any, args, prefix or contains");
      Rule rule;
      rule.index = static_cast<int>(rules.size()) + 1;
      rule.pattern = words[1];
      rule.values.assign(words.begin() + 2, words.end());
      if (rule.pattern != "any" && rule.pattern != "args" && rule.pattern != "prefix" && rule.pattern != "contains") {
        fail("unknown pattern " + rule.pattern);
      }
      for (const std::string& word : std::vector<std::string>(words.begin() + 1, words.end())) {
        rule.counter += word;
        rule.counter += '\x1f';
      }
      rules.push_back(std::move(rule));
      continue;
    }
    if (rules.empty()) fail(key + " before the first rule");
    Rule& rule = rules.back();
    if (key == "call") {
      need(1);
      rule.call = parse_number(words[1], line_number);
    } else if (key == "counter") {
      need(1);
      rule.counter = words[1];
    } else if (key == "stdout" || key == "stderr") {
      need(1);
      (key == "stdout" ? rule.out : rule.err).file = words[1];
    } else if (key == "stdout-text" || key == "stderr-text") {
      need(1);
      (key == "stdout-text" ? rule.out : rule.err).text = words[1];
    } else if (key == "stdout-filler" || key == "stderr-filler") {
      need(1);
      (key == "stdout-filler" ? rule.out : rule.err).filler = parse_number(words[1], line_number);
    } else if (key == "stdout-utf16") {
      need(0);
      rule.stdout_utf16 = true;
    } else if (key == "exit") {
      need(1);
      rule.exit_code = static_cast<std::uint32_t>(parse_number(words[1], line_number));
    } else if (key == "sleep-ms") {
      need(1);
      rule.sleep_ms = parse_number(words[1], line_number);
    } else if (key == "hold") {
      need(0);
      rule.hold = true;
    } else if (key == "descendant-ms") {
      need(1);
      rule.descendant_ms = parse_number(words[1], line_number);
    } else if (key == "descendant-closes-outputs") {
      need(0);
      rule.descendant_closes_outputs = true;
    } else if (key == "stdin") {
      need(1);
      if (words[1] != "first" && words[1] != "late" && words[1] != "ignore" && words[1] != "close") {
        fail("stdin is first, late, ignore or close");
      }
      rule.stdin_when = words[1];
    } else if (key == "mode") {
      need(1);
      if (words[1] != "respond" && words[1] != "cat-stdin" && words[1] != "run-stdin-sh" && words[1] != "run-sh-c" &&
          words[1] != "run-exec" && words[1] != "run-ps") {
        fail("unknown mode " + words[1]);
      }
      rule.mode = words[1];
    } else if (key == "exec-prefix") {
      if (words.size() < 2) fail("exec-prefix needs at least one word");
      rule.exec_prefix.assign(words.begin() + 1, words.end());
    } else if (key == "env") {
      need(2);
      rule.env.emplace_back(words[1], words[2]);
    } else if (key == "replace" || key == "stdout-replace") {
      need(2);
      (key == "replace" ? rule.replace : rule.stdout_replace).emplace_back(words[1], words[2]);
    } else if (key == "log-fds") {
      need(0);
      rule.log_fds = true;
    } else if (key == "empty-write") {
      need(0);
      rule.empty_write = true;
    } else if (key == "flood") {
      need(1);
      if (words[1] != "stdout" && words[1] != "stderr") fail("flood is stdout or stderr");
      rule.flood_stream = words[1] == "stdout" ? 1 : 2;
    } else {
      fail("unknown field " + key);
    }
  }
  return rules;
}

bool matches(const Rule& rule, const std::vector<std::string>& args) {
  if (rule.pattern == "any") return true;
  if (rule.pattern == "args") return args == rule.values;
  if (rule.pattern == "prefix") {
    return args.size() >= rule.values.size() && std::equal(rule.values.begin(), rule.values.end(), args.begin());
  }
  // contains: every value appears inside some argument
  return std::all_of(rule.values.begin(), rule.values.end(), [&](const std::string& value) {
    return std::any_of(args.begin(), args.end(),
                       [&](const std::string& arg) { return arg.find(value) != std::string::npos; });
  });
}

// ---------------------------------------------------------------- one call

struct Call {
  std::string tool;
  std::string scenario;
  std::string log_dir;   // empty without QORVEX_FAKE_LOG
  std::string log_file;  // empty without QORVEX_FAKE_LOG
  std::vector<std::string> args;
};

void log_append(const Call& call, const std::string& text) {
  if (call.log_file.empty()) return;
  std::ofstream(call.log_file, std::ios::binary | std::ios::app) << text;
}

std::string log_bytes(std::string_view key, std::string_view bytes) {
  std::string record(key);
  record += ' ';
  record += std::to_string(bytes.size());
  record += '\n';
  record += bytes;
  record += '\n';
  return record;
}

// The processors this process may run on, counted as qorvex counts its own
// (a stand-in inherits the affinity of the qorvex that started it); 1 when
// that cannot be told.
std::string processor_count_text() {
  const std::uint32_t count = qorvex::available_processor_count();
  return std::to_string(count == 0 ? 1 : count);
}

// ${SCENARIO} is the scenario folder, ${PROCESSORS} the processor count above;
// ${NAME} any other environment variable.
std::string expand(const std::string& text, const Call& call) {
  std::string result;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t open = text.find("${", i);
    std::size_t close = open == std::string::npos ? std::string::npos : text.find('}', open);
    if (close == std::string::npos) {
      result += text.substr(i);
      break;
    }
    result += text.substr(i, open - i);
    std::string name = text.substr(open + 2, close - open - 2);
    if (name == "SCENARIO") {
      result += call.scenario;
    } else if (name == "PROCESSORS") {
      result += processor_count_text();
    } else if (const char* value = std::getenv(name.c_str())) {
      result += value;
    }
    i = close + 1;
  }
  return result;
}

std::string scenario_file(const std::string& name, const Call& call) {
  std::string path = expand(name, call);
  std::filesystem::path as_path(path);
  if (as_path.is_absolute() || (!path.empty() && (path.front() == '/' || path.front() == '\\'))) return path;
  return call.scenario + "/" + path;
}

std::string output_bytes(const OutputSource& source, const Call& call) {
  std::string bytes;
  if (source.file) {
    std::string path = scenario_file(*source.file, call);
    auto content = read_file(path);
    if (!content) throw Failure{"cannot read " + path};
    bytes += *content;
  }
  if (source.text) bytes += *source.text;
  return bytes;
}

// UTF-8 to UTF-16LE; an invalid byte becomes U+FFFD.
std::string utf16le(std::string_view text) {
  std::string out;
  auto unit = [&](std::uint32_t value) {
    out += static_cast<char>(value & 0xff);
    out += static_cast<char>((value >> 8) & 0xff);
  };
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 6 ? 2 : (byte >> 4) == 14 ? 3 : (byte >> 3) == 30 ? 4 : 0;
    std::uint32_t code = 0xfffd;
    if (length == 1) {
      code = byte;
    } else if (length > 1 && i + length <= text.size()) {
      code = byte & (0x7f >> length);
      for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    } else {
      length = 1;
    }
    i += length;
    if (code >= 0x10000) {
      code -= 0x10000;
      unit(0xd800 + (code >> 10));
      unit(0xdc00 + (code & 0x3ff));
    } else {
      unit(code);
    }
  }
  return out;
}

// Both fillers go out in alternating chunks, so that both pipes fill.
void write_fillers(std::uint64_t out_size, std::uint64_t err_size) {
  std::string out = qorvex::fake::filler("stdout", out_size);
  std::string err = qorvex::fake::filler("stderr", err_size);
  constexpr std::size_t kChunk = 4096;
  std::size_t out_at = 0;
  std::size_t err_at = 0;
  while (out_at < out.size() || err_at < err.size()) {
    std::string_view out_chunk = std::string_view(out).substr(out_at, kChunk);
    std::string_view err_chunk = std::string_view(err).substr(err_at, kChunk);
    write_stream(1, out_chunk);
    write_stream(2, err_chunk);
    out_at += out_chunk.size();
    err_at += err_chunk.size();
  }
}

void leave_descendant(const Rule& rule, const Call& call) {
  std::uint64_t milliseconds = *rule.descendant_ms;
#ifdef _WIN32
  std::wstring self = self_path_wide();
  // It logs its start to the call's log itself, once its own start-up (under
  // wine, its console host's start too) is over.
  std::wstring command_line = L"\"" + self + L"\" --qorvex-fake-descendant " + std::to_wstring(milliseconds) + L" \"" +
                              std::filesystem::path(call.log_file).wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE null_device = INVALID_HANDLE_VALUE;
  if (rule.descendant_closes_outputs) {
    // Nothing of ours may reach it: our streams lose their inherit flag and
    // it gets the NUL device instead.
    for (HANDLE handle : {out, err, in}) {
      if (handle != nullptr && handle != INVALID_HANDLE_VALUE) SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
    }
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    null_device = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &security,
                              OPEN_EXISTING, 0, nullptr);
    startup.hStdInput = startup.hStdOutput = startup.hStdError = null_device;
  } else {
    for (HANDLE handle : {out, err}) {
      if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
        SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
      }
    }
    startup.hStdOutput = out;
    startup.hStdError = err;
  }
  PROCESS_INFORMATION created{};
  if (CreateProcessW(self.c_str(), command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                     &startup, &created)) {
    log_append(call, "descendant " + std::to_string(created.dwProcessId) + "\n");
    CloseHandle(created.hThread);
    CloseHandle(created.hProcess);
  }
  if (null_device != INVALID_HANDLE_VALUE) CloseHandle(null_device);
#else
  pid_t pid = fork();
  if (pid == 0) {
    log_append(call, "descendant-started\n");
    if (rule.descendant_closes_outputs) {
      int null_device = open("/dev/null", O_RDWR);
      dup2(null_device, 0);
      dup2(null_device, 1);
      dup2(null_device, 2);
      if (null_device > 2) close(null_device);
    }
    sleep_ms(milliseconds);
    _exit(0);
  }
  if (pid > 0) log_append(call, "descendant " + std::to_string(pid) + "\n");
#endif
}

void log_open_fds(const Call& call) {
#ifndef _WIN32
  std::vector<int> fds;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      int fd = std::atoi(entry->d_name);
      if (fd != dirfd(dir)) fds.push_back(fd);
    }
    closedir(dir);
  }
  std::sort(fds.begin(), fds.end());
  std::string line = "fds";
  for (int fd : fds) line += " " + std::to_string(fd);
  log_append(call, line + "\n");
#else
  (void)call;
#endif
}

// How long a held call waits at most: far beyond any test's own bound, so
// that a stand-in whose test was killed (its log folder left behind) ends.
constexpr std::chrono::minutes kLongestHold{10};

// Logs "held", then waits until the test releases every held call: the
// file "released" appears in the log folder (FakeScope::release). A log
// folder that has gone (its test ended) releases it too; a hold that outlasts
// kLongestHold fails.
void hold_until_released(const Call& call) {
  if (call.log_dir.empty()) throw Failure{"hold needs QORVEX_FAKE_LOG"};
  log_append(call, "held\n");
  const std::filesystem::path folder(call.log_dir);
  const auto give_up = std::chrono::steady_clock::now() + kLongestHold;
  std::error_code ignored;
  while (std::filesystem::exists(folder, ignored) && !std::filesystem::exists(folder / "released", ignored)) {
    if (std::chrono::steady_clock::now() >= give_up) throw Failure{"hold: never released"};
    sleep_ms(10);
  }
}

// Replaces every FROM by TO in `text`, pair after pair, both expanded; the
// text put in is not searched again, and an empty FROM replaces nothing.
std::string replace_every(std::string text, const std::vector<std::pair<std::string, std::string>>& pairs,
                          const Call& call) {
  for (const auto& [from_text, to_text] : pairs) {
    std::string from = expand(from_text, call);
    std::string to = expand(to_text, call);
    if (from.empty()) continue;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

// Runs the local program argv[0] (looked up in PATH) with `argv`, feeding
// `input` to its standard input when given; returns its exit status (128 +
// signal when killed).
int run_local(const std::vector<std::string>& argv, const std::optional<std::string>& input, const Rule& rule,
           const Call& call) {
#ifdef _WIN32
  (void)argv;
  (void)input;
  (void)call;
  throw Failure{"mode " + rule.mode + " needs a POSIX system and is not available on Windows"};
#else
  for (const auto& [name, value] : rule.env) setenv(name.c_str(), expand(value, call).c_str(), 1);
  int fds[2] = {-1, -1};
  if (input && pipe(fds) != 0) throw Failure{"cannot make a pipe for sh"};
  pid_t pid = fork();
  if (pid < 0) throw Failure{"cannot start " + argv.front()};
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);
    if (input) {
      dup2(fds[0], 0);
      close(fds[0]);
      close(fds[1]);
    }
    std::vector<char*> words;
    for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
    words.push_back(nullptr);
    execvp(words[0], words.data());
    _exit(127);
  }
  if (input) {
    close(fds[0]);
    std::string_view rest = *input;
    while (!rest.empty()) {
      ssize_t written = write(fds[1], rest.data(), rest.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
    close(fds[1]);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
}

int answer(const Rule& rule, const Call& call) {
  std::optional<std::string> input;
  auto take_stdin = [&] {
    input = read_stdin();
    if (input && !input->empty()) log_append(call, log_bytes("stdin", *input));
  };
  if (rule.stdin_when == "first" || rule.mode == "run-stdin-sh") take_stdin();
  if (rule.stdin_when == "close" && rule.mode != "run-stdin-sh") close_stdin();
  if (rule.log_fds) log_open_fds(call);
  if (rule.empty_write) write_nothing();
  if (rule.sleep_ms > 0) sleep_ms(rule.sleep_ms);
  if (rule.hold) hold_until_released(call);

  std::string out = replace_every(output_bytes(rule.out, call), rule.stdout_replace, call);
  if (rule.stdout_utf16) out = utf16le(out);
  write_stream(1, out);
  write_stream(2, output_bytes(rule.err, call));
  write_fillers(rule.out.filler, rule.err.filler);
  if (rule.flood_stream != 0) {
    const std::string chunk = qorvex::fake::filler(rule.flood_stream == 1 ? "stdout" : "stderr", 64 * 1024);
    while (write_stream(rule.flood_stream, chunk)) {
    }
  }
  if (rule.stdin_when == "late" && rule.mode != "run-stdin-sh") take_stdin();

  int exit_code = 0;
  if (rule.mode == "cat-stdin") {
    if (input) write_stream(1, *input);
  } else if (rule.mode == "run-stdin-sh") {
    exit_code = run_local({"sh"}, replace_every(input.value_or(""), rule.replace, call), rule, call);
  } else if (rule.mode == "run-sh-c") {
    // "... sh -c SCRIPT [NAME ARGS...]": the script and what follows it.
    auto sh = std::find(call.args.begin(), call.args.end(), "sh");
    if (sh == call.args.end() || sh + 2 >= call.args.end() || *(sh + 1) != "-c") {
      throw Failure{"mode run-sh-c needs the arguments sh -c SCRIPT"};
    }
    std::vector<std::string> argv = {"sh", "-c", replace_every(*(sh + 2), rule.replace, call)};
    argv.insert(argv.end(), sh + 3, call.args.end());
    exit_code = run_local(argv, std::nullopt, rule, call);
  } else if (rule.mode == "run-ps") {
    // "... -eo COLUMNS" (wslc.exe "exec NAME ps -eo COLUMNS", docker "top NAME
    // -eo COLUMNS"): this machine's own ps with the same columns.
    auto eo = std::find(call.args.begin(), call.args.end(), "-eo");
    if (eo == call.args.end() || eo + 2 != call.args.end()) throw Failure{"mode run-ps needs the arguments -eo COLUMNS"};
    exit_code = run_local({"ps", "-eo", *(eo + 1)}, std::nullopt, rule, call);
  } else if (rule.mode == "run-exec") {
    // wsl.exe "... --exec PROGRAM ARGS...": the program and its arguments,
    // after the rule's exec-prefix words.
    auto exec = std::find(call.args.begin(), call.args.end(), "--exec");
    if (exec == call.args.end() || exec + 1 >= call.args.end()) {
      throw Failure{"mode run-exec needs the arguments --exec PROGRAM"};
    }
    std::vector<std::string> argv;
    for (const std::string& word : rule.exec_prefix) argv.push_back(expand(word, call));
    argv.insert(argv.end(), exec + 1, call.args.end());
    exit_code = run_local(argv, std::nullopt, rule, call);
  }
  if (rule.descendant_ms) leave_descendant(rule, call);
  if (rule.exit_code) exit_code = static_cast<int>(*rule.exit_code);
  log_append(call, "exit " + std::to_string(static_cast<std::uint32_t>(exit_code)) + "\n");
  return exit_code;
}

std::string tool_name() {
  std::string path = self_path();
  std::size_t slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.size() > 4) {
    std::string suffix = name.substr(name.size() - 4);
    std::transform(suffix.begin(), suffix.end(), suffix.begin(), [](unsigned char c) { return std::tolower(c); });
    if (suffix == ".exe") name.resize(name.size() - 4);
  }
  return name;
}

int fake_main(std::vector<std::string> args) {
  // A descendant: "--qorvex-fake-descendant MS LOG_FILE" (Windows; on POSIX
  // it is a fork of the call).
  if (args.size() == 3 && args[0] == kDescendantFlag) {
    if (!args[2].empty()) std::ofstream(args[2], std::ios::binary | std::ios::app) << "descendant-started\n";
    sleep_ms(std::stoull(args[1]));
    return 0;
  }
  // When the call began, on the monotonic clock that every process shares.
  const auto started_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  Call call;
  call.tool = tool_name();
  call.args = std::move(args);
  const char* scenario = std::getenv("QORVEX_FAKE_SCENARIO");
  call.scenario = qorvex::fake::native_path(scenario != nullptr && *scenario != '\0' ? scenario
                                                                                   : QORVEX_FAKE_DEFAULT_SCENARIO);
  const char* log_dir_text = std::getenv("QORVEX_FAKE_LOG");
  std::string log_dir = qorvex::fake::native_path(log_dir_text != nullptr ? log_dir_text : "");

  std::string where = "fake " + call.tool + ": ";
  std::vector<Rule> rules;
  std::optional<std::string> failure;
  std::string rules_path = call.scenario + "/" + call.tool + ".rules";
  if (auto text = read_file(rules_path)) {
    try {
      rules = parse_rules(*text);
    } catch (const Failure& bad) {
      failure = rules_path + ": " + bad.message;
    }
  } else {
    failure = "cannot read " + rules_path;
  }

  // The first rule that matches and whose call number (in its counter) fits.
  const Rule* chosen = nullptr;
  std::uint64_t call_number = 0;
  if (!log_dir.empty()) {
    std::error_code ignored;
    std::filesystem::create_directories(log_dir + "/counters", ignored);
  }
  std::vector<std::pair<std::string, std::uint64_t>> numbers;
  for (const Rule& rule : rules) {
    if (!matches(rule, call.args)) continue;
    std::uint64_t number = 0;
    if (rule.call) {
      auto known = std::find_if(numbers.begin(), numbers.end(), [&](const auto& n) { return n.first == rule.counter; });
      if (known == numbers.end()) {
        std::uint64_t taken = 1;
        if (!log_dir.empty()) {
          std::size_t hash = std::hash<std::string>{}(rule.counter);
          taken = take_number(log_dir + "/counters/" + call.tool + "-" + std::to_string(hash));
        }
        known = numbers.insert(numbers.end(), {rule.counter, taken});
      }
      number = known->second;
      if (*rule.call != number) continue;
    }
    chosen = &rule;
    call_number = number;
    break;
  }

  if (!log_dir.empty()) {
    std::uint64_t sequence = take_number(log_dir + "/counters/invocations");
    call.log_dir = log_dir;
    call.log_file = log_dir + "/invocation-" + std::to_string(sequence);
    std::string record = "tool " + call.tool + "\npid " + std::to_string(qorvex::fake::own_pid()) + "\nstarted " +
                         std::to_string(started_ns) + "\nrule " +
                         std::to_string(chosen ? chosen->index : 0) + "\ncall " + std::to_string(call_number) +
                         "\nargs " + std::to_string(call.args.size()) + "\n";
    for (const std::string& arg : call.args) record += log_bytes("arg", arg);
    log_append(call, record);
  }

  if (failure) {
    write_stream(2, where + *failure + "\n");
    return kSetupFailure;
  }
  if (chosen == nullptr) {
    std::string text = where + "no rule matches the arguments:";
    for (const std::string& arg : call.args) text += " [" + arg + "]";
    write_stream(2, text + "\n");
    return kNoRule;
  }
  try {
    return answer(*chosen, call);
  } catch (const Failure& bad) {
    write_stream(2, where + bad.message + "\n");
    return kSetupFailure;
  }
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  return fake_main(command_line_args());
#else
  signal(SIGPIPE, SIG_IGN);
  return fake_main(std::vector<std::string>(argv + 1, argv + argc));
#endif
}
