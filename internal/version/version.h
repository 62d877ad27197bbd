// What this build of keystrel is, as `keystrel --version`, `keystrelctl --version` and "/info"
// report it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace keystrel::version {

// The project's version (CMakeLists.txt), "1.0.0".
extern const std::string_view kVersion;
// The full hash of the commit the build was made from, with "-dirty" after it when tracked
// files differed from that commit; "unknown" when the sources were not a git checkout (the
// container image passes the commit in). Taken at every build (cmake/build_info.cmake).
extern const std::string_view kCommit;
// CMake's build type ("RelWithDebInfo", "Release", ...).
extern const std::string_view kBuildType;

// A library linked into the program, with the version it reports at run time.
struct Library {
  std::string_view name;  // "libnats", "libcurl", "OpenSSL"
  std::string version;
};

// The text of `--version`: "<program> <version>", "commit: <commit>", "build type: <type>", and
// "<name>: <version>" for each library, one per line.
std::string VersionText(std::string_view program, const std::vector<Library>& libraries);

}  // namespace keystrel::version
