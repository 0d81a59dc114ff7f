// Windows pages of the captured outputs' large pieces (exec_capture.hpp).
#include <windows.h>

#include "exec_capture.hpp"

namespace qorvex {

char* page_chunk_allocate(std::size_t size) {
  return static_cast<char*>(VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

void page_chunk_release(char* data, std::size_t /*size*/) { VirtualFree(data, 0, MEM_RELEASE); }

}  // namespace qorvex
