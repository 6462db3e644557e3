#pragma once

#include <memory>
#include <vector>

#include "cmd/admin/admin_store.hpp"
#include "cmd/admin/cli.hpp"
#include "internal/appcontext/context.hpp"
#include "internal/db/pool.hpp"
#include "internal/db/transaction.hpp"
#include "internal/repository/app_setting_repository.hpp"
#include "internal/repository/attachment_text_repository.hpp"
#include "internal/repository/department_repository.hpp"
#include "internal/repository/user_repository.hpp"
#include "internal/util/error.hpp"

namespace kelvora::admin {

// The database and the repositories one command works with.
struct Session {
    // Reads infra/<mode>.yaml (mode from ENV_MODE, as the server does) and connects.
    static Result<std::unique_ptr<Session>> Open();

    explicit Session(std::shared_ptr<Postgres> p)
        : pool(std::move(p)),
          tx(*pool),
          users(DbExecutor(*pool)),
          departments(DbExecutor(*pool)),
          settings(DbExecutor(*pool)),
          texts(DbExecutor(*pool)),
          store(DbExecutor(*pool), tx) {}

    std::shared_ptr<Postgres> pool;
    TxManager tx;
    UserRepositoryImpl users;
    DepartmentRepositoryImpl departments;
    AppSettingRepositoryImpl settings;
    AttachmentTextRepositoryImpl texts;
    AdminStore store;
    std::string ocr_languages;  // search.ocr-languages of the configuration
    const Context ctx = Context::Background();
};

struct Command {
    CommandSpec spec;
    // Writes its outcome to standard output; an error is printed by the caller.
    Status (*run)(Session& session, const Args& args);
};

// Every command, in the order the help lists them.
const std::vector<Command>& Commands();

}  // namespace kelvora::admin
