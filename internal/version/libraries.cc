#include "internal/version/libraries.h"

#include <curl/curl.h>
#include <nats/nats.h>
#include <openssl/crypto.h>

namespace keystrel::version {

std::vector<Library> LinkedLibraries() {
  return {
      {"libnats", nats_GetVersion()},
      {"libcurl", curl_version_info(CURLVERSION_NOW)->version},
      {"OpenSSL", OpenSSL_version(OPENSSL_VERSION_STRING)},
  };
}

}  // namespace keystrel::version
