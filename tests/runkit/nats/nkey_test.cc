// NKey seeds and credentials files as keystrel checks them before it connects. The keys were
// made with the NATS NKey library for JavaScript (@nats-io/nkeys); they protect nothing.
#include "runkit/nats/nkey.h"

#include <gtest/gtest.h>

#include <string>

namespace runkit::nats {
namespace {

constexpr char kUserSeed[] = "SUALD26LRJ2W2QD5QOJAFOWVUNCBN7OZVM5S44GB2KKWRPGUEX247LACJI";
constexpr char kUserKey[] = "UCDNXZTUSREL3DFTXKXW4WVZMI3ZWZ5XABN2VQQSIK5UGV2JEPJMDN6Q";
constexpr char kAccountSeed[] = "SAAHY2JCMENCTQTS4CRQ54KU7FEDB5NGM6BYA7DWYXUZKE2P5IJIRQCOXA";
constexpr char kJwt[] = "eyJ0eXAiOiJKV1QiLCJhbGciOiJlZDI1NTE5LW5rZXkifQ.eyJzdWIiOiJVIn0.c2ln";

std::string Creds(const std::string& jwt, const std::string& seed) {
  return "-----BEGIN NATS USER JWT-----\n" + jwt +
         "\n------END NATS USER JWT------\n\n"
         "************************* IMPORTANT *************************\n"
         "NKEY Seed printed below can be used to sign and prove identity.\n\n"
         "-----BEGIN USER NKEY SEED-----\n" +
         seed + "\n------END USER NKEY SEED------\n";
}

TEST(NKey, UserPublicKeyOfAUserSeed) {
  auto key = UserPublicKey(kUserSeed);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, kUserKey);
}

TEST(NKey, MalformedSeedsSayWhatIsWrongWithoutShowingThem) {
  std::string flipped = kUserSeed;
  flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
  std::string lower = kUserSeed;
  lower[10] = 'q';
  const struct {
    std::string seed;
    std::string error;
  } cases[] = {
      {flipped, "not an NKey seed: its checksum does not match (a character is wrong)"},
      {lower, "not an NKey seed: it holds a character outside A-Z and 2-7"},
      {std::string(kUserSeed).substr(0, 50),
       "not an NKey seed: 50 characters, where a seed has 58"},
      {"", "not an NKey seed: 0 characters, where a seed has 58"},
      {kUserKey, "not an NKey seed: 56 characters, where a seed has 58"},
      {kAccountSeed, "the NKey seed is an account's, not a user's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    auto key = UserPublicKey(c.seed);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message(), c.error);
    if (c.seed.size() > 8) {
      EXPECT_EQ(key.error().message().find(c.seed), std::string::npos);
    }
  }
}

TEST(NKey, SeedOfFileTakesTheFirstUserSeedLine) {
  auto seed = SeedOfFile(std::string("# keystrel's key\n  ") + kUserSeed + "\r\n");
  ASSERT_TRUE(seed) << seed.error().message();
  EXPECT_EQ(*seed, kUserSeed);
  auto none = SeedOfFile("nothing here\n");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no NKey user seed (a line starting with SU) in the file");
}

TEST(NKey, CredentialsFilesNeedAJwtAndAUserSeed) {
  auto user = CredentialsUser(Creds(kJwt, kUserSeed));
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(*user, kUserKey);

  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "no user JWT (a -----BEGIN NATS USER JWT----- block) in the file"},
      {std::string(kUserSeed) + "\n",
       "no user JWT (a -----BEGIN NATS USER JWT----- block) in the file"},
      {Creds("not a jwt", kUserSeed), "the user JWT is malformed"},
      {Creds("a.b", kUserSeed), "the user JWT is malformed"},
      {"-----BEGIN NATS USER JWT-----\n" + std::string(kJwt) + "\n------END NATS USER JWT------\n",
       "no NKey seed (a -----BEGIN USER NKEY SEED----- block) in the file"},
      {Creds(kJwt, kAccountSeed), "the NKey seed is an account's, not a user's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = CredentialsUser(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
}

}  // namespace
}  // namespace runkit::nats
