// Error classification and the debug form of errors.
#include "result.hpp"

#include "text.hpp"

namespace qorvex {

bool Error::is_not_found() const {
  // Only an Os error can be not-found; a message or timeout error never is.
  if (kind != ErrorKind::Os) return false;
  switch (code) {
    case kErrorFileNotFound:
    case kErrorPathNotFound:
    case kErrorInvalidDrive:
    case kErrorBadNetpath:
    case kErrorBadNetName:
      return true;
    default:
      return false;
  }
}

// Set debug_text wins over variants. For {Query, Identity, UnknownResource} the loop builds
// "Query(Identity(UnknownResource", then appends size-1 = 2 closing parentheses.
std::string Error::debug() const {
  if (!debug_text.empty()) return debug_text;
  if (variants.empty()) return quote_text(message);
  std::string out;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (i > 0) out += '(';
    out += variants[i];
  }
  out.append(variants.size() - 1, ')');
  return out;
}

}  // namespace qorvex
