#include "internal/repository/app_setting_repository.hpp"

#include "internal/repository/letter_tables.hpp"
#include "internal/repository/record.hpp"

namespace kelvora {

namespace {

constexpr std::string_view kWhereKey = "key = $1";
constexpr std::string_view kUpsert =
    "INSERT INTO app_settings(key, value) VALUES($1, $2) "
    "ON CONFLICT(key) DO UPDATE SET value = EXCLUDED.value, updated_at = CURRENT_TIMESTAMP";
// ON CONFLICT DO UPDATE waits for a concurrent holder of the row and then returns the latest committed
// value, which a plain read followed by SELECT ... FOR UPDATE would need two statements for.
constexpr std::string_view kEnsureAndLock =
    "INSERT INTO app_settings(key, value) VALUES($1, '{}'::jsonb) "
    "ON CONFLICT(key) DO UPDATE SET value = app_settings.value "
    "RETURNING key, value, created_at, updated_at";

}  // namespace

Result<AppSetting> AppSettingRepository::Get(const Context& ctx, std::string_view key) const {
    return record::First(DBFromContext(ctx, db_), ctx, letter_tables::AppSettings(), kWhereKey, {Param(key)});
}

Status AppSettingRepository::Upsert(const Context& ctx, std::string_view key, const JSONB& value) const {
    auto rows = DBFromContext(ctx, db_).Exec(ctx, kUpsert, {Param(key), Param(value)});
    if (!rows) return Fail(rows.error());
    return {};
}

Result<AppSetting> AppSettingRepository::GetForUpdate(const Context& ctx, std::string_view key) const {
    auto rows = DBFromContext(ctx, db_).Exec(ctx, kEnsureAndLock, {Param(key)});
    if (!rows) return Fail(rows.error());
    auto settings = record::ReadAll(letter_tables::AppSettings(), *rows);
    if (!settings) return Fail(settings.error());
    if (settings->empty()) return Fail(Error::NotFound());
    return std::move(settings->front());
}

}  // namespace kelvora
