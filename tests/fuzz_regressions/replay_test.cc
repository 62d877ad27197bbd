// Replays every saved input of every fuzz target (tests/fuzz_regressions/<target>/, the inputs
// that once broke it, and fuzz/corpus/<target>/, its seeds) through the target's checks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/checks.h"

namespace keystrel::fuzz {
namespace {

namespace fs = std::filesystem;

// Pairs a directory name with the check for its files; an empty string from the check means that
// the input passed.
struct Target {
  const char* name;
  std::string (*check)(std::string_view);
};

constexpr Target kTargets[] = {
    {"decode_command", CheckDecodeCommand},
    {"inputs", CheckInputs},
    {"base64", CheckBase64},
    {"duration", CheckDuration},
    {"config", CheckConfig},
    {"response_writer", CheckResponseWriter},
    {"set_secret", CheckSetSecret},
    {"request_reader", CheckRequestReader},
    {"parse_url", CheckParseURL},
    {"baggage", CheckBaggage},
    {"tracestate", CheckTraceState},
};

// Falls back to the working directory when the variable is unset or empty.
fs::path SourceDir() {
  const char* dir = std::getenv("KEYSTREL_SOURCE_DIR");
  return dir != nullptr && *dir != '\0' ? fs::path(dir) : fs::path(".");
}

std::vector<fs::path> Inputs(const std::string& target) {
  std::vector<fs::path> out;
  for (const char* root : {"tests/fuzz_regressions", "fuzz/corpus"}) {
    fs::path dir = SourceDir() / root / target;
    // With an error code, a missing directory gives an empty iteration instead of an exception, so
    // a target without regressions still yields its seeds.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (e.is_regular_file()) out.push_back(e.path());
    }
  }
  return out;
}

std::string Read(const fs::path& p) {
  // Binary mode keeps the bytes exactly as they were saved.
  std::ifstream in(p, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(FuzzRegressions, EverySavedInputKeepsItsProperties) {
  size_t replayed = 0;
  for (const Target& t : kTargets) {
    SCOPED_TRACE(t.name);
    auto inputs = Inputs(t.name);
    // Without this, a wrong source directory would replay nothing and still pass.
    EXPECT_FALSE(inputs.empty()) << "no seeds for " << t.name << " under " << SourceDir();
    for (const fs::path& p : inputs) {
      SCOPED_TRACE(p.string());
      EXPECT_EQ(t.check(Read(p)), "");
      ++replayed;
    }
  }
  RecordProperty("replayed", int(replayed));
}

}  // namespace
}  // namespace keystrel::fuzz
