/*
 * Declares an abstract read of the whole title list and the final implementation behind it, which
 * keeps the executor given at construction; a failed read comes back as an error in the Result.
 */
#pragma once

#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/db.hpp"
#include "internal/entities/user.hpp"
#include "internal/util/error.hpp"

namespace kelvora {

// The job titles.
class TitleRepository {
public:
    virtual ~TitleRepository() = default;

    // Every title, by name.
    virtual Result<std::vector<Title>> ListAll(const Context& ctx) const = 0;
};

class TitleRepositoryImpl final : public TitleRepository {
public:
    explicit TitleRepositoryImpl(DbExecutor db) : db_(db) {}

    Result<std::vector<Title>> ListAll(const Context& ctx) const override;

private:
    DbExecutor db_;
};

}  // namespace kelvora
