#include "runkit/nats/connection.h"

#include <fmt/ranges.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "runkit/base/file.h"
#include "runkit/base/log.h"
#include "runkit/base/url.h"
#include "runkit/nats/nats_error.h"
#include "runkit/nats/nkey.h"

namespace runkit::nats {
namespace {

struct OptionsDeleter {
  void operator()(natsOptions* o) const { natsOptions_Destroy(o); }
};
using OptionsPtr = std::unique_ptr<natsOptions, OptionsDeleter>;

// A setting's name with its file, as error texts give them: "nats.tls.ca_file (NATS_CA)
// /etc/ca.pem".
std::string Named(std::string_view name, const std::string& file) {
  return fmt::format("{} {}", name, file);
}

// The servers of a URL setting, blanks around each trimmed.
std::vector<std::string> Servers(const std::string& url) {
  std::vector<std::string> servers;
  for (size_t from = 0; from <= url.size();) {
    size_t comma = std::min(url.find(',', from), url.size());
    std::string one = url.substr(from, comma - from);
    one.erase(0, one.find_first_not_of(' '));
    one.erase(one.find_last_not_of(' ') + 1);
    servers.push_back(std::move(one));
    from = comma + 1;
  }
  return servers;
}

// One server of the URL setting: [nats:// | tls://][userinfo@]host[:port], as libnats reads it
// (no scheme: nats://).
Status CheckServer(std::string_view name, const std::string& server) {
  const std::string shown = WithoutUserInfo(server);
  auto bad = [&](std::string_view why) {
    return Fail(
        Errorf("{}: \"{}\" is not a NATS server URL: {} (write nats://host:port or "
               "tls://host:port, several separated by commas)",
               name, shown, why));
  };
  if (server.empty()) return bad("it is empty");
  const bool hasScheme = server.find("://") != std::string::npos;
  auto url = ParseURL(hasScheme ? server : "nats://" + server);
  if (!url) return bad(url.error().message());
  if (url->scheme != "nats" && url->scheme != "tls") {
    return bad(fmt::format("the scheme is {}://", url->scheme));
  }
  if (url->Hostname().empty()) return bad("it names no host");
  std::string_view port = url->Port();
  if (!port.empty() && !PortNumber(port)) {
    return bad(fmt::format("the port {} is not a number from 1 to 65535", port));
  }
  if (!url->rawPath.empty() && url->rawPath != "/") return bad("a NATS URL has no path");
  return Ok();
}

bool AnyUserInfo(const std::vector<std::string>& servers) {
  return std::any_of(servers.begin(), servers.end(),
                     [](const std::string& s) { return WithoutUserInfo(s) != s; });
}

bool AnyTLSScheme(const std::vector<std::string>& servers) {
  return std::any_of(servers.begin(), servers.end(),
                     [](const std::string& s) { return s.starts_with("tls://"); });
}

// A token of a subject: no dots, wildcards or blanks.
bool IsToken(std::string_view s) {
  return !s.empty() && std::none_of(s.begin(), s.end(), [](char c) {
    return c == '.' || c == '*' || c == '>' || static_cast<unsigned char>(c) <= ' ';
  });
}

// The settings that do not depend on files: URL, pairs, one way of authenticating.
Status CheckPlainSettings(const ConnectionSettings& s, const std::vector<std::string>& servers) {
  const SettingNames& n = s.Names;
  if (s.URL.empty()) return Fail(Errorf("{} is empty: it must name the NATS server", n.URL));
  for (const auto& server : servers) {
    if (auto st = CheckServer(n.URL, server); !st) return st;
  }
  if (s.CertFile.empty() != s.KeyFile.empty()) {
    return Fail(Errorf("{} and {} go together: set both or neither", n.CertFile, n.KeyFile));
  }
  if (s.User.empty() != s.Password.empty()) {
    return Fail(Errorf("{} and {} go together: set both or neither", n.User, n.Password));
  }
  std::vector<std::string> ways;
  if (AnyUserInfo(servers)) ways.push_back(fmt::format("{} (its user information)", n.URL));
  if (!s.CredentialsFile.empty()) ways.emplace_back(n.CredentialsFile);
  if (!s.NKeyFile.empty()) ways.emplace_back(n.NKeyFile);
  if (!s.Token.empty()) ways.emplace_back(n.Token);
  if (!s.User.empty()) ways.emplace_back(n.User);
  if (ways.size() > 1) {
    return Fail(
        Errorf("set one way of authenticating to NATS, not several: {}", fmt::join(ways, ", ")));
  }
  if (!s.JetStreamDomain.empty() && !IsToken(s.JetStreamDomain)) {
    return Fail(
        Errorf("{}: \"{}\" is not a JetStream domain (one word without dots, wildcards "
               "or blanks)",
               n.JetStreamDomain, s.JetStreamDomain));
  }
  return Ok();
}

// The content of `file`, named by setting `name` in the error.
Result<std::string> ReadNamed(std::string_view name, const std::string& file) {
  auto text = ReadFile(file);
  if (!text) return Fail(Wrap(Named(name, file), text.error()));
  return text;
}

// A file that must hold a PEM block whose label contains `label`.
Status CheckPEM(std::string_view name, const std::string& file, std::string_view label,
                std::string_view what) {
  auto text = ReadNamed(name, file);
  if (!text) return Fail(text.error());
  bool found =
      text->find("-----BEGIN ") != std::string::npos && text->find(label) != std::string::npos;
  Wipe(*text);  // a key file's content
  if (!found) return Fail(Errorf("{}: the file holds no PEM {}", Named(name, file), what));
  return Ok();
}

// The public key of the user in a credentials or NKey seed file.
Result<std::string> UserOfFile(std::string_view name, const std::string& file, bool credentials) {
  auto text = ReadNamed(name, file);
  if (!text) return Fail(text.error());
  Result<std::string> user;
  if (credentials) {
    user = CredentialsUser(*text);
  } else if (auto seed = SeedOfFile(*text); seed) {
    user = UserPublicKey(*seed);
    Wipe(*seed);
  } else {
    user = Fail(seed.error());
  }
  Wipe(*text);
  if (!user) return Fail(Wrap(Named(name, file), user.error()));
  return user;
}

// libnats makes its TLS context with OpenSSL's default trust store (the system's CA
// certificates) and can only add certificates to it, while a configured CA file must be the
// only one trusted. OpenSSL announces every new context to the ex-data callbacks registered for
// contexts; the one made on this thread while a ContextCapture lives is the connection's, and
// its store is replaced by an empty one before the CA file is loaded into it.
thread_local SSL_CTX** g_captured = nullptr;

void OnNewContext(void* parent, void*, CRYPTO_EX_DATA*, int, long, void*) {
  if (g_captured != nullptr && *g_captured == nullptr) *g_captured = static_cast<SSL_CTX*>(parent);
}

class ContextCapture {
 public:
  ContextCapture() {
    static std::once_flag once;
    std::call_once(
        once, [] { (void)SSL_CTX_get_ex_new_index(0, nullptr, OnNewContext, nullptr, nullptr); });
    g_captured = &ctx_;
  }
  ~ContextCapture() { g_captured = nullptr; }
  ContextCapture(const ContextCapture&) = delete;
  ContextCapture& operator=(const ContextCapture&) = delete;
  SSL_CTX* Context() const { return ctx_; }

