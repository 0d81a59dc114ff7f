// UTF-8 and UTF-16LE decoding. Invalid input is split into maximal invalid
// subparts (the longest prefix of a well-formed sequence, or one byte), each
// of which is one replacement character or one strict-validation error.
#include "utf8.hpp"

#include <cstdint>
#include <cstring>

namespace qorvex {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

enum class Step : std::uint8_t { Valid, Invalid, Incomplete };

struct Decoded {
  char32_t code_point;
  std::size_t length;  // bytes consumed: the sequence, or the maximal invalid subpart
  Step step;
};

// Decodes the sequence that starts at text[pos] (pos < text.size()).
inline Decoded decode_at(std::string_view text, std::size_t pos) {
  // Reads the bytes as unsigned so the range checks below hold whatever the signedness of char.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  const std::size_t left = text.size() - pos;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, Step::Valid};

  // lo and hi bound the next continuation byte; they are narrowed only for the byte right after
  // E0, ED, F0 or F4, then reset to 80..BF for the rest.
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;        // no overlong forms
    else if (b0 == 0xED) hi = 0x9F;   // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;        // no overlong forms
    else if (b0 == 0xF4) hi = 0x8F;   // nothing above U+10FFFF
  } else {
    // Lead bytes 80..C1 (continuation bytes and overlong two-byte leads) and F5..FF (leads above
    // U+10FFFF) are each a one-byte invalid subpart.
    return {kReplacement, 1, Step::Invalid};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    // The input ended after i bytes that were all valid so far, so those i bytes are the subpart;
    // for example, E2 82 at the end gives Incomplete with length 2.
    if (i >= left) return {kReplacement, i, Step::Incomplete};
    const unsigned char b = p[i];
    // The bad byte is not counted, so it starts the next decode; for example, E0 80 fails here
    // with length 1 because 80 is below A0, and 80 is then read as a one-byte invalid subpart.
    if (b < lo || b > hi) return {kReplacement, i, Step::Invalid};
    lo = 0x80;
    hi = 0xBF;
    // Each continuation byte adds six bits; for E2 82 AC, cp goes 2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, Step::Valid};
}

// Length of the run of ASCII bytes starting at pos.
inline std::size_t ascii_run(std::string_view text, std::size_t pos) {
  const std::size_t start = pos;
  const std::size_t n = text.size();
  // Tests eight bytes at a time, and any high bit ends the word loop. The byte loop below then
  // finds the exact end, and memcpy keeps the read free of alignment demands.
  while (pos + 8 <= n) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + pos, 8);
    if (word & 0x8080808080808080ULL) break;
    pos += 8;
  }
  while (pos < n && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
  return pos - start;
}

}  // namespace

std::string Utf8Error::message() const {
  // error_len is set only for an Invalid step; an Incomplete one leaves it empty.
  if (error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::optional<Utf8Error> utf8_find_error(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    pos += ascii_run(bytes, pos);
    if (pos >= bytes.size()) break;
    const Decoded d = decode_at(bytes, pos);
    // pos counts the valid bytes before the bad sequence, which is what valid_up_to reports.
    if (d.step == Step::Invalid) return Utf8Error{pos, d.length};
    if (d.step == Step::Incomplete) return Utf8Error{pos, std::nullopt};
    pos += d.length;
  }
  return std::nullopt;
}

Result<std::string_view> utf8_validate(std::string_view bytes) {
  if (auto error = utf8_find_error(bytes)) return Error::msg(error->message());
  return bytes;
}

namespace {

// Walks `bytes` as the lenient decoding reads them: `keep(pos, length)` for
// bytes that stay as they are, `replace()` for each maximal invalid subpart.
template <typename Keep, typename Replace>
void walk_lenient(std::string_view bytes, Keep keep, Replace replace) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t run = ascii_run(bytes, pos);
    // keep is called once per ASCII run and once per valid sequence, so adjacent kept ranges
    // arrive separately.
    if (run != 0) keep(pos, run);
    pos += run;
    if (pos >= bytes.size()) break;
    const Decoded d = decode_at(bytes, pos);
    if (d.step == Step::Valid) {
      keep(pos, d.length);
    } else {
      replace();
    }
    pos += d.length;
  }
}

}  // namespace

