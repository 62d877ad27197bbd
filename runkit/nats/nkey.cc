#include "runkit/nats/nkey.h"

#include <openssl/evp.h>
#include <string.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "runkit/base/ascii.h"

namespace runkit::nats {
namespace {

// The prefix bytes of the NKey encoding: the first five bits of a seed's first byte say "seed",
// the next five the kind of key it is the seed of.
constexpr uint8_t kSeedPrefix = 18 << 3;      // "S"
constexpr uint8_t kUserPrefix = 20 << 3;      // "U"
constexpr uint8_t kAccountPrefix = 0;         // "A"
constexpr uint8_t kOperatorPrefix = 14 << 3;  // "O"
constexpr size_t kKeyBytes = 32;
constexpr size_t kSeedBytes = 2 + kKeyBytes + 2;  // prefix, Ed25519 seed, checksum

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// The bytes a wiped buffer held stay out of reach of the optimiser.
void WipeBytes(void* data, size_t size) { explicit_bzero(data, size); }

struct WipedBytes {
  std::vector<uint8_t> bytes;
  ~WipedBytes() {
    if (!bytes.empty()) WipeBytes(bytes.data(), bytes.size());
  }
};

// RFC 4648 base32 without padding, as NKeys are written.
std::optional<WipedBytes> DecodeBase32(std::string_view text) {
  WipedBytes out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    size_t value = kAlphabet.find(c);
    if (value == std::string_view::npos) return std::nullopt;
    buffer = (buffer << 5) | uint32_t(value);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.bytes.push_back(uint8_t(buffer >> bits));
    }
  }
  return out;
}

std::string EncodeBase32(const std::vector<uint8_t>& bytes) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kAlphabet[(buffer >> bits) & 31];
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

// The CRC-16 NKeys end with (polynomial 0x1021, initial value 0).
uint16_t Crc16(const uint8_t* data, size_t size) {
  uint16_t crc = 0;
  for (size_t i = 0; i < size; ++i) {
    crc ^= uint16_t(data[i]) << 8;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) != 0 ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
  }
  return crc;
}

std::string_view KindOf(uint8_t prefix) {
  switch (prefix) {
    case kAccountPrefix:
      return "an account's";
    case kOperatorPrefix:
      return "an operator's";
    default:
      return "not a user's";
  }
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// A line of a credentials file without its blanks, and the CR of a CRLF line end.
std::string_view TrimLine(std::string_view line) {
  return TrimRight(TrimLeft(line, " \t"), " \t\r");
}

// The values of the blocks of a credentials file: the first non-empty line after each line
// that starts with "---" and holds "BEGIN".
std::vector<std::string_view> Blocks(std::string_view text) {
  std::vector<std::string_view> out;
  bool inBlock = false;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = TrimLine(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.starts_with("---") && line.find("BEGIN") != std::string_view::npos) {
      inBlock = true;
    } else if (inBlock && !line.empty()) {
      out.push_back(line);
      inBlock = false;
    }
  }
  return out;
}

bool IsJwtPart(std::string_view part) {
  if (part.empty()) return false;
  for (char c : part) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '=';
    if (!ok) return false;
  }
  return true;
}

// A JWT: three base64url parts separated by dots.
bool IsJwt(std::string_view jwt) {
  size_t first = jwt.find('.');
  if (first == std::string_view::npos) return false;
  size_t second = jwt.find('.', first + 1);
  if (second == std::string_view::npos) return false;
  return IsJwtPart(jwt.substr(0, first)) && IsJwtPart(jwt.substr(first + 1, second - first - 1)) &&
         IsJwtPart(jwt.substr(second + 1));
}

}  // namespace

void Wipe(std::string& secret) {
  if (!secret.empty()) WipeBytes(secret.data(), secret.size());
  secret.clear();
}

Result<std::string> UserPublicKey(std::string_view seed) {
  auto raw = DecodeBase32(seed);
  if (!raw) return Fail("not an NKey seed: it holds a character outside A-Z and 2-7");
  const std::vector<uint8_t>& b = raw->bytes;
  if (b.size() != kSeedBytes) {
    return Fail(Errorf("not an NKey seed: {} characters, where a seed has 58", seed.size()));
  }
  uint16_t sum = uint16_t(b[kSeedBytes - 2]) | uint16_t(b[kSeedBytes - 1] << 8);
  if (Crc16(b.data(), kSeedBytes - 2) != sum) {
    return Fail("not an NKey seed: its checksum does not match (a character is wrong)");
  }
  if ((b[0] & 0xF8) != kSeedPrefix) return Fail("not an NKey seed: it does not start with S");
  uint8_t kind = uint8_t(((b[0] & 7) << 5) | ((b[1] & 0xF8) >> 3));
  if (kind != kUserPrefix) return Fail(Errorf("the NKey seed is {}, not a user's", KindOf(kind)));

  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, b.data() + 2, kKeyBytes));
  if (!key) return Fail("not an NKey seed: OpenSSL refused its Ed25519 key");
  std::vector<uint8_t> pub(1 + kKeyBytes);
  size_t len = kKeyBytes;
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data() + 1, &len) != 1 || len != kKeyBytes) {
    return Fail("not an NKey seed: OpenSSL could not derive its public key");
  }
  pub[0] = kUserPrefix;
  uint16_t crc = Crc16(pub.data(), pub.size());
  pub.push_back(uint8_t(crc & 0xFF));
  pub.push_back(uint8_t(crc >> 8));
  return EncodeBase32(pub);
}

Result<std::string> SeedOfFile(std::string_view text) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = TrimLine(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.starts_with("SU")) return std::string(line);
  }
  return Fail("no NKey user seed (a line starting with SU) in the file");
}

Result<std::string> CredentialsUser(std::string_view text) {
  std::vector<std::string_view> blocks = Blocks(text);
  if (blocks.empty())
    return Fail("no user JWT (a -----BEGIN NATS USER JWT----- block) in the file");
  if (!IsJwt(blocks[0])) return Fail("the user JWT is malformed");
  if (blocks.size() < 2) {
    return Fail("no NKey seed (a -----BEGIN USER NKEY SEED----- block) in the file");
  }
  return UserPublicKey(blocks[1]);
}

}  // namespace runkit::nats
