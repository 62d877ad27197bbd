// The libFuzzer entry of every fuzz target: fuzz/CMakeLists.txt builds this file once per
// target with KEYSTREL_FUZZ_CHECK naming its function of fuzz/checks.h. A broken property
// aborts, so that libFuzzer keeps the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string broken = keystrel::fuzz::KEYSTREL_FUZZ_CHECK(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!broken.empty()) {
    std::fprintf(stderr, "property broken: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
