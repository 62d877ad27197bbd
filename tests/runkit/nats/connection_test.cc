// The settings of a NATS connection that are wrong before anything connects: each error names
// the setting to fix (and the file, where one is involved) and never shows a secret. What a
// server answers is tested against real servers in tests/e2e/secure_nats_test.cc.
#include "runkit/nats/connection.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace runkit::nats {
namespace {

constexpr char kPassword[] = "canary-password-31f0";
constexpr char kToken[] = "canary-token-9d2a";
// A user seed with one character changed, so that its checksum fails.
constexpr char kBadSeed[] = "SUALD26LRJ2W2QD5QOJAFOWVUNCBN7OZVM5S44GB2KKWRPGUEX247LACJA";

class ConnectionSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/keystrel-conn-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string File(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << content;
    return path;
  }

  std::string dir_;
};

TEST_F(ConnectionSettingsTest, WrongSettingsNameWhatToFix) {
  const std::string notPem = File("not.pem", "hello\n");
  const std::string pemCert =
      File("cert.pem", "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n");
  const std::string badSeed = File("bad.nk", std::string(kBadSeed) + "\n");
  const std::string noSeed = File("empty.nk", "# no key here\n");
  const std::string noJwt = File("k.creds", "nothing\n");
  const struct {
    const char* name;
    ConnectionSettings settings;
    std::string error;
  } cases[] = {
      {"no URL", {}, "nats.url (NATS_URL) is empty: it must name the NATS server"},
      {"another scheme",
       {.URL = std::string("http://keystrel:") + kPassword + "@nats:4222"},
       "nats.url (NATS_URL): \"http://nats:4222\" is not a NATS server URL: the scheme is "
       "http:// (write nats://host:port or tls://host:port, several separated by commas)"},
      {"port not a number",
       {.URL = "nats://nats:abc"},
       "nats.url (NATS_URL): \"nats://nats:abc\" is not a NATS server URL: invalid port \":abc\" "
       "after host (write nats://host:port or tls://host:port, several separated by commas)"},
      {"port out of range",
       {.URL = "nats://nats:70000"},
       "nats.url (NATS_URL): \"nats://nats:70000\" is not a NATS server URL: the port 70000 is "
       "not a number from 1 to 65535 (write nats://host:port or tls://host:port, several "
       "separated by commas)"},
      {"no host",
       {.URL = "nats://:4222"},
       "nats.url (NATS_URL): \"nats://:4222\" is not a NATS server URL: it names no host (write "
       "nats://host:port or tls://host:port, several separated by commas)"},
      {"an empty server in a list",
       {.URL = "nats://a:4222,,nats://b:4222"},
       "nats.url (NATS_URL): \"\" is not a NATS server URL: it is empty (write nats://host:port "
       "or tls://host:port, several separated by commas)"},
      {"certificate without key",
       {.URL = "tls://nats:4222", .CertFile = notPem},
       "nats.tls.cert_file (NATS_CERT) and nats.tls.key_file (NATS_KEY) go together: set both or "
       "neither"},
      {"password without user",
       {.URL = "nats://nats:4222", .Password = kPassword},
       "nats.user (NATS_USER) and nats.password (NATS_PASSWORD) go together: set both or neither"},
      {"two ways of authenticating",
       {.URL = "nats://nats:4222", .CredentialsFile = noJwt, .Token = kToken},
       "set one way of authenticating to NATS, not several: nats.credentials_file (NATS_CREDS), "
       "nats.token (NATS_TOKEN)"},
      {"user in the URL and in a setting",
       {.URL = std::string("nats://keystrel:") + kPassword + "@nats:4222",
        .User = "keystrel",
        .Password = kPassword},
       "set one way of authenticating to NATS, not several: nats.url (NATS_URL) (its user "
       "information), nats.user (NATS_USER)"},
      {"JetStream domain with a dot",
       {.URL = "nats://nats:4222", .JetStreamDomain = "hub.eu"},
       "nats.jetstream.domain (NATS_JS_DOMAIN): \"hub.eu\" is not a JetStream domain (one word "
       "without dots, wildcards or blanks)"},
      {"missing credentials file",
       {.URL = "nats://nats:4222", .CredentialsFile = dir_ + "/missing.creds"},
       "nats.credentials_file (NATS_CREDS) " + dir_ + "/missing.creds: open " + dir_ +
           "/missing.creds: no such file or directory"},
      {"credentials file that is a directory",
       {.URL = "nats://nats:4222", .CredentialsFile = dir_},
       "nats.credentials_file (NATS_CREDS) " + dir_ + ": read " + dir_ + ": is a directory"},
      {"credentials file without a JWT",
       {.URL = "nats://nats:4222", .CredentialsFile = noJwt},
       "nats.credentials_file (NATS_CREDS) " + noJwt +
           ": no user JWT (a -----BEGIN NATS USER JWT----- block) in the file"},
      {"malformed seed",
       {.URL = "nats://nats:4222", .NKeyFile = badSeed},
       "nats.nkey_file (NATS_NKEY) " + badSeed +
           ": not an NKey seed: its checksum does not match (a character is wrong)"},
      {"seed file without a seed",
       {.URL = "nats://nats:4222", .NKeyFile = noSeed},
       "nats.nkey_file (NATS_NKEY) " + noSeed +
           ": no NKey user seed (a line starting with SU) in the file"},
      {"missing CA file",
       {.URL = "tls://nats:4222", .CAFile = dir_ + "/ca.pem"},
       "nats.tls.ca_file (NATS_CA) " + dir_ + "/ca.pem: open " + dir_ +
           "/ca.pem: no such file or directory"},
      {"CA file without a certificate",
       {.URL = "nats://nats:4222", .CAFile = notPem},
       "nats.tls.ca_file (NATS_CA) " + notPem + ": the file holds no PEM certificate"},
      {"certificate file without a certificate",
       {.URL = "tls://nats:4222", .CertFile = notPem, .KeyFile = notPem},
       "nats.tls.cert_file (NATS_CERT) " + notPem + ": the file holds no PEM certificate"},
      {"key file without a key",
       {.URL = "tls://nats:4222", .CertFile = pemCert, .KeyFile = notPem},
       "nats.tls.key_file (NATS_KEY) " + notPem + ": the file holds no PEM private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Connect(c.settings);
    ASSERT_FALSE(conn) << "connected";
    EXPECT_EQ(conn.error().message(), c.error);
    for (const char* secret : {kPassword, kToken, kBadSeed}) {
      EXPECT_EQ(conn.error().message().find(secret), std::string::npos) << secret;
    }
  }
}

TEST(ConnectionSettings, TLSIsOnWithATLSURLOrAnyTLSSetting) {
  EXPECT_FALSE(ConnectionSettings{.URL = "nats://a:4222,b:4222"}.UsesTLS());
  EXPECT_TRUE(ConnectionSettings{.URL = "nats://a:4222, tls://b:4222"}.UsesTLS());
  EXPECT_TRUE((ConnectionSettings{.URL = "nats://a:4222", .CAFile = "ca.pem"}.UsesTLS()));
  EXPECT_TRUE((ConnectionSettings{.URL = "nats://a:4222", .ServerName = "nats"}.UsesTLS()));
}

TEST(ConnectionSettings, UserInformationNeverShows) {
  EXPECT_EQ(WithoutUserInfo("nats://keystrel:secret@nats:4222"), "nats://nats:4222");
  EXPECT_EQ(WithoutUserInfo("tls://token@nats:4222/"), "tls://nats:4222/");
  EXPECT_EQ(WithoutUserInfo("nats:4222"), "nats:4222");
  EXPECT_EQ(JetStreamAPIPrefix(""), "$JS.API");
  EXPECT_EQ(JetStreamAPIPrefix("hub"), "$JS.hub.API");
}

}  // namespace
}  // namespace runkit::nats
