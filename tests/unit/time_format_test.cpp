#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "internal/util/json.hpp"
#include "internal/util/time.hpp"

namespace kelvora {
namespace {

// Answers show times in the process's zone; the offsets remembered per second must follow the zone
// across daylight-saving changes and zone changes.
TEST(TimeFormat, LocalZoneText) {
    struct Case {
        const char* zone;
        const char* at;
        const char* want;
    } cases[] = {
        {"UTC", "2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z"},
        {"UTC", "2026-01-02T03:04:05.5Z", "2026-01-02T03:04:05.5Z"},
        {"UTC", "2026-01-02T03:04:05.000100Z", "2026-01-02T03:04:05.0001Z"},
        {"UTC", "0999-12-31T23:59:59.999999Z", "0999-12-31T23:59:59.999999Z"},
        {"UTC", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
        {"Asia/Jakarta", "2026-01-02T03:04:05.123456Z", "2026-01-02T10:04:05.123456+07:00"},
        {"Asia/Jakarta", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
        {"Asia/Kathmandu", "2026-06-30T20:00:00Z", "2026-07-01T01:45:00+05:45"},
        // Either side of the spring change of 2026 (8 March, 02:00 local).
        {"America/St_Johns", "2026-03-08T05:29:59Z", "2026-03-08T01:59:59-03:30"},
        {"America/St_Johns", "2026-03-08T05:30:00Z", "2026-03-08T03:00:00-02:30"},
        {"Etc/GMT+12", "2026-01-01T11:00:00.01Z", "2025-12-31T23:00:00.01-12:00"},
    };
    std::optional<std::string> saved;
    if (const char* tz = std::getenv("TZ")) saved = tz;
    for (const auto& tc : cases) {
        setenv("TZ", tc.zone, 1);
        tzset();
        LocalZoneChanged();
        auto at = ParseRfc3339(tc.at);
        ASSERT_TRUE(at) << tc.at;
        EXPECT_EQ(FormatRfc3339(*at), tc.want) << tc.zone << " " << tc.at;
        EXPECT_EQ(TimeJson(*at), json::value(tc.want)) << tc.zone << " " << tc.at;
        // The second read comes from the remembered offset.
        EXPECT_EQ(FormatRfc3339(*at), tc.want) << tc.zone << " " << tc.at;
    }
    if (saved) {
        setenv("TZ", saved->c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    LocalZoneChanged();
}

}  // namespace
}  // namespace kelvora
