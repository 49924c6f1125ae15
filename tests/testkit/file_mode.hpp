// How private a file or folder is, as the tests see it: permission bits on POSIX. On Windows, which
// has no permission bits, an access list granting the owning account alone (nothing inherited)
// reads as 0700 for folders and executables and 0600 for other files, and anything else as 0.
#pragma once

#include <filesystem>

namespace inkfold::testkit {

// The permission bits (07777) of `path` itself (a link is not followed); 0 when it is missing.
unsigned fileMode(const std::filesystem::path& path);

// Whether this system keeps the access a file was created with. Always on POSIX and Windows;
// not under Wine, which keeps only Unix permission bits and hands back an access list made from
// them, so owner-only access can be checked there on Windows itself only.
bool accessModesKept();

}  // namespace inkfold::testkit

// Ends the calling test as skipped where access modes are not kept (see accessModesKept).
#define INKFOLD_SKIP_UNLESS_ACCESS_MODES_KEPT()                                                   \
  do {                                                                                           \
    if (!::inkfold::testkit::accessModesKept())                                                  \
      GTEST_SKIP() << "this system does not keep access lists (Wine): checked on Windows itself"; \
  } while (0)
