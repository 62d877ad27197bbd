// deploy/ against keystrel: every Kubernetes manifest parses; the Deployment probes /live and
// /ready on the port its configuration makes keystrel listen on, runs as non-root, logs in with
// the mounted service-account token, takes secrets from the Secret only and requests memory
// above what keystrel was measured to use; the ConfigMap's configuration loads with keystrel's
// decoder and holds no key it does not know; the Dockerfile builds on bookworm with the project's
// script and runs non-root; the image's run-time packages hold every library the programs link.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/nats/consumer.h"
#include "tests/docs/doc_files.h"

namespace keystrel::testing {
namespace {

constexpr char kManifests[] = "deploy/kubernetes";
// Scaling on the backlog: applied on purpose only, never with the folder above.
constexpr char kAutoscaling[] = "deploy/kubernetes/autoscaling";
// The server's default limit of pull requests waiting on one consumer; keystrel's consumer
// allows at least as many.
constexpr int64_t kServerMaxWaiting = 512;
// The path at which Kubernetes mounts a pod's service-account token. The login test compares the
// configured token path with it and checks that no volume covers it.
constexpr char kTokenPath[] = "/var/run/secrets/kubernetes.io/serviceaccount/token";
// keystrel's measured peak resident memory (docs/operations-guide.md, "Deploying"), rounded up.
constexpr int64_t kMeasuredBytes = 17 * 1024 * 1024;

// One YAML document and the file it came from. A file whose documents are separated by "---" gives
// several entries with the same file name.
struct Manifest {
  std::string file;
  YAML::Node doc;
};

// The manifests of `folder` (not of its subfolders, as `kubectl apply -f <folder>` reads it).
std::vector<Manifest> LoadManifests(const char* folder = kManifests) {
  std::vector<Manifest> out;
  for (const auto& entry : std::filesystem::directory_iterator(SourceDir() / folder)) {
    if (entry.path().extension() != ".yaml") continue;
    const std::string file = entry.path().filename().string();
    std::vector<YAML::Node> docs;
    try {
      docs = YAML::LoadAll(ReadSourceFile(std::filesystem::path(folder) / file));
    } catch (const YAML::Exception& e) {
      ADD_FAILURE() << file << ": " << e.what();
      continue;
    }
    for (const auto& d : docs) {
      if (!d.IsNull()) out.push_back({file, d});
    }
  }
  return out;
}

// The one manifest of `kind` (named `name`, when given; fails the test unless there is exactly
// one).
YAML::Node One(const std::vector<Manifest>& manifests, const std::string& kind,
               const std::string& name = "") {
  std::vector<YAML::Node> found;
  for (const auto& m : manifests) {
    if (m.doc["kind"].as<std::string>("") != kind) continue;
    if (!name.empty() && m.doc["metadata"]["name"].as<std::string>("") != name) continue;
    found.push_back(m.doc);
  }
  EXPECT_EQ(found.size(), 1u) << "manifests of kind " << kind << " " << name;
  return found.empty() ? YAML::Node() : found[0];
}

// A missing key, a map and a list all read as "", so checking that the text is not empty also
// checks that the field is there. The test of n must come first, because asking an invalid node
// for its type throws.
std::string Text(const YAML::Node& n) { return n && n.IsScalar() ? n.as<std::string>() : ""; }

// Searches by name, so a sidecar may be added before or after the container without upsetting the
// tests. When there is no match the failure is recorded but the caller goes on with a null node.
YAML::Node Container(const YAML::Node& deployment, const std::string& name) {
  for (const auto& c : deployment["spec"]["template"]["spec"]["containers"]) {
    if (Text(c["name"]) == name) return c;
  }
  ADD_FAILURE() << "no container " << name;
  return YAML::Node();
}

// Literal environment values of a container (valueFrom entries are left out).
std::map<std::string, std::string> LiteralEnv(const YAML::Node& container) {
  std::map<std::string, std::string> env;
  for (const auto& e : container["env"]) {
    // A value written as "" is kept as an empty string, since the test is for the key and not for
    // its content. A repeated name keeps its last value.
    if (e["value"]) env[Text(e["name"])] = Text(e["value"]);
  }
  return env;
}

// The configuration keystrel builds in the pod: the ConfigMap's file, then the literal
// environment of the container (as applyEnvOverrides would, for the variables given).
config::Config PodConfig(const YAML::Node& configMap, const YAML::Node& container) {
  config::Config cfg;
  const std::string text = Text(configMap["data"]["config.yaml"]);
  EXPECT_FALSE(text.empty()) << "the ConfigMap holds no config.yaml";
  config::Warnings unknown;
  auto st = config::DecodeYAML(text, cfg, &unknown);
  EXPECT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(unknown, config::Warnings{}) << "the ConfigMap gives only keys keystrel knows";
  auto env = LiteralEnv(container);
  for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
  config::applyEnvOverrides(cfg);
  for (const auto& [name, value] : env) unsetenv(name.c_str());
  return cfg;
}

// Turns a Kubernetes memory quantity into bytes: "64Mi" is 64 * 1048576 = 67108864. Gives -1 for
// what it does not understand, which fails the lower bounds the callers check.
int64_t Bytes(const std::string& quantity) {
  static const std::map<std::string, int64_t> kUnits = {
      {"", 1},     {"Ki", 1 << 10}, {"Mi", 1 << 20},  {"Gi", int64_t(1) << 30},
      {"k", 1000}, {"M", 1000000},  {"G", 1000000000}};
  std::smatch m;
  // The whole text must match, so "" (a missing field) and a fraction such as "0.5Gi" give -1.
  if (!std::regex_match(quantity, m, std::regex(R"(([0-9]+)([A-Za-z]*))"))) return -1;
  auto unit = kUnits.find(m[2]);
  // Letters that are not in the table end here: "100m" splits into "100" and "m" and gives -1.
  if (unit == kUnits.end()) return -1;
  return std::stoll(m[1]) * unit->second;
}

TEST(Deploy, EveryManifestParsesAndNamesItself) {
  const auto manifests = LoadManifests();
  // Without a minimum the loop below would pass on an empty directory. Six is the number of kinds
  // the other tests ask One for: Deployment, ConfigMap, Service, ServiceAccount, Secret and Job.
  ASSERT_GE(manifests.size(), 6u);
  for (const auto& m : manifests) {
    SCOPED_TRACE(m.file);
    // Stops before the lookups, because subscripting a scalar document by key throws.
    ASSERT_TRUE(m.doc.IsMap());
    EXPECT_FALSE(Text(m.doc["apiVersion"]).empty());
    EXPECT_FALSE(Text(m.doc["kind"]).empty());
    EXPECT_FALSE(Text(m.doc["metadata"]["name"]).empty());
    // A Namespace is itself cluster-scoped and so has no metadata.namespace.
    if (Text(m.doc["kind"]) != "Namespace") {
      EXPECT_EQ(Text(m.doc["metadata"]["namespace"]), "keystrel");
    }
  }
}

TEST(Deploy, ProbesPointAtLiveAndReadyOnTheConfiguredPort) {
  const auto manifests = LoadManifests();
  const YAML::Node deployment = One(manifests, "Deployment");
  const YAML::Node container = Container(deployment, "keystrel");
  const config::Config cfg = PodConfig(One(manifests, "ConfigMap"), container);
  // Stops here, since comparing probes with an unset port would say nothing about the deployment.
  ASSERT_GT(cfg.Server.Port, 0) << "the pod's configuration must fix server.port";

  std::map<std::string, int64_t> named;
  for (const auto& p : container["ports"])
    named[Text(p["name"])] = p["containerPort"].as<int64_t>();
  // Kubernetes lets a probe or targetPort give a port by name or by number. With a container port
  // named "http" at 8080, both "http" and 8080 give 8080. A missing port gives -1, which equals no
  // configured port, and a name the container does not declare throws in the last conversion and
  // fails the test.
  auto portOf = [&](const YAML::Node& port) -> int64_t {
    if (!port) return -1;
    const std::string text = port.as<std::string>();
    if (named.contains(text)) return named[text];
    return port.as<int64_t>();
  };
  // Kubernetes restarts a container that fails its liveness probe but merely stops routing traffic
  // to one that fails readiness, so the two paths must not be exchanged.
  const std::pair<const char*, const char*> probes[] = {{"livenessProbe", "/live"},
                                                        {"readinessProbe", "/ready"}};
  for (const auto& [probe, path] : probes) {
    SCOPED_TRACE(probe);
    const YAML::Node get = container[probe]["httpGet"];
    ASSERT_TRUE(get.IsMap());
    EXPECT_EQ(Text(get["path"]), path);
    EXPECT_EQ(portOf(get["port"]), cfg.Server.Port);
  }

  const YAML::Node service = One(manifests, "Service");
  // The manifest has to state targetPort. Kubernetes would fall back to the Service's own port,
  // but portOf gives -1 for a missing one and the check fails.
  for (const auto& p : service["spec"]["ports"]) {
    EXPECT_EQ(portOf(p["targetPort"]), cfg.Server.Port) << "the Service must reach the HTTP port";
  }
}

TEST(Deploy, ContainersRunAsNonRoot) {
  const auto manifests = LoadManifests();
  for (const auto& m : manifests) {
    const std::string kind = Text(m.doc["kind"]);
    // Pods of other kinds, such as a StatefulSet or CronJob, are skipped; add the kind here when
    // one is introduced.
    if (kind != "Deployment" && kind != "Job") continue;
    SCOPED_TRACE(m.file);
    const YAML::Node pod = m.doc["spec"]["template"]["spec"];
    for (const auto& c : pod["containers"]) {
      SCOPED_TRACE(Text(c["name"]));
      // Looks a setting up as Kubernetes does: the container's own value wins over the pod's.
      auto setting = [&](const char* key) {
        if (c["securityContext"][key]) return c["securityContext"][key];
        return pod["securityContext"][key];
      };
      // as<bool>() without a fallback throws on a missing node, so presence is asserted before the
      // value is read.
      ASSERT_TRUE(setting("runAsNonRoot"));
      EXPECT_TRUE(setting("runAsNonRoot").as<bool>());
      ASSERT_TRUE(setting("runAsUser"));
      EXPECT_NE(setting("runAsUser").as<int64_t>(), 0);
      // Both fallbacks are the value that fails, so a container must state these two settings
      // itself. They are read from the container alone because a pod-level securityContext has no
      // such fields.
      EXPECT_FALSE(c["securityContext"]["allowPrivilegeEscalation"].as<bool>(true));
      EXPECT_TRUE(c["securityContext"]["readOnlyRootFilesystem"].as<bool>(false));
    }
  }
}

TEST(Deploy, KeystrelLogsInWithTheMountedServiceAccountToken) {
  const auto manifests = LoadManifests();
  const YAML::Node deployment = One(manifests, "Deployment");
  const YAML::Node container = Container(deployment, "keystrel");
  const config::Config cfg = PodConfig(One(manifests, "ConfigMap"), container);
  EXPECT_EQ(cfg.Vault.StorageBackend, "vault");
  EXPECT_EQ(cfg.Vault.AuthMethod, "kubernetes");
  EXPECT_FALSE(cfg.Vault.K8sRole.empty());
  EXPECT_FALSE(cfg.Vault.Address.empty());
  EXPECT_EQ(cfg.Vault.K8sJWTPath, kTokenPath);

  const YAML::Node pod = deployment["spec"]["template"]["spec"];
  const std::string account = Text(pod["serviceAccountName"]);
  // The pod must run as the account the manifests create, since the mounted token belongs to the
  // account named in the pod.
  EXPECT_EQ(Text(One(manifests, "ServiceAccount")["metadata"]["name"]), account);
  // The fallback is true because Kubernetes mounts the token unless told otherwise.
  EXPECT_TRUE(pod["automountServiceAccountToken"].as<bool>(true))
      << "the token file must be mounted";
  for (const auto& v : container["volumeMounts"]) {
    // Mounting over any parent directory would hide the token. The added "/" makes the comparison
    // stop at whole path parts: "/var/run" gives "/var/run/", a prefix of the token path, while
    // "/var/ru" gives "/var/ru/", which is not.
    EXPECT_FALSE(std::string(kTokenPath).starts_with(Text(v["mountPath"]) + "/"))
        << "a volume hides the service-account token";
  }
}

TEST(Deploy, ConfigurationComesFromTheConfigMapAndSecretsFromTheSecret) {
  const auto manifests = LoadManifests();
  const YAML::Node deployment = One(manifests, "Deployment");
  const YAML::Node container = Container(deployment, "keystrel");
  const YAML::Node configMap = One(manifests, "ConfigMap");
  const config::Config cfg = PodConfig(configMap, container);
  EXPECT_TRUE(cfg.Validate().has_value());
  EXPECT_FALSE(cfg.NATS.URL.empty());
  EXPECT_FALSE(cfg.NATS.Subscriber.SubjectPrefix.empty());
  EXPECT_FALSE(cfg.NATS.Subscriber.QueueGroup.empty()) << "replicas must share a queue group";
  EXPECT_GT(cfg.Registry.HeartbeatInterval.count(), 0);
  EXPECT_TRUE(cfg.Vault.StaticToken.empty() && cfg.Vault.AppRoleSecretID.empty() &&
              cfg.Vault.EncryptionKey.empty())
      << "no secret in the ConfigMap or as a literal variable";

  // The ConfigMap is the file CONFIG_PATH names.
  const std::string configPath = LiteralEnv(container)["CONFIG_PATH"];
  std::string volume;
  for (const auto& v : deployment["spec"]["template"]["spec"]["volumes"]) {
    if (v["configMap"] && Text(v["configMap"]["name"]) == Text(configMap["metadata"]["name"])) {
      volume = Text(v["name"]);
    }
  }
  ASSERT_FALSE(volume.empty()) << "the ConfigMap is not a volume";
  bool mounted = false;
  for (const auto& m : container["volumeMounts"]) {
    if (Text(m["name"]) == volume) mounted = Text(m["mountPath"]) + "/config.yaml" == configPath;
  }
  EXPECT_TRUE(mounted) << "CONFIG_PATH " << configPath << " is not the mounted ConfigMap";

  // Secret-bearing variables only ever come from a Secret.
  for (const auto& e : container["env"]) {
    const std::string name = Text(e["name"]);
    if (name == "VAULT_TOKEN" || name == "VAULT_APPROLE_SECRET_ID" ||
        name == "VAULT_ENCRYPTION_KEY" || name == "NATS_TOKEN" || name == "NATS_PASSWORD" ||
        name.find("HEADERS") != std::string::npos) {
      EXPECT_FALSE(e["value"]) << name << " given as a literal";
      EXPECT_TRUE(e["valueFrom"]["secretKeyRef"]) << name;
    }
  }
  const std::string secret = Text(One(manifests, "Secret", "keystrel-secrets")["metadata"]["name"]);
  bool fromSecret = false;
  for (const auto& f : container["envFrom"]) fromSecret |= Text(f["secretRef"]["name"]) == secret;
  EXPECT_TRUE(fromSecret) << "the container does not take the Secret " << secret;
}

// The secret volume mounted at the folder of `path` in `container` of `pod`, and whether it
// holds `path`'s file; "" when none does.
std::string SecretHolding(const YAML::Node& pod, const YAML::Node& container,
                          const std::string& path) {
  const std::filesystem::path p(path);
  for (const auto& m : container["volumeMounts"]) {
    if (Text(m["mountPath"]) != p.parent_path().string()) continue;
    for (const auto& v : pod["volumes"]) {
      if (Text(v["name"]) != Text(m["name"]) || !v["secret"]) continue;
      for (const auto& item : v["secret"]["items"]) {
        if (Text(item["path"]) == p.filename().string()) return Text(v["secret"]["secretName"]);
      }
    }
  }
  return "";
}

TEST(Deploy, KeystrelAndTheStreamJobJoinASecuredNats) {
  const auto manifests = LoadManifests();
  const YAML::Node nats = One(manifests, "Secret", "keystrel-nats");
  const std::string secret = Text(nats["metadata"]["name"]);
  const struct {
    const char* kind;
    std::string credentials;  // the file NATS_CREDS names
  } pods[] = {{"Deployment", "keystrel.creds"}, {"Job", "admin.creds"}};
  for (const auto& p : pods) {
    SCOPED_TRACE(p.kind);
    const YAML::Node workload = One(manifests, p.kind);
    const YAML::Node pod = workload["spec"]["template"]["spec"];
    const YAML::Node container = pod["containers"][0];
    auto env = LiteralEnv(container);
    ASSERT_TRUE(env.contains("NATS_CA") && env.contains("NATS_CREDS"));
    EXPECT_EQ(SecretHolding(pod, container, env["NATS_CA"]), secret) << "the CA is not mounted";
    EXPECT_EQ(SecretHolding(pod, container, env["NATS_CREDS"]), secret)
        << "the credentials are not mounted";
    EXPECT_EQ(std::filesystem::path(env["NATS_CREDS"]).filename(), p.credentials);
    // Only this workload's own credentials reach it.
    for (const auto& v : pod["volumes"]) {
      if (!v["secret"]) continue;
      for (const auto& item : v["secret"]["items"]) {
        const std::string key = Text(item["key"]);
        EXPECT_TRUE(key == "ca.crt" || key == p.credentials) << key << " mounted";
      }
    }
  }
  const config::Config cfg =
      PodConfig(One(manifests, "ConfigMap"), Container(One(manifests, "Deployment"), "keystrel"));
  EXPECT_TRUE(cfg.NATS.URL.starts_with("tls://")) << cfg.NATS.URL;
}

// The fallbacks for grace period and replicas are the Kubernetes defaults, 30 and 1. Both lie
// below what is required, so the Deployment must state them. The shutdown steps add up to 30
// seconds, and the bound of 40 leaves 10 to spare.
TEST(Deploy, ResourcesAndShutdownFitWhatKeystrelNeeds) {
  const auto manifests = LoadManifests();
  const YAML::Node deployment = One(manifests, "Deployment");
  const YAML::Node container = Container(deployment, "keystrel");
  const int64_t request = Bytes(Text(container["resources"]["requests"]["memory"]));
  const int64_t limit = Bytes(Text(container["resources"]["limits"]["memory"]));
  // Twice 17 MiB is 35651584 bytes, so "64Mi" passes and "32Mi" (33554432) does not.
  EXPECT_GE(request, 2 * kMeasuredBytes) << "request at least twice the measured memory";
  // A missing limit reads as -1 and fails here.
  EXPECT_GE(limit, request);
  EXPECT_FALSE(Text(container["resources"]["requests"]["cpu"]).empty());
  // Registry withdrawal (10 s), token revocation (10 s), span flush (5 s), consumer (5 s).
  EXPECT_GE(deployment["spec"]["template"]["spec"]["terminationGracePeriodSeconds"].as<int>(30),
            40);
  EXPECT_GE(deployment["spec"]["replicas"].as<int>(1), 2);
}

TEST(Deploy, StreamJobCreatesTheStreamForTheConfiguredPrefix) {
  const auto manifests = LoadManifests();
  const config::Config cfg =
      PodConfig(One(manifests, "ConfigMap"), Container(One(manifests, "Deployment"), "keystrel"));
  const YAML::Node job = One(manifests, "Job");
  std::vector<std::string> command;
  // Reads the first container's command, not its args, so the options have to be written in
  // command to be found.
  for (const auto& w : job["spec"]["template"]["spec"]["containers"][0]["command"]) {
    command.push_back(w.as<std::string>());
  }
  // Needed before front() and back(), which are undefined on an empty vector.
  ASSERT_FALSE(command.empty());
  EXPECT_TRUE(command.front().ends_with("keystrelctl"));
  EXPECT_EQ(command.back(), "create-stream");
  // An option's value is the word after it; the form "--nats=..." is not recognised. The bound i +
  // 1 < size keeps a last word from being read as an option without a value.
  auto option = [&](const std::string& name) -> std::string {
    for (size_t i = 0; i + 1 < command.size(); ++i) {
      if (command[i] == name) return command[i + 1];
    }
    return "";
  };
  EXPECT_EQ(option("--subject-prefix"), cfg.NATS.Subscriber.SubjectPrefix);
  EXPECT_EQ(option("--nats"), cfg.NATS.URL);
}

TEST(Deploy, AutoscalingIsOffUntilAppliedAndScalesOnTheGroupsConsumer) {
  const auto manifests = LoadManifests();
  for (const auto& m : manifests) {
    const std::string kind = Text(m.doc["kind"]);
    EXPECT_TRUE(kind != "ScaledObject" && kind != "HorizontalPodAutoscaler")
        << m.file << ": autoscaling belongs in " << kAutoscaling << ", off by default";
  }
  const YAML::Node deployment = One(manifests, "Deployment");
  const std::string target = Text(deployment["metadata"]["name"]);
  const config::Config cfg =
      PodConfig(One(manifests, "ConfigMap"), Container(deployment, "keystrel"));
  const int64_t inFlight = std::max<int64_t>(1, cfg.NATS.Subscriber.MaxInFlight);

  const auto scaling = LoadManifests(kAutoscaling);
  for (const auto& m : scaling) {
    SCOPED_TRACE(m.file);
    EXPECT_EQ(Text(m.doc["metadata"]["namespace"]), "keystrel");
    EXPECT_FALSE(Text(m.doc["metadata"]["name"]).empty());
  }
  auto replicasFit = [&](int64_t min, int64_t max) {
    EXPECT_GE(min, 2) << "at least the Deployment's two replicas";
    EXPECT_LE(min, max);
    EXPECT_LE(max * inFlight, kServerMaxWaiting)
        << "replicas beyond the consumer's waiting pull requests get no commands";
  };

  const YAML::Node keda = One(scaling, "ScaledObject");
  EXPECT_EQ(Text(keda["spec"]["scaleTargetRef"]["name"]), target);
  replicasFit(keda["spec"]["minReplicaCount"].as<int64_t>(0),
              keda["spec"]["maxReplicaCount"].as<int64_t>(0));
  ASSERT_EQ(keda["spec"]["triggers"].size(), 1u);
  const YAML::Node trigger = keda["spec"]["triggers"][0];
  EXPECT_EQ(Text(trigger["type"]), "nats-jetstream");
  const YAML::Node meta = trigger["metadata"];
  EXPECT_EQ(Text(meta["consumer"]), nats::Consumer::DurableName(cfg.NATS.Subscriber.QueueGroup))
      << "the queue group's durable";
  std::string stream;
  const YAML::Node command =
      One(manifests, "Job")["spec"]["template"]["spec"]["containers"][0]["command"];
  for (size_t i = 0; i + 1 < command.size(); ++i) {
    if (Text(command[i]) == "--stream") stream = Text(command[i + 1]);
  }
  EXPECT_EQ(Text(meta["stream"]), stream) << "the stream the Job creates";
  std::smatch host;
  ASSERT_TRUE(
      std::regex_match(cfg.NATS.URL, host, std::regex(R"((?:nats|tls)://([^:/]+)(:\d+)?)")));
  EXPECT_EQ(Text(meta["natsServerMonitoringEndpoint"]), host[1].str() + ":8222")
      << "the monitoring port of the NATS server keystrel uses";
  EXPECT_GT(std::stoll(Text(meta["lagThreshold"])), 0);

  const YAML::Node hpa = One(scaling, "HorizontalPodAutoscaler");
  EXPECT_EQ(Text(hpa["spec"]["scaleTargetRef"]["kind"]), "Deployment");
  EXPECT_EQ(Text(hpa["spec"]["scaleTargetRef"]["name"]), target);
  replicasFit(hpa["spec"]["minReplicas"].as<int64_t>(0), hpa["spec"]["maxReplicas"].as<int64_t>(0));
  ASSERT_EQ(hpa["spec"]["metrics"].size(), 1u);
  const YAML::Node metric = hpa["spec"]["metrics"][0];
  EXPECT_EQ(Text(metric["type"]), "External");
  EXPECT_EQ(Text(metric["external"]["metric"]["name"]), "keystrel_consumer_pending_commands");
  EXPECT_EQ(Text(metric["external"]["target"]["type"]), "AverageValue");
}

// The run-time packages of `install-deps.sh runtime`.
std::set<std::string> RuntimePackages() {
  const std::string script = ReadSourceFile("scripts/install-deps.sh");
  // The captured list ends at the first ")" after "packages=(", so a parenthesis in a comment
  // inside the list would cut it short.
  std::smatch m;
  EXPECT_TRUE(std::regex_search(script, m,
                                std::regex(R"re(= "runtime" \]; then\s*packages=\(([^)]*)\))re")))
      << "no runtime package list in install-deps.sh";
  std::set<std::string> out;
  // After a failed search m is empty, and the result is an empty set.
  std::string list = m.size() > 1 ? m[1].str() : "";
  // Drops shell comments to the end of their line; their words would otherwise count as packages.
  list = std::regex_replace(list, std::regex("#[^\n]*"), " ");
  std::stringstream words(list);
  for (std::string w; words >> w;) out.insert(w);
  return out;
}

TEST(Deploy, DockerfileBuildsOnBookwormWithTheProjectScriptAndRunsNonRoot) {
  const auto lines = Lines(ReadSourceFile("deploy/Dockerfile"));
  std::vector<std::string> stages;
  std::string text, lastUser, entrypoint;
  for (const auto& line : lines) {
    // The instructions are recognised in capitals at the start of a line. USER and ENTRYPOINT
    // overwrite earlier values, so the last of each is kept.
    if (line.starts_with("FROM ")) stages.push_back(line);
    if (line.starts_with("USER ")) lastUser = line.substr(5);
    if (line.starts_with("ENTRYPOINT ")) entrypoint = line;
    text += line + "\n";
  }
  ASSERT_GE(stages.size(), 2u);
  // The space after the tag rules out "bookworm-slim" for the first stage; the last stage may use
  // a slim variant, as its check has no space.
  EXPECT_TRUE(stages.front().starts_with("FROM debian:bookworm ")) << stages.front();
  EXPECT_TRUE(stages.back().starts_with("FROM debian:bookworm")) << stages.back();
  EXPECT_NE(text.find("./scripts/install-deps.sh"), std::string::npos);
  EXPECT_NE(text.find("install-deps.sh runtime"), std::string::npos);
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(cmake -S \. -B \S+ -DCMAKE_BUILD_TYPE=)")));
  EXPECT_NE(text.find("--target keystrel keystrelctl"), std::string::npos);
  ASSERT_FALSE(lastUser.empty()) << "the image must switch to a non-root user";
  // USER may be "user:group": "10001:10001" gives "10001". Without a colon find returns npos and
  // the whole text is compared.
  EXPECT_NE(lastUser.substr(0, lastUser.find(':')), "0");
  EXPECT_NE(lastUser.substr(0, lastUser.find(':')), "root");
  EXPECT_NE(entrypoint.find("keystrel"), std::string::npos);
}

// Runs `command` and gives its standard output, or nullopt when it could not run or failed.
std::optional<std::string> Output(const std::string& command) {
  // The deleter closes the pipe if an exception leaves the function early.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return std::nullopt;
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  // release() hands the pipe over, so it is closed once, and here the exit status can be read.
  if (pclose(pipe.release()) != 0) return std::nullopt;
  return out;
}

TEST(Deploy, RuntimePackagesHoldEveryLibraryTheProgramsLink) {
#ifdef KEYSTREL_SANITIZED
  GTEST_SKIP() << "sanitizer builds link their runtimes; the image is never built that way";
#endif
  const char* build = std::getenv("KEYSTREL_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  const std::set<std::string> runtime = RuntimePackages();
  ASSERT_FALSE(runtime.empty());
  for (const char* program : {"keystrel", "keystrelctl"}) {
    SCOPED_TRACE(program);
    const std::string path = (std::filesystem::path(build) / program).string();
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    // Lists the libraries the program names directly. Those that they need in turn are not looked
    // at here.
    auto dynamic = Output("readelf -d '" + path + "'");
    ASSERT_TRUE(dynamic.has_value()) << "readelf failed";
    std::smatch m;
    std::string rest = *dynamic;
    int needed = 0;
    while (std::regex_search(rest, m, std::regex(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])"))) {
      // Copied before rest is assigned, because m points into rest and is invalid afterwards.
      const std::string soname = m[1];
      rest = m.suffix();
      ++needed;
      auto owner = Output("dpkg -S '*/" + soname + "' 2>/dev/null");
      ASSERT_TRUE(owner.has_value()) << "no Debian package holds " << soname;
      // Several packages may hold a file of that name (libc6 and libc6-i386 both hold libm.so.6):
      // the library is covered when any of them is.
      std::vector<std::string> packages;
      for (const auto& line : Lines(*owner)) {
        // The line "libc6:amd64, libc6:i386: /usr/lib/libm.so.6" gives the owners "libc6:amd64,
        // libc6:i386", and cutting each at its colon leaves "libc6" twice. The empty last line
        // from Lines gives no owners.
        std::string owners = line.substr(0, line.find(": "));
        for (size_t start = 0; start < owners.size();) {
          size_t end = owners.find(", ", start);
          if (end == std::string::npos) end = owners.size();
          std::string package = owners.substr(start, end - start);
          packages.push_back(package.substr(0, package.find(':')));
          start = end + 2;
        }
      }
      const bool covered = std::any_of(packages.begin(), packages.end(), [&](const auto& p) {
        // libc6 and libgcc-s1 are part of every Debian image.
        return p == "libc6" || p == "libgcc-s1" || runtime.contains(p);
      });
      EXPECT_TRUE(covered) << soname << " comes from " << packages.front()
                           << ", which install-deps.sh runtime lacks";
    }
    // Catches a change in readelf's output that would leave the loop with nothing to check.
    EXPECT_GT(needed, 0);
  }
}

}  // namespace
}  // namespace keystrel::testing
