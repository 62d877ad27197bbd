#include "runkit/telemetry/ids.h"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

namespace runkit::telemetry {
namespace {

constexpr char kHex[] = "0123456789abcdef";

template <size_t N>
std::string Hex(const std::array<uint8_t, N>& id) {
  std::string out(2 * N, '0');
  for (size_t i = 0; i < N; ++i) {
    // High half first: the byte 0xAF becomes "af".
    out[2 * i] = kHex[id[i] >> 4];
    out[2 * i + 1] = kHex[id[i] & 0xF];
  }
  return out;
}

int LowerHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // Upper-case digits end here too, so ParseHex refuses "AF".
  return -1;
}

template <size_t N>
std::optional<std::array<uint8_t, N>> ParseHex(std::string_view hex) {
  // The exact length is checked first, which keeps the indexing below in range.
  if (hex.size() != 2 * N) return std::nullopt;
  std::array<uint8_t, N> id{};
  for (size_t i = 0; i < N; ++i) {
    int hi = LowerHexDigit(hex[2 * i]);
    int lo = LowerHexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id[i] = uint8_t(hi << 4 | lo);
  }
  return id;
}

// Bumped in every child after fork(): a thread's generator re-seeds when it sees a new value,
// so a forked child does not continue its parent's sequence.
std::atomic<uint64_t> g_forkGeneration{0};

void RegisterForkHandler() {
  static std::once_flag once;
  std::call_once(once,
                 [] { pthread_atfork(nullptr, nullptr, [] { g_forkGeneration.fetch_add(1); }); });
}

uint64_t KernelSeed() {
  uint64_t seed = 0;
  if (getrandom(&seed, sizeof seed, 0) == ssize_t(sizeof seed)) return seed;
  // getrandom only fails before the kernel's pool is ready or under seccomp; a clock and thread
  // mix still keeps threads apart.
  seed = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
  return seed ^ std::hash<std::thread::id>{}(std::this_thread::get_id());
}

class RandomIds final : public IdGenerator {
 public:
  TraceId NewTraceId() override {
    TraceId id;
    do {
      fill(id.data(), id.size());
    } while (IsZero(id));
    return id;
  }
  SpanId NewSpanId() override {
    SpanId id;
    do {
      fill(id.data(), id.size());
    } while (IsZero(id));
    return id;
  }

 private:
  struct Engine {
    std::mt19937_64 rng;
    // Differs from the counter's starting value 0, which makes the first Fill on each thread seed
    // the engine.
    uint64_t generation = ~uint64_t{0};
  };

  static void fill(uint8_t* out, size_t n) {
    thread_local Engine engine;
    uint64_t generation = g_forkGeneration.load(std::memory_order_relaxed);
    if (engine.generation != generation) {
      RegisterForkHandler();
      std::seed_seq seq{KernelSeed(), KernelSeed()};
      engine.rng.seed(seq);
      engine.generation = generation;
    }
    for (size_t i = 0; i < n; i += 8) {
      uint64_t v = engine.rng();
      std::memcpy(out + i, &v, std::min<size_t>(8, n - i));
    }
  }
};

}  // namespace

std::string ToHex(const TraceId& id) { return Hex(id); }
std::string ToHex(const SpanId& id) { return Hex(id); }

std::optional<TraceId> ParseTraceId(std::string_view hex) { return ParseHex<16>(hex); }
std::optional<SpanId> ParseSpanId(std::string_view hex) { return ParseHex<8>(hex); }

IdGenerator& RandomIdGenerator() {
  static RandomIds* ids = new RandomIds();
  return *ids;
}

}  // namespace runkit::telemetry
