// Text helpers shared by every module: Unicode white-space trimming and the
// quoted form of a text used inside messages and error debug forms.
#pragma once

#include <string>
#include <string_view>

namespace qorvex {

// The text in double quotes with backslash escapes (\" \\ \0 \t \r \n, and
// \u{hex} for other non-printable characters and combining marks).
std::string quote_text(std::string_view text);

}  // namespace qorvex
