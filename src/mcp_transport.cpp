// Line reading and writing of the MCP session over byte sources and sinks;
// the standard-stream back ends are in mcp_transport_posix/_windows.cpp.
#include "mcp_transport.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qorvex {

namespace {
constexpr std::size_t kInitialBuffer = 8 * 1024;
// A read buffer or a line grown past this is given back once its line is out.
constexpr std::size_t kLongLine = std::size_t{1} << 20;
// The heap is trimmed at the next two reads after a long line: the first
// finds the line and its message freed, the second also what the work the
// line started (a tool call on another thread) has freed meanwhile.
constexpr int kTrimsAfterLongLine = 2;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Returns the allocator's free memory to the system: glibc keeps freed heap
// memory up to its trim threshold (high for the server, see mcp_prepare_heap);
// the Windows heap gives large blocks back by itself.
void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}
}  // namespace

void mcp_prepare_heap() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 8 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
#endif
}

LineReader::LineReader(ByteSource& source, std::size_t max_line_bytes)
    : source_(source), max_line_(max_line_bytes), buffer_(std::min(kInitialBuffer, max_line_bytes + 2)) {}

Result<std::size_t> LineReader::fill() {
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buffer_.size()) {
    // A line feed may follow the limit's last byte and one carriage return.
    std::size_t grown = std::min(buffer_.size() * 2, max_line_ + 2);
    buffer_.resize(std::max(grown, buffer_.size()));
  }
  auto got = source_.read(std::span<char>(buffer_.data() + end_, buffer_.size() - end_));
  if (!got) return std::move(got).error();
  end_ += *got;
  return *got;
}

Result<LineReader::Status> LineReader::next(std::string& line) {
  if (line.capacity() > kLongLine) {
    std::string().swap(line);
    trims_due_ = kTrimsAfterLongLine;
  }
  if (trims_due_ > 0) {
    release_free_memory();
    --trims_due_;
  }
  auto status = read_line(line);
  shrink_after_long_line();
  return status;
}

// After a long line the buffer goes back to its first size (or to what it
// still holds, if more).
void LineReader::shrink_after_long_line() {
  const std::size_t held = end_ - begin_;
  if (buffer_.size() <= kLongLine || held > kLongLine) return;
  std::vector<char> smaller(std::max(kInitialBuffer, held));
  std::memcpy(smaller.data(), buffer_.data() + begin_, held);
  buffer_.swap(smaller);
  begin_ = 0;
  end_ = held;
  trims_due_ = kTrimsAfterLongLine;
}

Result<LineReader::Status> LineReader::read_line(std::string& line) {
  std::size_t scanned = begin_;
  bool discarding = false;
  for (;;) {
    const char* start = buffer_.data() + scanned;
    const void* hit = scanned < end_ ? std::memchr(start, '\n', end_ - scanned) : nullptr;
    if (hit != nullptr) {
      const auto nl = static_cast<std::size_t>(static_cast<const char*>(hit) - buffer_.data());
      if (discarding) {
        begin_ = nl + 1;
        return Status::TooLong;
      }
      std::size_t stop = nl;
      if (stop > begin_ && buffer_[stop - 1] == '\r') --stop;
      std::string_view text(buffer_.data() + begin_, stop - begin_);
      begin_ = nl + 1;
      if (text.size() > max_line_) return Status::TooLong;
      if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());
      if (text.empty()) {
        scanned = begin_;
        continue;
      }
      line.assign(text);
      return Status::Line;
    }
    // No line feed among the bytes held.
    if (discarding || end_ - begin_ > max_line_ + 1) {
      // Over the limit: drop what is held and keep reading until the line ends.
      discarding = true;
      begin_ = end_ = 0;
    }
    scanned = end_;
    if (at_end_) {
      if (discarding) return Status::TooLong;
      if (begin_ == end_) return Status::End;
      std::string_view text(buffer_.data() + begin_, end_ - begin_);
      begin_ = end_;
      if (text.size() > max_line_) return Status::TooLong;
      if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());
      if (text.empty()) return Status::End;
      line.assign(text);
      return Status::Line;
    }
    const std::size_t offset = scanned - begin_;
    auto got = fill();
    if (!got) return std::move(got).error();
    scanned = begin_ + offset;
    if (*got == 0) at_end_ = true;
  }
}

