// POSIX pages of the captured outputs' large pieces (exec_capture.hpp).
#include <sys/mman.h>

#include "exec_capture.hpp"

namespace qorvex {

char* page_chunk_allocate(std::size_t size) {
  void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return pages == MAP_FAILED ? nullptr : static_cast<char*>(pages);
}

void page_chunk_release(char* data, std::size_t size) { ::munmap(data, size); }

}  // namespace qorvex
