// keystrelctl: the workflow engine's side of keystrel, for people. It sends one command
// through JetStream and prints the response, and it can create the stream keystrel needs.
#include <fmt/format.h>
#include <nats/nats.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "internal/version/version.h"
#include "runkit/base/clock.h"
#include "runkit/base/error.h"
#include "runkit/base/file.h"
#include "runkit/base/json.h"
#include "runkit/base/time.h"
#include "runkit/nats/connection.h"
#include "runkit/nats/nats_error.h"

namespace {

using runkit::Error;
using runkit::Json;
using runkit::Result;
using runkit::Status;

constexpr char kUsage[] = R"(keystrelctl: send a command to keystrel and print its response

Usage:
  keystrelctl [options] <operation> [name=value | name:=json ...]
  keystrelctl [options] --file command.json
  keystrelctl [options] create-stream
  keystrelctl --help
  keystrelctl --version

A command is published through JetStream to "<subject prefix>.<operation>"; keystrelctl then
waits for the response on "wf.resp.<instance id>" (or on the --reply-to subject) and prints it.
name=value sets the input variable "name" to the text "value"; name:=json sets it to a JSON
value (name:=42, flag:=true, tags:='["a","b"]').

--file reads a JSON object holding the command ("operation", "input_variables", and any other
member of the command record); identifiers it does not give are generated.

create-stream creates (or updates) the stream that captures the command subjects
"<subject prefix>.>", the response subjects "wf.resp.>" and the reply subjects
"<reply prefix>.>".

Options:
  --nats URL             NATS server (default: $NATS_URL, else nats://127.0.0.1:4222)
  --subject-prefix P     command subject prefix (default: $NATS_SUBJECT_PREFIX, else
                         wf.cmd.keystrel)
  --tls-ca FILE          trust only this CA's certificates (default: $NATS_CA)
  --tls-cert FILE        client certificate (default: $NATS_CERT), with --tls-key
  --tls-key FILE         its private key (default: $NATS_KEY)
  --tls-server-name N    name to verify in the server's certificate (default:
                         $NATS_TLS_SERVER_NAME, else the URL's host)
  --creds FILE           credentials file: user JWT and NKey seed (default: $NATS_CREDS)
  --nkey FILE            NKey seed file (default: $NATS_NKEY)
  --token T              token (default: $NATS_TOKEN)
  --user U               user (default: $NATS_USER), with --password (default:
                         $NATS_PASSWORD); prefer the variables for secrets
  --js-domain D          JetStream domain of the stream (default: $NATS_JS_DOMAIN)
  --reply-to SUBJECT     ask for the response on SUBJECT (sent as the "Reply-To" header)
  --timeout SECONDS      how long to wait for the response (default 35)
  --stream NAME          stream name for create-stream (default KEYSTREL)
  --reply-prefix P       reply subject prefix for create-stream (default wf.reply)
  --help                 this text
  --version              the version, the commit and build type keystrelctl was built
                         from, and the version of libnats

Exit status: 0 for a "success" response (or a created stream), 1 for an "error" response,
2 when no response came or the arguments were wrong.
)";

// Ends in a dot because both users append the next token directly: createStream adds ">" and
// sendCommand adds the instance id.
constexpr char kResponsePrefix[] = "wf.resp.";

struct Options {
  runkit::nats::ConnectionSettings nats;
  std::string subjectPrefix;
  std::string replyTo;
  std::string stream = "KEYSTREL";
  std::string replyPrefix = "wf.reply";
  std::string file;
  int timeoutSeconds = 35;
  bool help = false;
  bool version = false;
  std::vector<std::string> positional;
};

// A variable that is set but empty counts as unset, so NATS_URL="" still yields the fallback.
std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// keystrel's NATS settings, under the names of keystrelctl's options and the same variables.
constexpr runkit::nats::SettingNames kSettingNames{
    .URL = "--nats (NATS_URL)",
    .CAFile = "--tls-ca (NATS_CA)",
    .CertFile = "--tls-cert (NATS_CERT)",
    .KeyFile = "--tls-key (NATS_KEY)",
    .ServerName = "--tls-server-name (NATS_TLS_SERVER_NAME)",
    .CredentialsFile = "--creds (NATS_CREDS)",
    .NKeyFile = "--nkey (NATS_NKEY)",
    .Token = "--token (NATS_TOKEN)",
    .User = "--user (NATS_USER)",
    .Password = "--password (NATS_PASSWORD)",
    .JetStreamDomain = "--js-domain (NATS_JS_DOMAIN)",
};

// The option, its variable and where the value goes.
struct NatsOption {
  std::string_view option;
  const char* variable;
  std::string runkit::nats::ConnectionSettings::*field;
};
constexpr NatsOption kNatsOptions[] = {
    {"--nats", "NATS_URL", &runkit::nats::ConnectionSettings::URL},
    {"--tls-ca", "NATS_CA", &runkit::nats::ConnectionSettings::CAFile},
    {"--tls-cert", "NATS_CERT", &runkit::nats::ConnectionSettings::CertFile},
    {"--tls-key", "NATS_KEY", &runkit::nats::ConnectionSettings::KeyFile},
    {"--tls-server-name", "NATS_TLS_SERVER_NAME", &runkit::nats::ConnectionSettings::ServerName},
    {"--creds", "NATS_CREDS", &runkit::nats::ConnectionSettings::CredentialsFile},
    {"--nkey", "NATS_NKEY", &runkit::nats::ConnectionSettings::NKeyFile},
    {"--token", "NATS_TOKEN", &runkit::nats::ConnectionSettings::Token},
    {"--user", "NATS_USER", &runkit::nats::ConnectionSettings::User},
    {"--password", "NATS_PASSWORD", &runkit::nats::ConnectionSettings::Password},
    {"--js-domain", "NATS_JS_DOMAIN", &runkit::nats::ConnectionSettings::JetStreamDomain},
};

Result<Options> parseArgs(int argc, char** argv) {
  Options o;
  o.nats.Names = kSettingNames;
  o.nats.Name = "keystrelctl";
  for (const auto& opt : kNatsOptions) o.nats.*opt.field = envOr(opt.variable, "");
  if (o.nats.URL.empty()) o.nats.URL = "nats://127.0.0.1:4222";
  o.subjectPrefix = envOr("NATS_SUBJECT_PREFIX", "wf.cmd.keystrel");
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string& out) -> Status {
      if (i + 1 >= argc) return runkit::Fail(fmt::format("{} needs a value", a));
      out = argv[++i];
      return runkit::Ok();
    };
    Status st;
    const auto* natsOption = std::find_if(std::begin(kNatsOptions), std::end(kNatsOptions),
                                          [&](const NatsOption& opt) { return opt.option == a; });
    if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--version") {
      o.version = true;
    } else if (natsOption != std::end(kNatsOptions)) {
      st = value(o.nats.*natsOption->field);
    } else if (a == "--subject-prefix") {
      st = value(o.subjectPrefix);
    } else if (a == "--reply-to") {
      st = value(o.replyTo);
    } else if (a == "--stream") {
      st = value(o.stream);
    } else if (a == "--reply-prefix") {
      st = value(o.replyPrefix);
    } else if (a == "--file") {
      st = value(o.file);
    } else if (a == "--timeout") {
      std::string t;
      st = value(t);
      if (st) {
        char* end = nullptr;
        long n = std::strtol(t.c_str(), &end, 10);
        if (t.empty() || *end != '\0' || n <= 0 || n > 86400) {
          return runkit::Fail(fmt::format("--timeout: not a number of seconds: {}", t));
        }
        o.timeoutSeconds = int(n);
      }
    } else if (a.starts_with("--")) {
      return runkit::Fail(fmt::format("unknown option {}", a));
    } else {
      o.positional.emplace_back(a);
    }
    if (!st) return runkit::Fail(st.error());
  }
  return o;
}

