#pragma once

#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/database.hpp"
#include "internal/entities/user.hpp"
#include "internal/util/error.hpp"

namespace kelvora {

// The job titles, on the shared pool. Virtual so that a service can be tested with a stand-in.
class TitleRepository {
public:
    explicit TitleRepository(DbExecutor db) : db_(db) {}
    virtual ~TitleRepository() = default;

    // Every title, by name.
    virtual Result<std::vector<Title>> ListAll(const Context& ctx);

private:
    DbExecutor db_;
};

}  // namespace kelvora
