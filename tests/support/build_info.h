// What keystrel is expected to say about its build: the version, commit and build type of this
// same build (internal/version), and the versions of libnats, libcurl and OpenSSL as the tests
// ask the libraries themselves, in the order keystrel names them.
#pragma once

#include <curl/curl.h>
#include <nats/nats.h>
#include <openssl/crypto.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/version/version.h"

namespace keystrel::testing {

// {name, version} of each library keystrel reports.
inline std::vector<std::pair<std::string, std::string>> ExpectedLibraries() {
  return {{"libnats", nats_GetVersion()},
          {"libcurl", curl_version_info(CURLVERSION_NOW)->version},
          {"OpenSSL", OpenSSL_version(OPENSSL_VERSION_STRING)}};
}

// The whole "/info" document: its three fixed members, then the build's.
inline std::string ExpectedInfoDocument() {
  std::string doc =
      R"({"name":"keystrel","version":"1.0.0","description":"Secret management service for workflow automation")";
  doc += R"(,"commit":")" + std::string(version::kCommit) + R"(","build_type":")" +
         std::string(version::kBuildType) + "\"";
  const auto libraries = ExpectedLibraries();
  const char* const keys[] = {"libnats", "libcurl", "openssl"};
  for (size_t i = 0; i < libraries.size(); ++i) {
    doc += std::string(",\"") + keys[i] + "\":\"" + libraries[i].second + "\"";
  }
  return doc + "}";
}

}  // namespace keystrel::testing
