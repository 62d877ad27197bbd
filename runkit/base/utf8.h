// UTF-8, the one decoder and encoder of keystrel: the JSON writer's and reader's replacement of
// invalid bytes, the Vault store's check of metadata texts, the operations' trimming of Unicode
// white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace runkit {

// One code point read from UTF-8.
struct Rune {
  char32_t codePoint = 0;
  size_t length = 0;  // its bytes; 0: not valid UTF-8
};

// The code point that the valid UTF-8 sequence at the start of `text` encodes, with its length.
// Length 0 when `text` is empty or starts with no valid sequence: a stray continuation byte, a
// sequence cut short, an overlong form, a surrogate, or a code point past U+10FFFF.
Rune DecodeRune(std::string_view text);

// Appends the UTF-8 form of `codePoint` (REQUIRES: at most U+10FFFF) to `out`.
void AppendRune(std::string& out, char32_t codePoint);

// Whether `codePoint` is white space as Unicode's White_Space property has it: the ASCII white
// space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsUnicodeSpace(char32_t codePoint);

// `text` without the Unicode white space (IsUnicodeSpace) at either end, as Go's
// strings.TrimSpace trims it; bytes that are not valid UTF-8 are no white space. The view
// points into `text`.
std::string_view TrimUnicodeSpace(std::string_view text);

}  // namespace runkit
