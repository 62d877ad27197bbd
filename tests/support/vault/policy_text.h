// Vault ACL policy text, read as the Vault server reads it: HCL version 1 (or JSON), with the
// top-level keys "name" and "path", each path block holding "capabilities" (or the legacy
// "policy" word) and the other keys a path block may carry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runkit/base/error.h"

namespace keystrel::testing {

struct PolicyPathRule {
  std::string path;                       // as written, e.g. "secret/data/*"
  std::vector<std::string> capabilities;  // e.g. {"read", "list"}; {"deny"} alone for deny
};

struct ParsedPolicy {
  std::vector<PolicyPathRule> paths;  // in the order written
};

// Parses `text`. On failure the error message is the text the server answers with, beginning
// "failed to parse policy: " (e.g. "failed to parse policy: At 2:13: expected '/' for comment").
runkit::Result<ParsedPolicy> ParsePolicyText(std::string_view text);

}  // namespace keystrel::testing
