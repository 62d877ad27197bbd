// MemoryStorage under load: Set (replacing), Get and List of a 100-key prefix on a store of a
// million secrets, and List of that prefix at store sizes 10k, 100k and 1M to show that a
// listing costs what it returns, not what the store holds.
//
// Keys are laid out as folders of 100: "g<folder>/s<index>", so "g<folder>/" is a prefix that
// takes exactly 100 secrets whatever the store size.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "internal/vault/memory_storage.h"

namespace {

using keystrel::vault::MemoryStorage;
using keystrel::vault::Metadata;

constexpr int kFolderSize = 100;
constexpr int kMillion = 1'000'000;

std::string keyOf(int i) {
  return fmt::format("g{:05d}/s{:02d}", i / kFolderSize, i % kFolderSize);
}

std::string folderPrefix(int folder) { return fmt::format("g{:05d}/", folder); }

// One store per size, filled once and shared by the benchmarks of that size.
MemoryStorage& storeOf(int size) {
  static std::map<int, std::unique_ptr<MemoryStorage>> stores;
  auto& slot = stores[size];
  if (!slot) {
    slot = keystrel::vault::NewMemoryStorage();
    const auto ctx = runkit::Context::Background();
    const Metadata meta{{"owner", "team-a"}, {"rotation", "monthly"}};
    const std::string value(32, 'v');
    for (int i = 0; i < size; ++i) (void)slot->Set(ctx, keyOf(i), value, meta);
  }
  return *slot;
}

// Keys of the store in a fixed random order, so lookups do not walk the tree in key order.
std::vector<std::string> shuffledKeys(int size, int count) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> pick(0, size - 1);
  std::vector<std::string> keys;
  keys.reserve(size_t(count));
  for (int i = 0; i < count; ++i) keys.push_back(keyOf(pick(rng)));
  return keys;
}

void BM_Get(benchmark::State& state) {
  const int size = int(state.range(0));
  auto& store = storeOf(size);
  const auto keys = shuffledKeys(size, 1 << 16);
  const auto ctx = runkit::Context::Background();
  size_t i = 0;
  for (auto _ : state) {
    auto s = store.Get(ctx, keys[i++ & (keys.size() - 1)]);
    if (!s) state.SkipWithError("missing key");
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Set(benchmark::State& state) {
  const int size = int(state.range(0));
  auto& store = storeOf(size);
  const auto keys = shuffledKeys(size, 1 << 16);
  const auto ctx = runkit::Context::Background();
  const std::optional<Metadata> meta = Metadata{{"owner", "team-b"}};
  const std::string value(32, 'w');
  size_t i = 0;
  for (auto _ : state) {
    auto st = store.Set(ctx, keys[i++ & (keys.size() - 1)], value, meta);
    benchmark::DoNotOptimize(st);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ListPrefix100(benchmark::State& state) {
  const int size = int(state.range(0));
  auto& store = storeOf(size);
  const auto ctx = runkit::Context::Background();
  const int folders = size / kFolderSize;
  std::vector<std::string> prefixes;
  for (int f = 0; f < 64; ++f) prefixes.push_back(folderPrefix((f * 7919) % folders));
  size_t i = 0;
  for (auto _ : state) {
    auto list = store.List(ctx, prefixes[i++ & 63]);
    if (!list || list->size() != size_t(kFolderSize)) state.SkipWithError("wrong listing");
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * kFolderSize);
  state.counters["store_size"] = size;
}

// Listings first, Set last: Set's churn scatters the allocator's free lists, and a store filled
// after it would measure that scatter rather than the store.
BENCHMARK(BM_ListPrefix100)->Arg(10'000)->Arg(100'000)->Arg(kMillion);
BENCHMARK(BM_Get)->Arg(kMillion);
BENCHMARK(BM_Set)->Arg(kMillion);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (int size : {10'000, 100'000, kMillion}) storeOf(size);  // filled before anything churns
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
