/*
 * Decodes, checks and encodes UTF-8, and tests code points for white space. scan reads one
 * sequence, narrowing the allowed range of the first continuation byte by lead, so overlong forms,
 * surrogates and values past U+10FFFF stop it early. decode_utf8 turns any sequence that stops
 * early into -1, and is_valid_utf8 walks the text with it until the end or the first failure.
 */
#include "base/utf8.h"

namespace vorle {

namespace {

// Length of the well-formed prefix of a sequence starting at text[pos], and its value.
// A return of 0 means text[pos] cannot start a sequence; a short count means the
// sequence broke off after that many bytes.
std::size_t scan(std::string_view text, std::size_t pos, std::uint32_t& value, bool& complete) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  complete = false;
  if (lead < 0x80) {
    value = lead;
    complete = true;
    return 1;
  }
  std::size_t need;
  // Bounds for the next continuation byte; only the first one after the lead can be narrowed.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    value = lead & 0x0F;
    // E0 followed by 80 to 9F would encode a value below U+0800 in three bytes, and ED followed by
    // A0 to BF would encode U+D800 to U+DFFF.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    value = lead & 0x07;
    // F0 with 80 to 8F would be overlong, and F4 with 90 or more would pass U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  std::size_t used = 1;
  for (std::size_t k = 0; k < need; ++k) {
    // Text that ends mid-sequence returns the bytes read so far, with complete left false.
    if (pos + used >= text.size()) return used;
    unsigned char next = byte(pos + used);
    if (next < low || next > high) return used;
    // Continuation bytes after the first may span the full 80 to BF range.
    low = 0x80;
    high = 0xBF;
    value = (value << 6) | (next & 0x3F);
    ++used;
  }
  complete = true;
  return used;
}

}  // namespace

std::int32_t decode_utf8(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return -1;
  std::uint32_t value = 0;
  bool complete;
  std::size_t used = scan(text, pos, value, complete);
  if (!complete) return -1;
  pos += used;
  return static_cast<std::int32_t>(value);
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (decode_utf8(text, pos) < 0) return false;
  }
  return true;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_unicode_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace vorle