// Input variables from name=value (text) and name:=json (any JSON value) arguments.
Result<Json> parseVariables(const std::vector<std::string>& args) {
  Json vars = Json::object();
  for (const auto& arg : args) {
    // Splits at the first '=', so the value may hold more of them: "q=a=b" sets q to "a=b".
    // Refusing position 0 also keeps arg[eq - 1] below in range.
    size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) {
      return runkit::Fail(fmt::format("not name=value or name:=json: {}", arg));
    }
    // A colon right before the '=' selects JSON. For "n:=42", eq is 2, the name is the first eq -
    // 1 = 1 character and "42" is parsed to a number, while "n=42" stores the text "42". A name
    // given twice keeps the later value.
    if (arg[eq - 1] == ':') {
      if (eq == 1) return runkit::Fail(fmt::format("empty variable name: {}", arg));
      auto v = runkit::ParseJSON(arg.substr(eq + 1));
      if (!v) return runkit::Fail(runkit::Wrap(fmt::format("{}: not JSON", arg), v.error()));
      vars[arg.substr(0, eq - 1)] = *v;
    } else {
      vars[arg.substr(0, eq)] = arg.substr(eq + 1);
    }
  }
  return vars;
}

// Each byte becomes two zero-padded digits, so randomHex(8) returns 16 characters.
std::string randomHex(int bytes) {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < bytes; ++i) out += fmt::format("{:02x}", rd() & 0xff);
  return out;
}

