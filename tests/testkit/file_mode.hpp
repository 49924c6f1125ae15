// How private a file or folder is, as the tests see it: permission bits on POSIX. On Windows, which
// has no permission bits, an access list granting the owning account alone (nothing inherited)
// reads as 0700 for folders and executables and 0600 for other files, and anything else as 0.
#pragma once

#include <filesystem>

namespace inkfold::testkit {

// The permission bits (07777) of `path` itself (a link is not followed); 0 when it is missing.
unsigned fileMode(const std::filesystem::path& path);

}  // namespace inkfold::testkit
