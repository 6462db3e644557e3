#include "internal/repository/app_setting_repository.hpp"

#include "internal/repository/record.hpp"
#include "internal/repository/tables.hpp"

namespace kelvora {

namespace {

constexpr std::string_view kWhereKey = "key = $1";
constexpr std::string_view kUpsert =
    "INSERT INTO app_settings(key, value) VALUES($1, $2) "
    "ON CONFLICT(key) DO UPDATE SET value = EXCLUDED.value, updated_at = CURRENT_TIMESTAMP";
// A locking read follows a concurrent writer's update to the row's newest committed version.
constexpr std::string_view kLock =
    "SELECT key, value, created_at, updated_at FROM app_settings WHERE key = $1 FOR UPDATE";
// A missing key gets a row to lock; a concurrent first insert makes this wait until that one ends.
constexpr std::string_view kEnsure =
    "INSERT INTO app_settings(key, value) VALUES($1, '{}'::jsonb) ON CONFLICT(key) DO NOTHING";

}  // namespace

Result<AppSetting> AppSettingRepositoryImpl::Get(const Context& ctx, std::string_view key) const {
    return record::First(db_, ctx, tables::AppSettings(), kWhereKey, {Param(key)});
}

Status AppSettingRepositoryImpl::Upsert(const Context& ctx, std::string_view key, const JSONB& value) const {
    WriteBatch batch;
    Upsert(key, value, batch);
    return batch.Run(ctx, db_);
}

void AppSettingRepositoryImpl::Upsert(std::string_view key, const JSONB& value, WriteBatch& batch) const {
    batch.Add({std::string(kUpsert), {Param(key), Param(value)}});
}

Result<AppSetting> AppSettingRepositoryImpl::GetForUpdate(const Context& ctx, std::string_view key) const {
    // The row exists after the first registration, so the common case is one statement.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto rows = db_.Exec(ctx, kLock, {Param(key)});
        if (!rows) return Fail(rows.error());
        auto settings = record::ReadAll(tables::AppSettings(), *rows);
        if (!settings) return Fail(settings.error());
        if (!settings->empty()) return std::move(settings->front());
        if (attempt == 0) {
            if (auto ensured = db_.Exec(ctx, kEnsure, {Param(key)}); !ensured) return Fail(ensured.error());
        }
    }
    return Fail(Error::NotFound());
}

}  // namespace kelvora
