// Direct children whose exit status their starter waits for. While the agent adopts orphans
// (a child subreaper), the sweep that reaps ended orphans leaves these alone.
#pragma once

#include <sys/types.h>

namespace inkfold {

// fork(), with the new child recorded as one whose starter reaps it before any sweep can see
// it. In the child it returns 0 as fork does (and nothing may be called there but
// async-signal-safe functions, as after any fork in a threaded process).
pid_t forkOwnChild();

// After the starter has reaped `pid`.
void forgetOwnChild(pid_t pid);

}  // namespace inkfold
