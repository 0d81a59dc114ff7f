// POSIX back end of process_io: argv as it stands, write(2) to descriptors 1
// and 2.
#include "process_io.hpp"

#include <cerrno>
#include <unistd.h>

namespace qorvex {
namespace {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::vector<std::string> process_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

bool process_write_stdout(std::string_view bytes) { return write_all(STDOUT_FILENO, bytes); }
bool process_write_stderr(std::string_view bytes) { return write_all(STDERR_FILENO, bytes); }

}  // namespace qorvex
