// `inkfold-agent release keygen|sign`: the pool operator's tools for signed releases.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace inkfold {

// keygen -out PREFIX: writes PREFIX.key (the private key, base64, owner-only; refuses to
// overwrite) and PREFIX.pub, and prints the public key as `update.public_key` takes it.
// sign -key FILE MANIFEST: writes MANIFEST.sig, the raw 64-byte signature of its exact bytes.
Status releaseCommand(const std::vector<std::string>& args, std::ostream& out);

}  // namespace inkfold
