// Connecting to NATS the way keystrel and keystrelctl do: the server URLs, TLS, the
// credentials, reconnection and the connection's name, from one plain settings record, with
// failures explained in terms of the settings that fix them.
//
//   runkit::nats::ConnectionSettings s;
//   s.URL = "tls://nats.example.svc:4222";
//   s.CAFile = "/etc/keystrel/nats/ca.crt";
//   s.CredentialsFile = "/etc/keystrel/nats/keystrel.creds";
//   auto conn = runkit::nats::Connect(s);   // natsConnection*, or the error to show
//
// Files (the CA, the client certificate and key, the credentials and NKey seed files) are
// checked before anything connects; libnats reads the credentials and seed files again at every
// connection, so a rotated file takes effect at the next reconnect. No error text or log line
// made here holds a password, token, seed or JWT, nor the user information of a URL.
#pragma once

#include <nats/nats.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "runkit/base/error.h"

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

// The connection's event callbacks, each optional, run on libnats's threads with `closure`.
struct ConnectionHandlers {
  natsConnectionHandler disconnected = nullptr;
  natsConnectionHandler reconnected = nullptr;
  natsConnectionHandler closed = nullptr;
  void* closure = nullptr;
};

// Checks `settings`, connects and returns the connection (the caller closes and destroys it).
// The server's asynchronous errors (a permission it refused, a slow consumer) are logged as
// "NATS error: <text>", a refused permission with a hint to the permission set.
//
// Errors name the setting to fix, and the file where one is involved, for example:
//   nats.url (NATS_URL): "http://nats:4222" is not a NATS server URL: ...
//   nats.credentials_file (NATS_CREDS) /etc/nats/k.creds: open /etc/nats/k.creds: no such file ...
//   nats.nkey_file (NATS_NKEY) /etc/nats/k.nk: not an NKey seed: its checksum does not match ...
//   the NATS server at nats://nats:4222 requires TLS, ...: use tls://...
//   TLS: the server's certificate is not trusted (...): set nats.tls.ca_file (NATS_CA) ...
//   Authorization Violation: the NATS server refused the user and password of nats.user ...
// and libnats's own text for anything else ("No server available for connection").
Result<natsConnection*> Connect(const ConnectionSettings& settings,
                                const ConnectionHandlers& handlers = {});

// A JetStream context on `conn` for `domain` (empty: the server's own), or libnats's error.
Result<jsCtx*> NewJetStream(natsConnection* conn, const std::string& domain);

// The prefix of the JetStream API subjects of `domain`: "$JS.API", or "$JS.<domain>.API".
std::string JetStreamAPIPrefix(std::string_view domain);

// `url` without user information ("nats://user:secret@host:4222" gives "nats://host:4222"), for
// log lines and error texts.
std::string WithoutUserInfo(std::string_view url);

}  // namespace runkit::nats
