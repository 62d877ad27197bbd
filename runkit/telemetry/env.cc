#include "runkit/telemetry/env.h"

#include <cstdlib>

namespace runkit::telemetry {

std::string EnvValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

std::string EnvValue(const char* tracesName, const char* genericName) {
  std::string v = EnvValue(tracesName);
  return v.empty() ? EnvValue(genericName) : v;
}

}  // namespace runkit::telemetry
