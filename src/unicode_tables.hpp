// Unicode character properties from generated range tables (see
// scripts/gen_unicode_tables.py): printability and grapheme extension.
#pragma once

namespace qorvex {

// False for the general categories Cc, Cf, Cs, Co, Cn, Zl, Zp and for Zs
// other than U+0020 (and for values beyond U+10FFFF); true otherwise.
bool unicode_is_printable(char32_t code_point);

// The Grapheme_Extend property (combining marks and the like).
bool unicode_is_grapheme_extend(char32_t code_point);

}  // namespace qorvex
