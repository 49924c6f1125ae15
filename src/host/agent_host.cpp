// The agent host (the Runner and dashboard arrive in later changes).
#include "host/agent_host.hpp"

namespace inkfold {

Status runAgent(Logger&, const Config&) { return fail("run: the agent host is not available in this build yet"); }

}  // namespace inkfold