 private:
  SSL_CTX* ctx_ = nullptr;
};

Status NatsFailure(std::string_view context, natsStatus s) {
  return Fail(Errorf("{}: {}", context, NatsErrorText(s)));
}

Status SetUpTLS(natsOptions* opts, const ConnectionSettings& s) {
  const SettingNames& n = s.Names;
  NatsErrorScope scope;
  {
    ContextCapture capture;
    if (natsStatus st = natsOptions_SetSecure(opts, true); st != NATS_OK) {
      return NatsFailure("TLS", st);
    }
    if (!s.CAFile.empty()) {
      if (capture.Context() == nullptr) {
        return Fail(Errorf("{}: cannot limit the trusted certificates to the file",
                           Named(n.CAFile, s.CAFile)));
      }
      X509_STORE* only = X509_STORE_new();
      if (only == nullptr) return Fail("TLS: cannot make a certificate store");
      SSL_CTX_set_cert_store(capture.Context(), only);
    }
  }
  if (!s.CAFile.empty()) {
    if (auto st = CheckPEM(n.CAFile, s.CAFile, "CERTIFICATE", "certificate"); !st) return st;
    if (natsStatus st = natsOptions_LoadCATrustedCertificates(opts, s.CAFile.c_str());
        st != NATS_OK) {
      return NatsFailure(Named(n.CAFile, s.CAFile), st);
    }
  }
  if (!s.CertFile.empty()) {
    if (auto st = CheckPEM(n.CertFile, s.CertFile, "CERTIFICATE", "certificate"); !st) return st;
    if (auto st = CheckPEM(n.KeyFile, s.KeyFile, "PRIVATE KEY", "private key"); !st) return st;
    natsStatus st = natsOptions_LoadCertificatesChain(opts, s.CertFile.c_str(), s.KeyFile.c_str());
    if (st != NATS_OK) {
      return NatsFailure(
          fmt::format("{} and {}", Named(n.CertFile, s.CertFile), Named(n.KeyFile, s.KeyFile)), st);
    }
  }
  if (!s.ServerName.empty()) {
    if (natsStatus st = natsOptions_SetExpectedHostname(opts, s.ServerName.c_str());
        st != NATS_OK) {
      return NatsFailure(n.ServerName, st);
    }
  }
  return Ok();
}

Status SetUpCredentials(natsOptions* opts, const ConnectionSettings& s) {
  const SettingNames& n = s.Names;
  natsStatus st = NATS_OK;
  if (!s.CredentialsFile.empty()) {
    auto user = UserOfFile(n.CredentialsFile, s.CredentialsFile, true);
    if (!user) return Fail(user.error());
    st = natsOptions_SetUserCredentialsFromFiles(opts, s.CredentialsFile.c_str(), nullptr);
  } else if (!s.NKeyFile.empty()) {
    auto user = UserOfFile(n.NKeyFile, s.NKeyFile, false);
    if (!user) return Fail(user.error());
    st = natsOptions_SetNKeyFromSeed(opts, user->c_str(), s.NKeyFile.c_str());
  } else if (!s.Token.empty()) {
    st = natsOptions_SetToken(opts, s.Token.c_str());
  } else if (!s.User.empty()) {
    st = natsOptions_SetUserInfo(opts, s.User.c_str(), s.Password.c_str());
  }
  if (st != NATS_OK) return NatsFailure("NATS credentials", st);
  return Ok();
}

void OnAsyncError(natsConnection*, natsSubscription*, natsStatus err, void*) {
  std::string text = NatsErrorText(err);
  switch (err) {
    case NATS_NOT_PERMITTED:
      Logf(
          "NATS error: {} (the NATS user lacks a permission this program needs: see the "
          "permission set in the operations guide)",
          text);
      break;
    case NATS_CONNECTION_AUTH_FAILED:
      Logf("NATS error: {} (the server refused the credentials when reconnecting)", text);
      break;
    default:
      Logf("NATS error: {}", text);
  }
}

Result<OptionsPtr> BuildOptions(const ConnectionSettings& s,
                                const std::vector<std::string>& servers,
                                const ConnectionHandlers& h) {
  natsOptions* raw = nullptr;
  if (natsStatus st = natsOptions_Create(&raw); st != NATS_OK) return Fail(NatsErrorText(st));
  OptionsPtr opts(raw);
  natsStatus st = NATS_OK;
  if (servers.size() == 1) {
    st = natsOptions_SetURL(opts.get(), servers[0].c_str());
  } else {
    std::vector<const char*> list;
    for (const auto& one : servers) list.push_back(one.c_str());
    st = natsOptions_SetServers(opts.get(), list.data(), static_cast<int>(list.size()));
  }
  if (st == NATS_OK && !s.Name.empty()) st = natsOptions_SetName(opts.get(), s.Name.c_str());
  if (st == NATS_OK) {
    st = natsOptions_SetMaxReconnect(
        opts.get(), s.MaxReconnects > 0 ? int(std::min<int64_t>(s.MaxReconnects, 1 << 30)) : -1);
  }
  if (st == NATS_OK && s.ReconnectWait.count() > 0) {
    st = natsOptions_SetReconnectWait(opts.get(), s.ReconnectWait.count());
  }
  if (st == NATS_OK && s.ReconnectJitter.count() > 0) {
    st = natsOptions_SetReconnectJitter(opts.get(), s.ReconnectJitter.count(),
                                        s.ReconnectJitter.count());
  }
  if (st == NATS_OK) st = natsOptions_SetErrorHandler(opts.get(), OnAsyncError, nullptr);
  if (st == NATS_OK && h.disconnected != nullptr) {
    st = natsOptions_SetDisconnectedCB(opts.get(), h.disconnected, h.closure);
  }
  if (st == NATS_OK && h.reconnected != nullptr) {
    st = natsOptions_SetReconnectedCB(opts.get(), h.reconnected, h.closure);
  }
  if (st == NATS_OK && h.closed != nullptr) {
    st = natsOptions_SetClosedCB(opts.get(), h.closed, h.closure);
  }
  if (st != NATS_OK) return Fail(Wrap(std::string(s.Names.URL), Error(NatsErrorText(st))));
  if (s.UsesTLS()) {
    if (auto tls = SetUpTLS(opts.get(), s); !tls) return Fail(tls.error());
  }
  if (auto creds = SetUpCredentials(opts.get(), s); !creds) return Fail(creds.error());
  return opts;
}

bool Holds(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The servers of the URL setting as a text without user information.
std::string Shown(const std::vector<std::string>& servers) {
  std::vector<std::string> shown;
  for (const auto& s : servers) shown.push_back(WithoutUserInfo(s));
  return fmt::format("{}", fmt::join(shown, ","));
}

// What the server was given to authenticate with, for an authorization failure (REQUIRES:
// HasCredentials).
std::string CredentialsInUse(const ConnectionSettings& s, const std::vector<std::string>& servers) {
  const SettingNames& n = s.Names;
  if (AnyUserInfo(servers)) return fmt::format("the user information of {}", n.URL);
  if (!s.CredentialsFile.empty()) {
    return fmt::format("the user of {}", Named(n.CredentialsFile, s.CredentialsFile));
  }
  if (!s.NKeyFile.empty()) return fmt::format("the NKey user of {}", Named(n.NKeyFile, s.NKeyFile));
  if (!s.Token.empty()) return fmt::format("the token of {}", n.Token);
  return fmt::format("the user \"{}\" of {} with the password of {}", s.User, n.User, n.Password);
}

bool HasCredentials(const ConnectionSettings& s, const std::vector<std::string>& servers) {
  return AnyUserInfo(servers) || !s.CredentialsFile.empty() || !s.NKeyFile.empty() ||
         !s.Token.empty() || !s.User.empty();
}

Error ExplainTLS(const ConnectionSettings& s, const std::vector<std::string>& servers,
                 const std::string& text) {
  const SettingNames& n = s.Names;
  if (!s.UsesTLS()) {
    return Errorf(
        "the NATS server at {} requires TLS, but {} is a nats:// URL and no TLS "
        "setting is set: use a tls:// URL and set {} to the CA that signed the "
        "server's certificate",
        Shown(servers), n.URL, n.CAFile);
  }
  if (Holds(text, "mismatch")) {
    if (!s.ServerName.empty()) {
      return Errorf("TLS: the server's certificate does not name \"{}\" ({}): correct {}",
                    s.ServerName, text, n.ServerName);
    }
    return Errorf(
        "TLS: the server's certificate does not name the host of {} ({}): set {} to a "
        "name the certificate holds",
        n.URL, text, n.ServerName);
  }
  if (Holds(text, "certificate") || Holds(text, "issuer") || Holds(text, "self signed") ||
      Holds(text, "self-signed")) {
    if (!s.CAFile.empty()) {
      return Errorf(
          "TLS: the server's certificate is not trusted ({}): {} must hold the CA "
          "that signed it",
          text, Named(n.CAFile, s.CAFile));
    }
    return Errorf(
        "TLS: the server's certificate is not trusted ({}): set {} to the CA that "
        "signed it",
        text, n.CAFile);
  }
  if (s.CertFile.empty()) {
    return Errorf(
        "TLS handshake failed ({}); if the server requires a client certificate, set "
        "{} and {}",
        text, n.CertFile, n.KeyFile);
  }
  return Errorf("TLS handshake failed ({})", text);
}

Error Explain(const ConnectionSettings& s, const std::vector<std::string>& servers, natsStatus st,
              const std::string& text) {
  const SettingNames& n = s.Names;
  switch (st) {
    case NATS_SSL_ERROR:
      return ExplainTLS(s, servers, text);
    case NATS_SECURE_CONNECTION_WANTED:
      return Errorf(
          "the NATS server at {} does not offer TLS, but a tls:// URL or a TLS setting "
          "asks for it: use a nats:// URL without TLS settings, or turn TLS on at the "
          "server",
          Shown(servers));
    case NATS_CONNECTION_AUTH_FAILED:
      if (!HasCredentials(s, servers)) {
        return Errorf(
            "{}: the NATS server asks for credentials, and none is set: set one of "
            "{}, {}, {}, or {} with {}",
            text, n.CredentialsFile, n.NKeyFile, n.Token, n.User, n.Password);
      }
      if (Holds(text, "Expired")) {
        return Errorf("{}: the NATS server refused {}: its credentials have expired", text,
                      CredentialsInUse(s, servers));
      }
      return Errorf(
          "{}: the NATS server refused {}; check them against the server's "
          "configuration",
          text, CredentialsInUse(s, servers));
    case NATS_PROTOCOL_ERROR:
      if (s.UsesTLS() && Holds(text, "PONG")) {
        if (s.CertFile.empty()) {
          return Errorf(
              "the NATS server closed the connection after the TLS handshake ({}): it "
              "may require a client certificate: set {} and {}",
              text, n.CertFile, n.KeyFile);
        }
        return Errorf(
            "the NATS server closed the connection after the TLS handshake ({}): it "
            "may not accept the client certificate of {}",
            text, Named(n.CertFile, s.CertFile));
      }
      return Error(text);
    default:
      return Error(text);
  }
}

}  // namespace

bool ConnectionSettings::UsesTLS() const {
  return !CAFile.empty() || !CertFile.empty() || !KeyFile.empty() || !ServerName.empty() ||
         AnyTLSScheme(Servers(URL));
}

Result<natsConnection*> Connect(const ConnectionSettings& settings,
                                const ConnectionHandlers& handlers) {
  const std::vector<std::string> servers = Servers(settings.URL);
  if (auto st = CheckPlainSettings(settings, servers); !st) return Fail(st.error());
  auto opts = BuildOptions(settings, servers, handlers);
  if (!opts) return Fail(opts.error());
  NatsErrorScope scope;
  natsConnection* conn = nullptr;
  natsStatus st = natsConnection_Connect(&conn, opts->get());
  if (st == NATS_OK) return conn;
  return Fail(Explain(settings, servers, st, scope.Text(st)));
}

Result<jsCtx*> NewJetStream(natsConnection* conn, const std::string& domain) {
  jsOptions o;
  jsOptions_Init(&o);
  if (!domain.empty()) o.Domain = domain.c_str();
  NatsErrorScope scope;
  jsCtx* js = nullptr;
  if (natsStatus st = natsConnection_JetStream(&js, conn, &o); st != NATS_OK) {
    return Fail(scope.Text(st));
  }
  return js;
}

std::string JetStreamAPIPrefix(std::string_view domain) {
  if (domain.empty()) return "$JS.API";
  return fmt::format("$JS.{}.API", domain);
}

std::string WithoutUserInfo(std::string_view url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority =
      url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

}  // namespace runkit::nats
