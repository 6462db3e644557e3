#pragma once

#include <string_view>

#include "internal/appcontext/context.hpp"
#include "internal/db/database.hpp"
#include "internal/entities/letter.hpp"
#include "internal/util/error.hpp"

namespace kelvora {

// Table app_settings. Takes part in the transaction the context carries.
class AppSettingRepository {
public:
    explicit AppSettingRepository(DbExecutor db) : db_(db) {}

    // The setting, or "record not found".
    Result<AppSetting> Get(const Context& ctx, std::string_view key) const;
    // Inserts the key with the map, or replaces the map of an existing key (and its updated_at).
    Status Upsert(const Context& ctx, std::string_view key, const JSONB& value) const;
    // The setting with its row locked until the transaction ends; a missing key is first inserted with
    // an empty map (undone with the transaction), so that there is always a row to lock. Callers that
    // read-modify-write the same key in overlapping transactions are serialised here, also across
    // service processes.
    Result<AppSetting> GetForUpdate(const Context& ctx, std::string_view key) const;

private:
    DbExecutor db_;
};

}  // namespace kelvora
