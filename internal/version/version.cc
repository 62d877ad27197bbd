#include "internal/version/version.h"

#include <fmt/format.h>

namespace keystrel::version {

std::string VersionText(std::string_view program, const std::vector<Library>& libraries) {
  std::string out =
      fmt::format("{} {}\ncommit: {}\nbuild type: {}\n", program, kVersion, kCommit, kBuildType);
  for (const Library& library : libraries) {
    out += fmt::format("{}: {}\n", library.name, library.version);
  }
  return out;
}

}  // namespace keystrel::version