struct LineWriter::State {
  struct Line {
    std::string bytes;
    std::string_view context;
    std::size_t cost = 0;
  };
  // Room for a line of that cost: an empty queue takes any line.
  bool has_room(std::size_t cost) const { return queued_bytes == 0 || queued_bytes + cost <= max_queued_bytes; }
  bool open() const { return !closed && !failed; }
  void push(std::string line, std::string_view context) {
    const std::size_t cost = LineWriter::queued_size(line);
    queued_bytes += cost;
    lines.push_back({std::move(line), context, cost});
  }

  std::shared_ptr<ByteSink> sink;
  std::size_t max_queued_bytes = 0;
  std::function<void()> on_failure;
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<Line> lines;
  std::size_t queued_bytes = 0;  // what the lines hold, the one being written included
  bool writing = false;
  bool closed = false;
  bool failed = false;
  std::optional<Failure> failure;
};

std::size_t LineWriter::queued_size(const std::string& line) {
  return line.capacity() + sizeof(State::Line) + 2 * sizeof(void*);
}

LineWriter::LineWriter(std::shared_ptr<ByteSink> sink, std::size_t max_queued_bytes,
                       std::function<void()> on_failure)
    : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
  state_->max_queued_bytes = max_queued_bytes;
  state_->on_failure = std::move(on_failure);
  thread_ = std::thread([state = state_] { run(state); });
}

LineWriter::~LineWriter() {
  close();
  bool stuck = false;
  {
    std::lock_guard lock(state_->mutex);
    stuck = state_->writing;
  }
  // A write in progress may never end (a peer that does not read): the
  // thread then ends by itself once it does, or with the process.
  if (stuck) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void LineWriter::run(const std::shared_ptr<State>& state) {
  for (;;) {
    State::Line line;
    {
      std::unique_lock lock(state->mutex);
      state->changed.wait(lock, [&] { return state->closed || !state->lines.empty(); });
      if (state->closed) return;
      line = std::move(state->lines.front());
      state->lines.pop_front();
      state->writing = true;
    }
    auto written = state->sink->write_all(line.bytes);
    bool failed_now = false;
    {
      std::lock_guard lock(state->mutex);
      state->writing = false;
      state->queued_bytes -= line.cost;
      if (!written && !state->failed) {
        // Nothing more goes out: the lines behind this one are lost.
        state->failed = failed_now = true;
        state->failure = Failure{std::move(written).error(), std::string(line.context)};
        state->lines.clear();
        state->queued_bytes = 0;
      }
    }
    state->changed.notify_all();
    if (failed_now && state->on_failure) state->on_failure();
  }
}

bool LineWriter::post(std::string line, std::string_view context) {
  return send_until(line, std::chrono::steady_clock::now(), context) == Sent::Queued;
}

bool LineWriter::send(std::string line, const std::function<bool()>& withdrawn) {
  {
    std::unique_lock lock(state_->mutex);
    const std::size_t cost = queued_size(line);
    bool dropped = false;
    state_->changed.wait(lock, [&] {
      dropped = !state_->open() || (withdrawn && withdrawn());
      return dropped || state_->has_room(cost);
    });
    // Whether it is withdrawn was asked under the same lock as the room.
    if (dropped) return false;
    state_->push(std::move(line), {});
  }
  state_->changed.notify_all();
  return true;
}

void LineWriter::recheck() {
  // A sender between asking `withdrawn` and waiting holds the lock: once it
  // is taken here, each sender either waits (and is woken) or has yet to ask.
  { std::lock_guard lock(state_->mutex); }
  state_->changed.notify_all();
}

LineWriter::Sent LineWriter::send_until(std::string& line, std::chrono::steady_clock::time_point deadline,
                                        std::string_view context) {
  {
    std::unique_lock lock(state_->mutex);
    const std::size_t cost = queued_size(line);
    state_->changed.wait_until(lock, deadline, [&] { return !state_->open() || state_->has_room(cost); });
    if (!state_->open()) return Sent::Dropped;
    if (!state_->has_room(cost)) return Sent::Full;
    state_->push(std::move(line), context);
  }
  state_->changed.notify_all();
  return Sent::Queued;
}

bool LineWriter::wait_written(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_until(lock, deadline, [&] { return !state_->open() || state_->queued_bytes == 0; });
  return state_->open() && state_->queued_bytes == 0;
}

void LineWriter::close() {
  std::deque<State::Line> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    dropped.swap(state_->lines);
    for (const auto& line : dropped) state_->queued_bytes -= line.cost;
  }
  // The dropped lines are freed here, outside the lock.
  state_->changed.notify_all();
}

std::optional<LineWriter::Failure> LineWriter::failure() const {
  std::lock_guard lock(state_->mutex);
  return state_->failure;
}

}  // namespace qorvex