// Fills in what a command needs and the caller did not give.
void completeCommand(Json& cmd, int timeoutSeconds) {
  runkit::Time now = runkit::SystemClock().Now();
  // An explicit null is treated like a missing member, while any other value from the caller is
  // kept, even an empty string.
  auto setDefault = [&](const char* key, Json value) {
    if (!cmd.contains(key) || cmd[key].is_null()) cmd[key] = std::move(value);
  };
  setDefault("command_id", "ctl-" + randomHex(8));
  setDefault("command_type", "service_task");
  setDefault("instance_id", "ctl-" + randomHex(8));
  setDefault("token_id", "ctl-token");
  setDefault("node_id", "keystrelctl");
  setDefault("service_name", "keystrel");
  setDefault("input_variables", Json::object());
  setDefault("created_at", runkit::FormatRFC3339NanoLocal(now));
  // Counted from the current time, even if the caller supplied created_at, and with the same
  // timeout that bounds sendCommand's wait. Only whole seconds are used: at 100.7 with a timeout
  // of 35 the command expires at 135, not 135.7.
  setDefault("expires_at",
             runkit::FormatRFC3339NanoLocal(runkit::Time::FromUnix(now.sec + timeoutSeconds)));
  setDefault("retry_count", 0);
  setDefault("max_retries", 0);
}

Result<Json> readCommandFile(const std::string& path) {
  Result<std::string> text = runkit::ReadFile(path);
  if (!text) return runkit::Fail(fmt::format("cannot read {}", path));
  auto cmd = runkit::ParseJSON(*text);
  if (!cmd) return runkit::Fail(runkit::Wrap(path, cmd.error()));
  // Has to precede the member lookup below, since indexing an array or a number by key throws.
  if (!cmd->is_object()) return runkit::Fail(fmt::format("{}: not a JSON object", path));
  // Indexing adds a null member when "operation" is absent, so one test covers both missing and
  // non-text. sendCommand relies on it when it reads the operation as a string.
  if (!(*cmd)["operation"].is_string()) {
    return runkit::Fail(fmt::format("{}: no \"operation\" text", path));
  }
  return *cmd;
}

Error natsError(std::string_view what, natsStatus s) {
  return runkit::Errorf("{}: {}", what, runkit::nats::NatsErrorText(s));
}

// Owns both handles and releases the context before the connection it was made from. Either may
// still be null after a failed connect, which the destroy functions accept. Pass it by reference,
// as a copy would release the same handles twice.
struct Nats {
  natsConnection* conn = nullptr;
  jsCtx* js = nullptr;
  ~Nats() {
    jsCtx_Destroy(js);
    natsConnection_Destroy(conn);
  }
};

Status connect(const runkit::nats::ConnectionSettings& settings, Nats& n) {
  auto conn = runkit::nats::Connect(settings);
  if (!conn) {
    return runkit::Fail(
        runkit::Wrap(fmt::format("connecting to {}", runkit::nats::WithoutUserInfo(settings.URL)),
                     conn.error()));
  }
  n.conn = *conn;
  auto js = runkit::nats::NewJetStream(n.conn, settings.JetStreamDomain);
  if (!js) return runkit::Fail(runkit::Wrap("getting the JetStream context", js.error()));
  n.js = *js;
  return runkit::Ok();
}

Status createStream(const Options& o) {
  Nats n;
  if (Status st = connect(o.nats, n); !st) return st;
  std::vector<std::string> subjects = {o.subjectPrefix + ".>", std::string(kResponsePrefix) + ">",
                                       o.replyPrefix + ".>"};
  std::vector<const char*> subjectPtrs;
  for (const auto& s : subjects) subjectPtrs.push_back(s.c_str());
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = o.stream.c_str();
  cfg.Subjects = subjectPtrs.data();
  cfg.SubjectsLen = int(subjectPtrs.size());
  cfg.Storage = js_FileStorage;
  jsStreamInfo* info = nullptr;
  jsErrCode jerr = jsErrCode(0);
  natsStatus s = js_AddStream(&info, n.js, &cfg, nullptr, &jerr);
  if (s != NATS_OK && jerr == JSStreamNameExistErr) {
    s = js_UpdateStream(&info, n.js, &cfg, nullptr, &jerr);
  }
  jsStreamInfo_Destroy(info);
  if (s != NATS_OK) return runkit::Fail(natsError(fmt::format("creating stream {}", o.stream), s));
  std::cout << fmt::format("stream {} captures {} {} {}\n", o.stream, subjects[0], subjects[1],
                           subjects[2]);
  return runkit::Ok();
}

