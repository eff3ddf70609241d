#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorle {

// Decodes one code point of well-formed UTF-8 at text[pos] (no overlongs, surrogates or
// values past U+10FFFF) and advances pos. Returns -1, leaving pos alone, on anything else.
std::int32_t decode_utf8(std::string_view text, std::size_t& pos);

bool is_valid_utf8(std::string_view text);

void append_utf8(std::string& out, std::uint32_t code_point);

// Unicode White_Space property.
bool is_unicode_space(std::uint32_t code_point);

}  // namespace vorle
