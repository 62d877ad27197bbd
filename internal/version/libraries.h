// The libraries keystrel links that a deployment may need to know the versions of.
#pragma once

#include <vector>

#include "internal/version/version.h"

namespace keystrel::version {

// libnats, libcurl and OpenSSL, each with the version it reports at run time (the one loaded,
// which for a shared library may be newer than the one built against).
std::vector<Library> LinkedLibraries();

}  // namespace keystrel::version
