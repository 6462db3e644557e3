#pragma once

#include "cmd/admin/cli.hpp"
#include "cmd/admin/commands.hpp"

namespace kelvora::admin {

// admin migrate [--status] [--dir DIR]: applies the numbered SQL files of DIR (db/migrations) that the
// database's schema_migrations does not list, each in its own transaction, under an advisory lock.
Status Migrate(Session& session, const Args& args);

CommandSpec MigrateSpec();

}  // namespace kelvora::admin
