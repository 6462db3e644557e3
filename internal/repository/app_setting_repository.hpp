#pragma once

#include <string_view>

#include "internal/appcontext/context.hpp"
#include "internal/db/db.hpp"
#include "internal/entities/letter.hpp"
#include "internal/util/error.hpp"

namespace kelvora {

// Table app_settings.
class AppSettingRepository {
public:
    virtual ~AppSettingRepository() = default;

    // The setting, or "record not found".
    virtual Result<AppSetting> Get(const Context& ctx, std::string_view key) const = 0;
    // Inserts the key with the map, or replaces the map of an existing key (and its updated_at).
    virtual Status Upsert(const Context& ctx, std::string_view key, const JSONB& value) const = 0;
    virtual void Upsert(std::string_view key, const JSONB& value, WriteBatch& batch) const = 0;
    // The setting with its row locked until the transaction ends; a missing key is first inserted with
    // an empty map (undone with the transaction), so that there is always a row to lock. Callers that
    // read-modify-write the same key in overlapping transactions are serialised here, also across
    // service processes.
    virtual Result<AppSetting> GetForUpdate(const Context& ctx, std::string_view key) const = 0;
};

class AppSettingRepositoryImpl final : public AppSettingRepository {
public:
    explicit AppSettingRepositoryImpl(DbExecutor db) : db_(db) {}

    Result<AppSetting> Get(const Context& ctx, std::string_view key) const override;
    Status Upsert(const Context& ctx, std::string_view key, const JSONB& value) const override;
    void Upsert(std::string_view key, const JSONB& value, WriteBatch& batch) const override;
    Result<AppSetting> GetForUpdate(const Context& ctx, std::string_view key) const override;

private:
    DbExecutor db_;
};

}  // namespace kelvora
