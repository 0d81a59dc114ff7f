// Error classification and the debug form of errors.
#include "result.hpp"

#include "text.hpp"

namespace qorvex {

bool Error::is_not_found() const {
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

std::string Error::debug() const { return quote_text(message); }

}  // namespace qorvex
