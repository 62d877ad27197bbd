/*
 * Copies environment text into strings and, given two names, asks for the second only when the
 * first yields nothing.
 */
#include "runkit/telemetry/env.h"

#include <cstdlib>

namespace runkit::telemetry {

std::string EnvValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

std::string EnvValue(const char* traces_name, const char* generic_name) {
  std::string v = EnvValue(traces_name);
  return v.empty() ? EnvValue(generic_name) : v;
}

}  // namespace runkit::telemetry
