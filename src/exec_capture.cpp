// The captured outputs of the command runner's runs and their budget.
#include "exec_capture.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace qorvex {
namespace {

constinit CaptureBudget g_captured_output_budget{kCapturedOutputBudget};

// The first piece of an output (small answers take one allocation), and the
// largest: past it the pieces stop doubling, so an output's room is never
// more than 4 MiB past its bytes.
constexpr std::size_t kFirstRoom = 4096;
constexpr std::size_t kLargestChunk = std::size_t{4} << 20;

}  // namespace

bool CaptureBudget::take(std::size_t bytes) {
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ || held > limit_ - bytes) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

void CaptureBudget::take_anyway(std::size_t bytes) { held_.fetch_add(bytes, std::memory_order_relaxed); }

void CaptureBudget::give_back(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

CaptureBudget& captured_output_budget() { return g_captured_output_budget; }

std::string_view output_stream_name(OutputStream stream) {
  return stream == OutputStream::Stdout ? "standard output" : "standard error";
}

CaptureChunk::CaptureChunk(std::size_t size) : data_(nullptr), size_(size) {
  if (size >= kPageChunkSize) {
    data_ = page_chunk_allocate(size);
    if (data_ == nullptr) throw std::bad_alloc();
  } else {
    data_ = new char[size];
  }
}

CaptureChunk::~CaptureChunk() {
  if (data_ == nullptr) return;
  if (size_ >= kPageChunkSize) {
    page_chunk_release(data_, size_);
  } else {
    delete[] data_;
  }
}

CaptureChunk::CaptureChunk(CaptureChunk&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(other.size_), used_(other.used_) {}

std::size_t CaptureChunk::fill(std::string_view bytes) {
  const std::size_t count = std::min(bytes.size(), size_ - used_);
  std::memcpy(data_ + used_, bytes.data(), count);
  used_ += count;
  return count;
}

RunCapture::~RunCapture() { budget_.give_back(buffers_[0].room + buffers_[1].room); }

bool RunCapture::append(OutputStream stream, std::string_view bytes) {
  Buffer& own = buffer(stream);
  const std::size_t total = total_.fetch_add(bytes.size(), std::memory_order_relaxed) + bytes.size();
  if (total > cap_ || total < bytes.size()) return false;
  // The other output holds (or is about to) this much; this one may never
  // need more than the rest of the cap.
  const std::size_t other = total - (own.size + bytes.size());
  const std::size_t most = cap_ - other;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    if (!own.chunks.empty()) rest.remove_prefix(own.chunks.back().fill(rest));
    if (rest.empty()) break;
    // rest <= most - room, as own.size + bytes.size() <= most.
    const std::size_t size = std::min(std::clamp(own.room, kFirstRoom, kLargestChunk), most - own.room);
    if (!budget_.take(size)) return false;
    try {
      own.chunks.emplace_back(size);
    } catch (...) {
      budget_.give_back(size);
      throw;
    }
    own.room += size;
  }
  own.size += bytes.size();
  return true;
}

std::string RunCapture::take(OutputStream stream) {
  Buffer& own = buffer(stream);
  std::string joined;
  joined.reserve(own.size);
  for (CaptureChunk& chunk : own.chunks) {
    // Moved out, the piece goes at the end of this turn, not of the join.
    const CaptureChunk copied = std::move(chunk);
    joined.append(copied.bytes());
    budget_.give_back(copied.size());
    own.room -= copied.size();
  }
  own.chunks.clear();
  own.size = 0;
  return joined;
}

}  // namespace qorvex
