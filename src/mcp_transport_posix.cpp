// Standard input and output as byte source and sink on POSIX, through
// duplicated descriptors (a write to a closed pipe fails, never signals).
#include <poll.h>
#include <unistd.h>

#include "mcp_transport.hpp"
#include "spawn.hpp"

namespace qorvex {

namespace {

class PipeSource final : public ByteSource {
 public:
  explicit PipeSource(PipeEnd end) : end_(std::move(end)) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    if (!end_.is_open()) return last_os_error();
    return end_.read(buffer);
  }
  // A pipe or terminal whose writer has gone reports a hang-up, a socket
  // whose peer has shut its sending side down a read hang-up; a file
  // reports neither.
  bool hung_up() override {
    if (!end_.is_open()) return true;
    pollfd watched{static_cast<int>(end_.native()), POLLRDHUP, 0};
    return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0;
  }

 private:
  PipeEnd end_;
};

class PipeSink final : public ByteSink {
 public:
  explicit PipeSink(PipeEnd end) : end_(std::move(end)) {}
  Result<void> write_all(std::string_view bytes) override {
    if (!end_.is_open()) return last_os_error();
    while (!bytes.empty()) {
      auto written = end_.write(std::span<const char>(bytes.data(), bytes.size()));
      if (!written) return std::move(written).error();
      bytes.remove_prefix(*written);
    }
    return {};
  }

 private:
  PipeEnd end_;
};

PipeEnd duplicate(int fd) {
  int copy = ::dup(fd);
  return copy < 0 ? PipeEnd() : PipeEnd(copy);
}

}  // namespace

std::unique_ptr<ByteSource> stdin_byte_source() { return std::make_unique<PipeSource>(duplicate(0)); }
std::unique_ptr<ByteSink> stdout_byte_sink() { return std::make_unique<PipeSink>(duplicate(1)); }

}  // namespace qorvex
