// Whole-file reads: the Kubernetes service-account token, command files.
#pragma once

#include <string>

#include "runkit/base/error.h"

namespace runkit {

// The whole content of the file at `path`, byte for byte (nothing trimmed). Errors read like
// Go's os package: "open <path>: no such file or directory", "read <path>: is a directory".
Result<std::string> ReadFile(const std::string& path);

}  // namespace runkit
