// Base64 of RFC 4648 with the standard alphabet (A-Z, a-z, 0-9, "+", "/") and "=" padding.
//
// Both functions are pure: bytes in, bytes out, no state, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "runkit/base/error.h"

namespace keystrel::service {

// The padded encoding of `data`. The empty input gives the empty text.
std::string EncodeBase64(std::string_view data);

// Decodes `encoded`. Padding is required; carriage returns and line feeds are skipped wherever
// they stand; non-zero bits left over in a padded final group are ignored. Any other byte
// outside the alphabet, missing or misplaced padding, bytes after the padding, or a truncated
// final group fail with "illegal base64 data at input byte N", N being the zero-based offset
// into `encoded` that the decoder blames (the offending byte, or the input length when the
// text ends too early). The empty input decodes to the empty text.
runkit::Result<std::string> DecodeBase64(std::string_view encoded);

}  // namespace keystrel::service