// Publishes the command and waits for its response; the response's JSON text.
Result<std::string> sendCommand(const Options& o, const Json& cmd) {
  Nats n;
  if (Status st = connect(o.nats, n); !st) return runkit::Fail(st.error());
  const std::string subject = o.subjectPrefix + "." + cmd["operation"].get<std::string>();
  const std::string responseSubject =
      o.replyTo.empty() ? kResponsePrefix + cmd["instance_id"].get<std::string>() : o.replyTo;

  // Subscribe first so that a quick answer cannot be missed.
  natsSubscription* sub = nullptr;
  if (natsStatus s = natsConnection_SubscribeSync(&sub, n.conn, responseSubject.c_str());
      s != NATS_OK) {
    return runkit::Fail(natsError(fmt::format("subscribing to {}", responseSubject), s));
  }
  std::unique_ptr<natsSubscription, decltype(&natsSubscription_Destroy)> subGuard(
      sub, natsSubscription_Destroy);
  natsConnection_Flush(n.conn);

  std::string data = runkit::ToJSON(cmd);
  natsMsg* msg = nullptr;
  natsMsg_Create(&msg, subject.c_str(), nullptr, data.data(), int(data.size()));
  std::unique_ptr<natsMsg, decltype(&natsMsg_Destroy)> msgGuard(msg, natsMsg_Destroy);
  if (!o.replyTo.empty()) natsMsgHeader_Set(msg, "Reply-To", o.replyTo.c_str());
  jsPubAck* ack = nullptr;
  jsErrCode jerr = jsErrCode(0);
  natsStatus s = js_PublishMsg(&ack, n.js, msg, nullptr, &jerr);
  jsPubAck_Destroy(ack);
  if (s == NATS_NO_RESPONDERS) {
    return runkit::Fail(fmt::format(
        "no JetStream stream captures {} (create one with: keystrelctl create-stream)", subject));
  }
  if (s != NATS_OK) return runkit::Fail(natsError(fmt::format("publishing to {}", subject), s));
  std::cerr << fmt::format("sent {} on {}, waiting on {}\n", cmd["command_id"].get<std::string>(),
                           subject, responseSubject);

  natsMsg* reply = nullptr;
  s = natsSubscription_NextMsg(&reply, sub, int64_t(o.timeoutSeconds) * 1000);
  if (s == NATS_TIMEOUT) {
    return runkit::Fail(
        fmt::format("no response on {} within {} seconds", responseSubject, o.timeoutSeconds));
  }
  if (s != NATS_OK) return runkit::Fail(natsError("waiting for the response", s));
  std::string text(natsMsg_GetData(reply), size_t(natsMsg_GetDataLength(reply)));
  natsMsg_Destroy(reply);
  return text;
}

int run(int argc, char** argv) {
  auto opts = parseArgs(argc, argv);
  if (!opts) {
    std::cerr << "keystrelctl: " << opts.error().message() << "\n(see keystrelctl --help)\n";
    return 2;
  }
  if (opts->help) {
    std::cout << kUsage;
    return 0;
  }
  if (opts->version) {
    std::cout << keystrel::version::VersionText("keystrelctl", {{"libnats", nats_GetVersion()}});
    return 0;
  }
  if (opts->positional.size() == 1 && opts->positional[0] == "create-stream" &&
      opts->file.empty()) {
    if (Status st = createStream(*opts); !st) {
      std::cerr << "keystrelctl: " << st.error().message() << "\n";
      return 2;
    }
    return 0;
  }

  Json cmd;
  if (!opts->file.empty()) {
    if (!opts->positional.empty()) {
      std::cerr << "keystrelctl: --file takes no operation or variables\n";
      return 2;
    }
    auto fromFile = readCommandFile(opts->file);
    if (!fromFile) {
      std::cerr << "keystrelctl: " << fromFile.error().message() << "\n";
      return 2;
    }
    cmd = *fromFile;
  } else {
    if (opts->positional.empty()) {
      std::cerr << "keystrelctl: no operation given\n(see keystrelctl --help)\n";
      return 2;
    }
    auto vars = parseVariables({opts->positional.begin() + 1, opts->positional.end()});
    if (!vars) {
      std::cerr << "keystrelctl: " << vars.error().message() << "\n";
      return 2;
    }
    cmd = Json::object();
    cmd["operation"] = opts->positional[0];
    cmd["input_variables"] = *vars;
  }
  completeCommand(cmd, opts->timeoutSeconds);

  auto response = sendCommand(*opts, cmd);
  if (!response) {
    std::cerr << "keystrelctl: " << response.error().message() << "\n";
    return 2;
  }
  auto parsed = runkit::ParseJSON(*response);
  if (!parsed || !parsed->is_object()) {
    std::cout << *response << "\n";
    return 2;
  }
  std::cout << parsed->dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
  return (*parsed)["status"] == "success" ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A TLS connection's write to a server that went away must fail, not end the program.
  ::signal(SIGPIPE, SIG_IGN);
  int code = run(argc, argv);
  nats_Close();
  return code;
}
