// Line reading and writing of the MCP session over byte sources and sinks;
// the standard-stream back ends are in mcp_transport_posix/_windows.cpp.
#include "mcp_transport.hpp"

#include <algorithm>
#include <cstring>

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
// Lines shorter than this go out joined with their line feed in one write.
constexpr std::size_t kJoinedWrite = 64 * 1024;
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

Result<bool> LineWriter::write_line(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  if (text.size() >= kJoinedWrite) return write_parts(text, "\n");
  scratch_.assign(text);
  scratch_.push_back('\n');
  return write_parts(scratch_, {});
}

Result<bool> LineWriter::write_terminated_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  return write_parts(line, {});
}

Result<bool> LineWriter::write_parts(std::string_view first, std::string_view second) {
  for (std::string_view part : {first, second}) {
    if (part.empty()) continue;
    if (auto written = sink_.write_all(part); !written) return std::move(written).error();
  }
  return true;
}

void LineWriter::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

}  // namespace qorvex
