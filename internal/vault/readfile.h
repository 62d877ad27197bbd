// Whole-file reads, for the Kubernetes service-account token.
#pragma once

#include <string>

#include "runkit/base/error.h"

namespace keystrel::vault {

// The whole content of the file at `path`, byte for byte (nothing trimmed). Errors read like
// the operating system's: "open <path>: no such file or directory", "read <path>: ...".
runkit::Result<std::string> readFile(const std::string& path);

}  // namespace keystrel::vault
