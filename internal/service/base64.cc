#include "internal/service/base64.h"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>

namespace keystrel::service {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
constexpr uint8_t kNotInAlphabet = 0xFF;

constexpr std::array<uint8_t, 256> kDecodeMap = [] {
  std::array<uint8_t, 256> map{};
  map.fill(kNotInAlphabet);
  for (size_t i = 0; i < kAlphabet.size(); ++i) map[uint8_t(kAlphabet[i])] = uint8_t(i);
  return map;
}();

bool isNewline(char c) { return c == '\n' || c == '\r'; }

size_t skipNewlines(std::string_view src, size_t si) {
  while (si < src.size() && isNewline(src[si])) ++si;
  return si;
}

// Decodes the group of four symbols that starts at `si` (newlines in between skipped) and
// appends its bytes to `out`. Gives the offset after the group, or the offset to blame.
// The offsets blamed follow the decoder that the workflow engine's own services use, so that
// an error names the same byte on both sides.
std::expected<size_t, size_t> decodeQuantum(std::string_view src, size_t si, std::string& out) {
  std::array<uint8_t, 4> sextets{};
  int symbols = 4;
  std::optional<size_t> trailing;
  for (int j = 0; j < 4; ++j) {
    if (si == src.size()) {
      if (j == 0) return si;  // only newlines were left
      return std::unexpected(si - size_t(j));
    }
    const char in = src[si++];
    if (uint8_t v = kDecodeMap[uint8_t(in)]; v != kNotInAlphabet) {
      sextets[size_t(j)] = v;
      continue;
    }
    if (isNewline(in)) {
      --j;
      continue;
    }
    if (in != kPad || j < 2) return std::unexpected(si - 1);
    if (j == 2) {  // a group of two symbols needs a second "="
      si = skipNewlines(src, si);
      if (si == src.size()) return std::unexpected(src.size());
      if (src[si] != kPad) return std::unexpected(si - 1);
      ++si;
    }
    si = skipNewlines(src, si);
    if (si < src.size()) trailing = si;  // nothing may follow the padding
    symbols = j;
    break;
  }
  const uint32_t bits = uint32_t(sextets[0]) << 18 | uint32_t(sextets[1]) << 12 |
                        uint32_t(sextets[2]) << 6 | uint32_t(sextets[3]);
  out.push_back(char(bits >> 16));
  if (symbols >= 3) out.push_back(char(bits >> 8));
  if (symbols == 4) out.push_back(char(bits));
  if (trailing) return std::unexpected(*trailing);
  return si;
}

}  // namespace

std::string EncodeBase64(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t bits = uint32_t(uint8_t(data[i])) << 16 | uint32_t(uint8_t(data[i + 1])) << 8 |
                          uint8_t(data[i + 2]);
    out.push_back(kAlphabet[(bits >> 18) & 0x3F]);
    out.push_back(kAlphabet[(bits >> 12) & 0x3F]);
    out.push_back(kAlphabet[(bits >> 6) & 0x3F]);
    out.push_back(kAlphabet[bits & 0x3F]);
  }
  const size_t rest = data.size() - i;
  if (rest == 0) return out;
  uint32_t bits = uint32_t(uint8_t(data[i])) << 16;
  if (rest == 2) bits |= uint32_t(uint8_t(data[i + 1])) << 8;
  out.push_back(kAlphabet[(bits >> 18) & 0x3F]);
  out.push_back(kAlphabet[(bits >> 12) & 0x3F]);
  out.push_back(rest == 2 ? kAlphabet[(bits >> 6) & 0x3F] : kPad);
  out.push_back(kPad);
  return out;
}

runkit::Result<std::string> DecodeBase64(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size() / 4 * 3);
  size_t si = 0;
  while (si < encoded.size()) {
    auto next = decodeQuantum(encoded, si, out);
    if (!next)
      return runkit::Fail(runkit::Errorf("illegal base64 data at input byte {}", next.error()));
    si = *next;
  }
  return out;
}

}  // namespace keystrel::service
