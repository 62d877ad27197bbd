#include "runkit/telemetry/resource.h"

#include <errno.h>

#include <optional>

#include "runkit/base/ascii.h"
#include "runkit/base/log.h"
#include "runkit/base/percent.h"
#include "runkit/base/split.h"
#include "runkit/telemetry/env.h"

namespace runkit::telemetry {
namespace {

// The pairs of OTEL_RESOURCE_ATTRIBUTES, or nullopt when any member does not read.
std::optional<Attributes> ParseResourceAttributes(std::string_view text) {
  Attributes attrs;
  for (std::string_view member : SplitList(text)) {
    size_t eq = member.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    auto key = PercentDecode(TrimBlanks(member.substr(0, eq)));
    auto value = PercentDecode(TrimBlanks(member.substr(eq + 1)));
    if (!key || key->empty() || !value) return std::nullopt;
    SetAttribute(attrs, *key, std::move(*value));
  }
  return attrs;
}

}  // namespace

Resource Merge(const Resource& base, const Resource& updating) {
  Resource out = base;
  for (const Attribute& a : updating.attributes) SetAttribute(out.attributes, a.key, a.value);
  if (!updating.schemaUrl.empty()) out.schemaUrl = updating.schemaUrl;
  return out;
}

Resource ResourceFromEnvironment() {
  Resource r;
  // The glibc name of the program without its directory: for /usr/bin/app, service.name starts out
  // as "unknown_service:app".
  std::string exe = program_invocation_short_name != nullptr ? program_invocation_short_name : "";
  SetAttribute(r.attributes, "service.name",
               exe.empty() ? std::string("unknown_service") : "unknown_service:" + exe);
  SetAttribute(r.attributes, "telemetry.sdk.name", std::string(kSdkName));
  SetAttribute(r.attributes, "telemetry.sdk.language", std::string(kSdkLanguage));
  SetAttribute(r.attributes, "telemetry.sdk.version", std::string(kSdkVersion));
  if (std::string text = EnvValue("OTEL_RESOURCE_ATTRIBUTES"); !text.empty()) {
    if (auto attrs = ParseResourceAttributes(text)) {
      for (Attribute& a : *attrs) SetAttribute(r.attributes, a.key, std::move(a.value));
    } else {
      // The value may hold anything the operator put there; it is not repeated.
      LogLine("Warning: ignoring OTEL_RESOURCE_ATTRIBUTES: not a list of key=value pairs");
    }
  }
  if (std::string name = EnvValue("OTEL_SERVICE_NAME"); !name.empty()) {
    SetAttribute(r.attributes, "service.name", std::move(name));
  }
  return r;
}

}  // namespace runkit::telemetry
