#pragma once

#include "cmd/admin/cli.hpp"
#include "cmd/admin/commands.hpp"

namespace kelvora::admin {

// admin verify [--letter ID] [--since DATE] [--jobs N]: recomputes the letter chains and the seals; one
// line per broken letter or seal, exit status 1 on any.
Status Verify(Session& session, const Args& args);
CommandSpec VerifySpec();

// admin seal: closes the current period now (as the server's seal job does at each period's end).
Status Seal(Session& session, const Args& args);
CommandSpec SealSpec();

}  // namespace kelvora::admin
