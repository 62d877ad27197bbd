/*
 * Draws sixteen bytes from the kernel, overwrites the six bits that mark version and variant, and
 * prints the rest unchanged as hex.
 */
#include "runkit/registry/uuid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace runkit::registry {

Result<std::string> NewUUID() {
  std::array<uint8_t, 16> b{};
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so reading resumes
  // at `got`.
  while (got < b.size()) {
    const ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("cannot read random bytes: {}", std::strerror(errno)));
    }
    got += size_t(n);
  }
  b[6] = uint8_t((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = uint8_t((b[8] & 0x3F) | 0x80);  // variant 10xx
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

}  // namespace runkit::registry
