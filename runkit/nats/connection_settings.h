// The settings of a NATS connection (runkit/nats/connection.h connects with them), in a header
// of their own that brings in nothing of libnats.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace runkit::nats {

// How error texts name each setting: keystrel by its configuration key and variable (the
// defaults), keystrelctl by its options.
struct SettingNames {
  std::string_view URL = "nats.url (NATS_URL)";
  std::string_view CAFile = "nats.tls.ca_file (NATS_CA)";
  std::string_view CertFile = "nats.tls.cert_file (NATS_CERT)";
  std::string_view KeyFile = "nats.tls.key_file (NATS_KEY)";
  std::string_view ServerName = "nats.tls.server_name (NATS_TLS_SERVER_NAME)";
  std::string_view CredentialsFile = "nats.credentials_file (NATS_CREDS)";
  std::string_view NKeyFile = "nats.nkey_file (NATS_NKEY)";
  std::string_view Token = "nats.token (NATS_TOKEN)";
  std::string_view User = "nats.user (NATS_USER)";
  std::string_view Password = "nats.password (NATS_PASSWORD)";
  std::string_view JetStreamDomain = "nats.jetstream.domain (NATS_JS_DOMAIN)";
};

// libnats's wait between two reconnection attempts to the same server.
inline constexpr std::chrono::milliseconds kDefaultReconnectWait{2000};

// Everything but the URL is optional; an empty text or zero means "not set".
struct ConnectionSettings {
  // One or more servers separated by commas: nats://host:port, tls://host:port or host:port
  // (nats://), optionally with user information (user:password@ or token@).
  std::string URL;
  // The connection's name in the server's connection list.
  std::string Name;

  // TLS. Any of these, or a tls:// URL, turns TLS on; verification is always on.
  std::string CAFile;      // PEM CA certificates: the only ones trusted (else the system's)
  std::string CertFile;    // PEM client certificate (chain), with KeyFile
  std::string KeyFile;     // PEM private key of CertFile
  std::string ServerName;  // the name to verify in the server's certificate (else its host)

  // Credentials: at most one of these four (and none when the URL carries user information).
  std::string CredentialsFile;  // user JWT and NKey seed
  std::string NKeyFile;         // NKey user seed
  std::string Token;            // secret
  std::string User;             // with Password
  std::string Password;         // secret

  // Reconnection: MaxReconnects above 0 gives up after that many failed attempts in a row (the
  // connection is then closed for good); otherwise it reconnects for ever. ReconnectWait (0:
  // kDefaultReconnectWait) passes between attempts to one server, plus a random jitter of up to
  // ReconnectJitter (0: libnats's 100 milliseconds, 1 second with TLS).
  int64_t MaxReconnects = 0;
  std::chrono::milliseconds ReconnectWait{0};
  std::chrono::milliseconds ReconnectJitter{0};

  // The JetStream domain of the streams used (a hub's, seen from a leaf node); empty: the
  // server's own.
  std::string JetStreamDomain;

  SettingNames Names;

  // Whether TLS is used: a tls:// URL or any TLS setting.
  bool UsesTLS() const;
};

}  // namespace runkit::nats