std::string utf8_decode_lenient(std::string_view bytes) {
  // Sized first: an invalid byte becomes three, so a text grown as it is
  // decoded would hold up to twice its length.
  std::size_t size = 0;
  bool replaced = false;
  walk_lenient(
      bytes, [&](std::size_t, std::size_t length) { size += length; },
      [&] {
        size += 3;
        replaced = true;
      });
  // When nothing was replaced, the input is copied as it is and the second walk is skipped.
  if (!replaced) return std::string(bytes);
  std::string out;
  out.reserve(size);
  walk_lenient(
      bytes, [&](std::size_t pos, std::size_t length) { out.append(bytes.data() + pos, length); },
      [&] { utf8_append(out, kReplacement); });
  return out;
}

std::string utf16le_decode_lenient(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // The division drops an odd last byte.
  const std::size_t units = bytes.size() / 2;
  auto unit_at = [&](std::size_t i) -> char32_t {
    return static_cast<unsigned char>(bytes[2 * i]) |
           (static_cast<char32_t>(static_cast<unsigned char>(bytes[2 * i + 1])) << 8);
  };
  for (std::size_t i = 0; i < units; ++i) {
    const char32_t u = unit_at(i);
    if (u < 0xD800 || u > 0xDFFF) {
      utf8_append(out, u);
    } else if (u <= 0xDBFF && i + 1 < units) {
      const char32_t low = unit_at(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        utf8_append(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
      } else {
        // The unit after the high surrogate is not consumed, so the next pass decodes it on its
        // own.
        utf8_append(out, kReplacement);
      }
    } else {
      utf8_append(out, kReplacement);
    }
  }
  return out;
}

void utf8_append(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    const char buf[2] = {static_cast<char>(0xC0 | (code_point >> 6)),
                         static_cast<char>(0x80 | (code_point & 0x3F))};
    out.append(buf, 2);
  } else if (code_point < 0x10000) {
    // Surrogate values are written as U+FFFD, so the output stays valid UTF-8.
    if (code_point >= 0xD800 && code_point <= 0xDFFF) code_point = kReplacement;
    const char buf[3] = {static_cast<char>(0xE0 | (code_point >> 12)),
                         static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)),
                         static_cast<char>(0x80 | (code_point & 0x3F))};
    out.append(buf, 3);
  } else if (code_point <= 0x10FFFF) {
    const char buf[4] = {static_cast<char>(0xF0 | (code_point >> 18)),
                         static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)),
                         static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)),
                         static_cast<char>(0x80 | (code_point & 0x3F))};
    out.append(buf, 4);
  } else {
    // Recurses once: U+FFFD takes the three-byte branch.
    utf8_append(out, kReplacement);
  }
}

Utf8Char utf8_decode_at(std::string_view text, std::size_t pos) {
  const Decoded d = decode_at(text, pos);
  // Invalid and Incomplete steps both come back with valid false.
  return Utf8Char{d.code_point, d.length, d.step == Step::Valid};
}

char32_t utf8_next(std::string_view text, std::size_t& pos) {
  // pos is clamped to the end, so repeated calls past the end keep returning U+FFFD without moving
  // further.
  if (pos >= text.size()) {
    pos = text.size();
    return kReplacement;
  }
  const Decoded d = decode_at(text, pos);
  pos += d.length;
  return d.code_point;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t run = ascii_run(text, pos);
    count += run;
    pos += run;
    if (pos >= text.size()) break;
    // Each valid sequence and each maximal invalid subpart counts as one code point.
    pos += decode_at(text, pos).length;
    ++count;
  }
  return count;
}

}  // namespace qorvex
