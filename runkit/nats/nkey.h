// The NATS credential files keystrel and keystrelctl read: an NKey seed file and a user
// credentials file (a user JWT with its NKey seed). They are checked when a connection is set
// up, so that a wrong file is reported by its name before anything connects; libnats reads them
// again at every connection.
//
// No text these functions return holds a seed or a JWT, and the copies they make of a seed are
// wiped before they are freed.
#pragma once

#include <string>
#include <string_view>

#include "runkit/base/error.h"

namespace runkit::nats {

// The public key ("U" and 55 more characters) of the user NKey seed `seed` ("SU" and 56 more).
// Errors say what is wrong without showing the seed: "not an NKey seed: ..." (a character
// outside the seed alphabet, a wrong length, a checksum that does not match), "the NKey seed
// is not a user's (it is an account's)".
Result<std::string> UserPublicKey(std::string_view seed);

// The user seed of a seed file: its first line that starts with "SU" after leading blanks, as
// libnats finds it. Error: "no NKey user seed (a line starting with SU) in the file".
Result<std::string> SeedOfFile(std::string_view text);

// Checks a credentials file's text: the blocks that follow its first two "-----BEGIN ...-----"
// lines are a user JWT and a user NKey seed, as libnats reads them. Gives the public key of the
// seed. Errors: "no user JWT (a -----BEGIN NATS USER JWT----- block) in the file", "the user
// JWT is malformed", "no NKey seed (a -----BEGIN USER NKEY SEED----- block) in the file", and
// UserPublicKey's errors for the seed.
Result<std::string> CredentialsUser(std::string_view text);

// Overwrites `secret` with zeros so that the optimiser keeps the stores, then empties it.
void Wipe(std::string& secret);

}  // namespace runkit::nats
