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

#include <string>
#include <string_view>

#include "runkit/base/error.h"
#include "runkit/nats/connection_settings.h"

namespace runkit::nats {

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
