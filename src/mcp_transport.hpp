// Line transport of the MCP session: byte sources and sinks (standard input
// and output, or anything a test supplies), a reader that cuts a stream into
// lines under a length limit, and a writer that puts out whole lines one at a
// time. Knows nothing of JSON-RPC or MCP.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace qorvex {

// Something to read bytes from. read() returns 0 at the end of the stream.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  [[nodiscard]] virtual Result<std::size_t> read(std::span<char> buffer) = 0;
};

// Something to write bytes to; write_all() writes every byte or fails.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  [[nodiscard]] virtual Result<void> write_all(std::string_view bytes) = 0;
};

// Standard input and output of the process as raw bytes (binary mode on
// Windows: no line-ending translation, no end-of-file byte). The objects use
// copies of the descriptors/handles; the process's own stay open.
[[nodiscard]] std::unique_ptr<ByteSource> stdin_byte_source();
[[nodiscard]] std::unique_ptr<ByteSink> stdout_byte_sink();

// Sets the process's allocator up for answers of megabytes: blocks below
// 8 MiB come from the heap, and freed heap memory stays for the next answer
// instead of going back to the system at once (fresh pages cost far more than
// the copies into them). Larger blocks (long request lines) are mapped and
// given back when freed, and the LineReader trims the heap after a long line.
// Nothing to do on Windows.
void mcp_prepare_heap();

inline constexpr std::size_t kDefaultMaxLineBytes = std::size_t{16} * 1024 * 1024;

// Cuts a byte stream into lines at each line feed. One carriage return right
// before the line feed is removed, a UTF-8 byte-order mark at the start of a
// line is removed, and empty lines are skipped. A line longer than the limit
// is dropped without being buffered (everything up to and including its line
// feed), and reported as TooLong. A last line without a line feed counts.
// Memory taken for a long line is given back: the buffer shrinks once such a
// line is out, and the line handed over is released at the next call.
class LineReader {
 public:
  enum class Status { Line, TooLong, End };

  explicit LineReader(ByteSource& source, std::size_t max_line_bytes = kDefaultMaxLineBytes);

  // The next line into `line`; a read failure is returned as the error. A
  // long line left in `line` by the previous call is freed first.
  [[nodiscard]] Result<Status> next(std::string& line);

  // The buffer's current size, for tests of its growth.
  [[nodiscard]] std::size_t buffer_size() const { return buffer_.size(); }

 private:
  [[nodiscard]] Result<Status> read_line(std::string& line);
  [[nodiscard]] Result<std::size_t> fill();
  void shrink_after_long_line();

  ByteSource& source_;
  std::size_t max_line_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;  // first unread byte
  std::size_t end_ = 0;    // one past the last byte held
  bool at_end_ = false;
  int trims_due_ = 0;  // heap trims still to do after a long line
};

// Writes whole lines (the text plus one line feed) one at a time from any
// thread. After close() nothing more is written. A long line goes to the sink
// as it is, never copied.
class LineWriter {
 public:
  explicit LineWriter(ByteSink& sink) : sink_(sink) {}

  // False when the writer is closed (nothing written); the sink's error when
  // the write failed.
  [[nodiscard]] Result<bool> write_line(std::string_view text);
  // The same for a line that already ends with its line feed.
  [[nodiscard]] Result<bool> write_terminated_line(std::string_view line);
  void close();

 private:
  [[nodiscard]] Result<bool> write_parts(std::string_view first, std::string_view second);

  std::mutex mutex_;
  ByteSink& sink_;
  bool closed_ = false;
  std::string scratch_;
};

}  // namespace qorvex
