// What the command runner's runs may hold of captured output: each run's cap
// over both of its outputs, the buffers that never grow past it, and the
// process-wide budget of the bytes held by all live runs at once. Draining
// the pipes is not here (exec_drain.hpp).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qorvex {

// The most the buffers of all live runs may hold at once. The worst case it
// guards against is a one-shot measurement whose container listings all
// flood: 4 listings at a time per runtime, two runtimes, each run allowed
// kCommandOutputCap (64 MiB), would hold 512 MiB; with this budget such a
// run peaks at about 137 MiB (bench/flood_memory.sh, 16 to 64 containers
// per runtime), under the 200 MiB it must stay within. A large host stays far
// below it: at 4,400 processes the largest answers are the Windows
// application metadata (about 350 KiB) and host sample (about 210 KiB), at
// 16,000 processes about 3.6 times that, and a whole one-shot run there
// peaks at 23 MiB of everything it holds (bench/oneshot.sh).
inline constexpr std::size_t kCapturedOutputBudget = std::size_t{128} * 1024 * 1024;

// A count of bytes shared by runs, refusing to pass its limit. Trivially
// destructible, so a reader thread still running at process exit may use it.
class CaptureBudget {
 public:
  constexpr explicit CaptureBudget(std::size_t limit) : limit_(limit) {}

  // Takes `bytes` when the count stays within the limit; false otherwise
  // (nothing taken).
  [[nodiscard]] bool take(std::size_t bytes);
  // Takes `bytes` whatever the limit (a buffer the library made larger than
  // asked for by a few bytes).
  void take_anyway(std::size_t bytes);
  void give_back(std::size_t bytes);
  [[nodiscard]] std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::size_t limit() const { return limit_; }

 private:
  std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

// The budget of every run of run_command and run_with_input.
CaptureBudget& captured_output_budget();

enum class OutputStream : std::size_t { Stdout = 0, Stderr = 1 };

// "standard output" or "standard error", as the over-cap error names them.
std::string_view output_stream_name(OutputStream stream);

// One piece of a captured output: a buffer of a fixed size, filled from the
// front. Pieces of kPageChunkSize and more are mapped pages of their own
// (page_chunk_*), given back to the system when the piece goes: the heap
// would keep a freed large buffer for later allocations, and a flood of
// output on many threads would leave each thread's heap holding tens of MiB.
class CaptureChunk {
 public:
  explicit CaptureChunk(std::size_t size);  // std::bad_alloc when no memory
  ~CaptureChunk();
  CaptureChunk(CaptureChunk&& other) noexcept;
  CaptureChunk& operator=(CaptureChunk&&) = delete;
  CaptureChunk(const CaptureChunk&) = delete;
  CaptureChunk& operator=(const CaptureChunk&) = delete;

  // Copies as much of `bytes` as fits; returns the count copied.
  std::size_t fill(std::string_view bytes);
  [[nodiscard]] std::string_view bytes() const { return {data_, used_}; }
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  char* data_;
  std::size_t size_;
  std::size_t used_ = 0;
};

inline constexpr std::size_t kPageChunkSize = std::size_t{1} << 20;

// Mapped pages for a CaptureChunk (nullptr when the system has none), and
// their release: mmap on POSIX, VirtualAlloc on Windows.
char* page_chunk_allocate(std::size_t size);
void page_chunk_release(char* data, std::size_t size);

// The captured outputs of one run. Each output may be appended to by one
// thread while another appends to the other. An output is a list of pieces,
// each new piece as large as the output's room so far (at most 4 MiB), so
// nothing is copied while it grows; its room never passes the cap less what
// the other output holds, and is taken from the budget before it is
// allocated and given back when the output is taken or the capture ends.
// Taken, an output is joined into a string of its exact size, each piece
// given back as soon as it is copied.
class RunCapture {
 public:
  RunCapture(std::size_t cap, CaptureBudget& budget) : cap_(cap), budget_(budget) {}
  ~RunCapture();
  RunCapture(const RunCapture&) = delete;
  RunCapture& operator=(const RunCapture&) = delete;

  // Appends `bytes` to `stream`. False when the run's outputs together would
  // pass the cap, or the budget has no room for another piece: the run must
  // end (nothing more is appended to that output).
  [[nodiscard]] bool append(OutputStream stream, std::string_view bytes);

  // What `stream` holds, handed over; its room goes back to the budget.
  std::string take(OutputStream stream);

  [[nodiscard]] std::size_t size(OutputStream stream) const { return buffer(stream).size; }
  // The room of `stream`'s pieces, as taken from the budget.
  [[nodiscard]] std::size_t room(OutputStream stream) const { return buffer(stream).room; }
  [[nodiscard]] std::size_t cap() const { return cap_; }

 private:
  struct Buffer {
    std::vector<CaptureChunk> chunks;
    std::size_t size = 0;
    std::size_t room = 0;
  };
  Buffer& buffer(OutputStream stream) { return buffers_[static_cast<std::size_t>(stream)]; }
  const Buffer& buffer(OutputStream stream) const { return buffers_[static_cast<std::size_t>(stream)]; }

  std::size_t cap_;
  CaptureBudget& budget_;
  std::atomic<std::size_t> total_{0};  // bytes appended to both, or about to be
  std::array<Buffer, 2> buffers_;
};

}  // namespace qorvex
