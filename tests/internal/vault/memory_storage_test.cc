/*
 * Checks the in-memory secret store through its Set, Get, List and Delete calls, with time
 * supplied by a fake clock. The fixture's Get and Delete helpers turn results and errors into
 * text, so a test can compare either with one string. Each fixture test starts with a new store, a
 * clock at the same instant and a background context. Time stays still unless a test advances the
 * clock, which makes creation and update times exact. The last tests leave that setup in part: one
 * dates a record by the host clock, the other runs writers and readers on several threads.
 */
#include "internal/vault/memory_storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "runkit/base/clock.h"

namespace keystrel::vault {
namespace {

using std::chrono::seconds;

class MemoryStorageTest : public ::testing::Test {
 protected:
  // The value of `key`, or the error text.
  std::string Get(const std::string& key) {
    auto s = store_->Get(ctx_, key);
    return s ? s->Value : "ERROR: " + s.error().message();
  }
  // "OK" or the error text.
  std::string Delete(const std::string& key) {
    auto st = store_->Delete(ctx_, key);
    return st ? "OK" : "ERROR: " + st.error().message();
  }
  void Set(const std::string& key, const std::string& value,
           std::optional<Metadata> metadata = std::nullopt) {
    // A failed ASSERT in a void helper returns from the helper only, so the calling test is marked
    // failed but goes on.
    ASSERT_TRUE(store_->Set(ctx_, key, value, metadata).has_value());
  }
  // The keys that List(prefix) gives, sorted.
  std::vector<std::string> ListKeys(const std::string& prefix) {
    auto list = store_->List(ctx_, prefix);
    EXPECT_TRUE(list.has_value());
    std::vector<std::string> keys;
    if (list) {
      for (const auto& s : *list) keys.push_back(s.Key);
    }
    // Sorting here keeps the key comparisons independent of the order List gives; that order has
    // its own check in ListGivesFullRecordsInKeyOrder.
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  // Must be declared before store_, whose initializer takes this clock. Members are built in
  // declaration order and destroyed in reverse, so the clock also outlives the store.
  runkit::FakeClock clock_{runkit::Time::FromUnix(1'700'000'000, 250)};
  std::unique_ptr<MemoryStorage> store_ = NewMemoryStorage(clock_);
  runkit::Context ctx_ = runkit::Context::Background();
};

TEST_F(MemoryStorageTest, NewStoreIsEmpty) {
  EXPECT_EQ(ListKeys(""), std::vector<std::string>{});
  EXPECT_EQ(Get("a"), "ERROR: secret not found: a");
}

TEST_F(MemoryStorageTest, SetThenGetGivesTheRecordDatedByTheClock) {
  Set("db/main", "s3cret", Metadata{{"owner", "team-a"}});
  auto s = store_->Get(ctx_, "db/main");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Key, "db/main");
  EXPECT_EQ(s->Value, "s3cret");
  EXPECT_EQ(s->Metadata, (Metadata{{"owner", "team-a"}}));
  EXPECT_EQ(s->CreatedAt, runkit::Time::FromUnix(1'700'000'000, 250));
  EXPECT_EQ(s->UpdatedAt, s->CreatedAt);
}

// A second Set of an existing key replaces value and metadata and moves UpdatedAt, here by 90
// seconds, while CreatedAt stays at the first Set.
TEST_F(MemoryStorageTest, SecondSetKeepsCreationTimeAndReplacesTheRest) {
  Set("k", "v1", Metadata{{"a", "1"}});
  clock_.Advance(seconds(90));
  Set("k", "v2", Metadata{{"b", "2"}});
  auto s = store_->Get(ctx_, "k");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Value, "v2");
  EXPECT_EQ(s->Metadata, (Metadata{{"b", "2"}}));
  EXPECT_EQ(s->CreatedAt, runkit::Time::FromUnix(1'700'000'000, 250));
  EXPECT_EQ(s->UpdatedAt, runkit::Time::FromUnix(1'700'000'090, 250));

  // Replacing with absent metadata drops the old entries rather than merging.
  Set("k", "v3");
  EXPECT_EQ(store_->Get(ctx_, "k")->Metadata, std::nullopt);
}

// An absent map and an empty one are different states, and both must survive storage, through Get
// as well as through List.
TEST_F(MemoryStorageTest, AbsentMetadataStaysAbsentAndEmptyStaysEmpty) {
  Set("none", "v");
  EXPECT_EQ(store_->Get(ctx_, "none")->Metadata, std::nullopt);
  Set("empty", "v", Metadata{});
  EXPECT_EQ(store_->Get(ctx_, "empty")->Metadata, Metadata{});
  auto listed = store_->List(ctx_, "");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].Metadata, Metadata{});    // "empty"
  EXPECT_EQ((*listed)[1].Metadata, std::nullopt);  // "none"
}

TEST_F(MemoryStorageTest, DeleteOfUnknownKeyFailsAndChangesNothing) {
  Set("kept", "v");
  EXPECT_EQ(Delete("never-set"), "ERROR: secret not found: never-set");
  EXPECT_EQ(ListKeys(""), std::vector<std::string>{"kept"});
  EXPECT_EQ(Get("kept"), "v");
}

// "ab" begins with "a", so this also shows that Delete matches whole keys and not prefixes.
TEST_F(MemoryStorageTest, DeleteRemovesOnlyThatKeyAndASecondDeleteFails) {
  Set("a", "1");
  Set("ab", "2");
  EXPECT_EQ(Delete("a"), "OK");
  EXPECT_EQ(Get("a"), "ERROR: secret not found: a");
  EXPECT_EQ(Delete("a"), "ERROR: secret not found: a");
  EXPECT_EQ(Get("ab"), "2");
}

// Deleting forgets the creation time. The clock moves 10 s before the Delete and 10 s after it, so
// the new record is dated 1'700'000'020 rather than 1'700'000'000.
TEST_F(MemoryStorageTest, SetAfterDeleteCreatesAFreshRecord) {
  Set("k", "old");
  clock_.Advance(seconds(10));
  ASSERT_EQ(Delete("k"), "OK");
  clock_.Advance(seconds(10));
  Set("k", "new");
  auto s = store_->Get(ctx_, "k");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->CreatedAt, runkit::Time::FromUnix(1'700'000'020, 250));
  EXPECT_EQ(s->UpdatedAt, s->CreatedAt);
}

TEST_F(MemoryStorageTest, KeysAreOpaqueBytes) {
  // Near-duplicates that trimming, case folding or slash clean-up would merge. The explicit length
  // 3 keeps the zero byte and the "b" after it; built from the plain literal the key would be just
  // "a".
  const std::vector<std::string> keys = {"",     " k ",  "K",           "k",
                                         "k/",   "/k",   "k//x",        std::string("a\0b", 3),
                                         "\xff", "ключ", "team/db/main"};
  for (size_t i = 0; i < keys.size(); ++i) Set(keys[i], "v" + std::to_string(i));
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    EXPECT_EQ(Get(keys[i]), "v" + std::to_string(i));
  }
  // Only " k " with a trailing space was set. The message joins its own space to the key's leading
  // one, hence the two spaces.
  EXPECT_EQ(Get(" k"), "ERROR: secret not found:  k");
  EXPECT_EQ(Get("a"), "ERROR: secret not found: a");
  EXPECT_EQ(ListKeys("").size(), keys.size());
}

TEST_F(MemoryStorageTest, ListTakesAPlainBytePrefix) {
  for (const char* k :
       {"a", "ab", "a/b", "b", "", "team", "team/a", "teams/b", "te", "\xff\x01", "\xff\xff"}) {
    Set(k, "v");
  }
  struct Case {
    std::string prefix;
    std::vector<std::string> keys;
  };
  // A prefix needs no slash at its end: "team" also finds "teams/b", while "team/" finds only
  // "team/a". The "\xff" rows matter for a range scan, since a last byte of 0xff cannot be raised
  // by one to get the end of the range.
  const std::vector<Case> cases = {
      {"", {"", "a", "a/b", "ab", "b", "te", "team", "team/a", "teams/b", "\xff\x01", "\xff\xff"}},
      {"a", {"a", "a/b", "ab"}},
      {"a/", {"a/b"}},
      {"team", {"team", "team/a", "teams/b"}},
      {"team/", {"team/a"}},
      {"te", {"te", "team", "team/a", "teams/b"}},
      {"zzz", {}},
      {"ab/", {}},
      {"\xff", {"\xff\x01", "\xff\xff"}},  // bytes above 0x7f order after ASCII
      {"\xff\xff", {"\xff\xff"}},
      {"\xff\xff\xff", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("prefix=" + c.prefix);
    EXPECT_EQ(ListKeys(c.prefix), c.keys);
  }
}

// "p/b" is set first and "p/a" five seconds later, so the result shows key order and not insertion
// order, with each record keeping its own times.
TEST_F(MemoryStorageTest, ListGivesFullRecordsInKeyOrder) {
  Set("p/b", "2", Metadata{{"m", "x"}});
  clock_.Advance(seconds(5));
  Set("p/a", "1");
  auto list = store_->List(ctx_, "p/");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Key, "p/a");
  EXPECT_EQ((*list)[0].Value, "1");
  EXPECT_EQ((*list)[0].CreatedAt, runkit::Time::FromUnix(1'700'000'005, 250));
  EXPECT_EQ((*list)[1].Key, "p/b");
  EXPECT_EQ((*list)[1].Metadata, (Metadata{{"m", "x"}}));
  EXPECT_EQ((*list)[1].UpdatedAt, runkit::Time::FromUnix(1'700'000'000, 250));
}

TEST_F(MemoryStorageTest, RecordsHandedOutAreCopies) {
  Metadata meta{{"a", "1"}};
  Set("k", "v", meta);
  meta["b"] = "2";  // the caller's map is not the stored one

  auto got = store_->Get(ctx_, "k");
  ASSERT_TRUE(got.has_value());
  got->Value = "changed";
  (*got->Metadata)["c"] = "3";
  auto listed = store_->List(ctx_, "");
  ASSERT_TRUE(listed.has_value());
  (*listed)[0].Value = "changed too";

  auto again = store_->Get(ctx_, "k");
  EXPECT_EQ(again->Value, "v");
  EXPECT_EQ(again->Metadata, (Metadata{{"a", "1"}}));
}

// Each operation still succeeds with a context cancelled beforehand.
TEST_F(MemoryStorageTest, EndedContextIsIgnored) {
  auto [ctx, cancel] = runkit::WithCancel(runkit::Context::Background());
  cancel();
  EXPECT_TRUE(store_->Set(ctx, "k", "v", std::nullopt).has_value());
  EXPECT_TRUE(store_->Get(ctx, "k").has_value());
  EXPECT_EQ(store_->List(ctx, "").value().size(), 1u);
  EXPECT_TRUE(store_->Delete(ctx, "k").has_value());
}

TEST(MemoryStorageDefaultClockTest, DatesRecordsWithTheHostClock) {
  auto store = NewMemoryStorage();
  // The two readings bracket the Set, so the test needs no exact host time, only before <=
  // CreatedAt <= after.
  const auto before = runkit::SystemClock().Now();
  ASSERT_TRUE(store->Set(runkit::Context::Background(), "k", "v", std::nullopt).has_value());
  const auto after = runkit::SystemClock().Now();
  auto s = store->Get(runkit::Context::Background(), "k");
  ASSERT_TRUE(s.has_value());
  EXPECT_GE(s->CreatedAt, before);
  EXPECT_LE(s->CreatedAt, after);
}

// Writers and readers at once: every record read is whole (value and metadata from the same
// Set), and the store ends with exactly what the writers left.
TEST_F(MemoryStorageTest, ConcurrentUseSeesWholeRecords) {
  constexpr int kWriters = 4;
  constexpr int kRounds = 2000;
  // Atomic because both reader threads may write it while the other runs.
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        // Each writer has its own "w<n>/" keys, so the final state of a slot depends on one
        // thread's order alone. With 50 slots, each is written 40 times in 2000 rounds.
        const std::string key = "w" + std::to_string(w) + "/" + std::to_string(i % 50);
        const std::string v = std::to_string(i);
        ASSERT_TRUE(store_->Set(ctx_, key, v, Metadata{{"v", v}}).has_value());
        if (i % 7 == 0) (void)store_->Delete(ctx_, key);
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds / 4; ++i) {
        auto list = store_->List(ctx_, "w");
        for (const auto& s : *list) {
          if (s.Metadata->at("v") != s.Value) torn = true;
        }
        // The key may be unset or just deleted at this moment, so a failed Get is skipped and not
        // counted as torn.
        if (auto s = store_->Get(ctx_, "w0/1"); s && s->Metadata->at("v") != s->Value) torn = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn);
  // Writer w's last round for slot j is the largest i < kRounds with i % 50 == j; it survives
  // unless that i is a multiple of 7.
  size_t expected = 0;
  for (int j = 0; j < 50; ++j) {
    // The last rounds run from 1950 to 1999. Slot 0 ends with 1950, which 7 does not divide, so it
    // stays; slot 3 ends with 1953 = 7 * 279 and is deleted. Seven slots go this way, leaving 43
    // per writer and 172 in all.
    int last = kRounds - 50 + j;
    if (last % 7 != 0) ++expected;
  }
  EXPECT_EQ(ListKeys("w").size(), expected * kWriters);
}

}  // namespace
}  // namespace keystrel::vault
