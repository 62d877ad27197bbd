// Reading tracing's environment variables: unset and empty are the same.
#pragma once

#include <string>

namespace runkit::telemetry {

// The variable's text, or "" when it is unset.
std::string EnvValue(const char* name);

// The first of the two variables that is set and not empty ("" when neither is): the
// per-signal form (OTEL_EXPORTER_OTLP_TRACES_...) wins over the generic one.
std::string EnvValue(const char* tracesName, const char* genericName);

}  // namespace runkit::telemetry
