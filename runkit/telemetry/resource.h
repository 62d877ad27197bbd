// Resource: the attributes that describe the process that makes the spans (service name,
// version, environment...), with the schema URL their names follow.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runkit/telemetry/attributes.h"

namespace runkit::telemetry {

// The schema of the semantic conventions keystrel's attribute names follow.
inline constexpr std::string_view kSchemaURL = "https://opentelemetry.io/schemas/1.32.0";

// Our own SDK's identity (semantic conventions reserve "opentelemetry" for the official SDKs).
inline constexpr std::string_view kSdkName = "runkit";
inline constexpr std::string_view kSdkLanguage = "cpp";
inline constexpr std::string_view kSdkVersion = "1.0.0";

struct Resource {
  Attributes attributes;  // keys unique
  std::string schemaUrl;
};

// `base` with every attribute of `updating` set over it (the updating value wins, even when
// empty). The schema URL is the one that is not empty, or `updating`'s when both are set.
Resource Merge(const Resource& base, const Resource& updating);

// The resource the SDK derives from the process: "service.name" as "unknown_service:" followed
// by the executable's name, the "telemetry.sdk.*" attributes, then the pairs of
// OTEL_RESOURCE_ATTRIBUTES ("k=v,k2=v2", percent-encoded values) and OTEL_SERVICE_NAME as
// "service.name" over them. An OTEL_RESOURCE_ATTRIBUTES that does not read (a member without
// "=", an empty key, a bad escape) is ignored as a whole, with a warning on the plain line log
// that does not repeat its text. No schema URL.
Resource ResourceFromEnvironment();

}  // namespace runkit::telemetry
