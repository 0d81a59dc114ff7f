// Line transport of the MCP session: byte sources and sinks (standard input
// and output, or anything a test supplies), a reader that cuts a stream into
// lines under a length limit, and a writer thread that puts out whole lines
// one at a time. Knows nothing of JSON-RPC or MCP.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "result.hpp"

namespace qorvex {

// Something to read bytes from. read() returns 0 at the end of the stream.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  [[nodiscard]] virtual Result<std::size_t> read(std::span<char> buffer) = 0;
  // Whether the writing side has gone, so that the stream ends once what it
  // still holds is read; never blocks. False when it cannot tell.
  [[nodiscard]] virtual bool hung_up() { return false; }
};

// Something to write bytes to; write_all() writes every byte or fails.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  [[nodiscard]] virtual Result<void> write_all(std::string_view bytes) = 0;
};

// Standard input and output of the process as raw bytes (binary mode on
// Windows: no line-ending translation, no end-of-file byte). The objects use
// copies of the descriptors/handles; the process's own stay open. Standard
// input tells that its writer has gone when it is a pipe or a socket (POSIX:
// poll's hang-up; Windows: a broken pipe, or a pipe whose other end is
// closing), not when it is a file or a console.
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

inline constexpr std::size_t kDefaultMaxQueuedBytes = std::size_t{64} * 1024 * 1024;

// Puts out whole lines, each ending with its line feed, on a thread of its
// own. The queue is bounded by the memory its lines hold (their buffers and
// what keeping each one costs; a line that comes to an empty queue is always
// taken): callers wait for room, or give up at a deadline of their own. After
// a failed write nothing more is written; after close() nothing more is taken,
// the queued lines are dropped and every waiting caller returns. A write the
// peer holds up for ever never holds up whoever closes or destroys the
// writer: the thread is then left to end on its own, holding the sink.
class LineWriter {
 public:
  explicit LineWriter(std::shared_ptr<ByteSink> sink, std::size_t max_queued_bytes = kDefaultMaxQueuedBytes,
                      std::function<void()> on_failure = {});
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues a line without waiting. False when it is dropped: the writer is
  // closed or has failed, or the queue has no room for it. `context` names
  // the line in the failure of its write.
  bool post(std::string line, std::string_view context = {});
  // Queues a line, waiting while the queue has no room. False when it is
  // dropped: the writer is closed or has failed, or `withdrawn` (when given)
  // says the line is no longer wanted. `withdrawn` is asked under the
  // writer's lock while the line waits and at the moment it enters the
  // queue, so that whatever makes it true before then keeps the line out;
  // it may take a lock of its own, which is never held while calling the
  // writer. Whoever changes what it reads calls recheck().
  bool send(std::string line, const std::function<bool()>& withdrawn = {});
  // Has the lines waiting in send() ask their `withdrawn` again.
  void recheck();
  // Queues a line, waiting while the queue has no room, but not past
  // `deadline`: Full leaves the line with the caller.
  enum class Sent { Queued, Dropped, Full };
  Sent send_until(std::string& line, std::chrono::steady_clock::time_point deadline, std::string_view context = {});
  // Waits until every line queued so far is written, a write has failed or
  // the writer is closed, but not past `deadline`. True when all are written.
  bool wait_written(std::chrono::steady_clock::time_point deadline);
  void close();

  // What a line counts for against the queue's bound: its buffer, its place
  // in the queue and the allocator's own record of the buffer (a queue of
  // short lines would otherwise hold several times what it counts).
  [[nodiscard]] static std::size_t queued_size(const std::string& line);

  // The first write that failed: its error and the context of its line.
  struct Failure {
    Error error;
    std::string context;
  };
  [[nodiscard]] std::optional<Failure> failure() const;

 private:
  struct State;
  static void run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace qorvex
