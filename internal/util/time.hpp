#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvora {

// PostgreSQL keeps microseconds, so the service clock is read at that precision.
using Time = std::chrono::sys_time<std::chrono::microseconds>;

// 0001-01-01T00:00:00Z, the empty value of a time.
inline constexpr Time kZeroTime = Time(std::chrono::microseconds(-62135596800LL * 1000000LL));

inline bool IsZero(const Time& t) { return t == kZeroTime; }

Time Now();

// RFC 3339 in the process's local time zone ("Z" under UTC), fraction trimmed of trailing zeros.
std::string FormatRfc3339(const Time& t);
// Room that FormatRfc3339To needs.
inline constexpr std::size_t kMaxTimeText = 48;
// The same text written into buf (kMaxTimeText bytes); returns its length.
std::size_t FormatRfc3339To(char* buf, const Time& t);
// Call after changing the process's zone (TZ and tzset): the formatters remember offsets.
void LocalZoneChanged();
// RFC 3339 in UTC, for statement parameters.
std::string FormatUtc(const Time& t);
// RFC 3339 with a fraction of any length and a zone ("Z" or +hh:mm).
std::optional<Time> ParseRfc3339(std::string_view s);
// PostgreSQL's text form of timestamptz: "2026-01-02 03:04:05.123456+07" (offset may carry minutes).
std::optional<Time> ParsePgTimestamp(std::string_view s);

}  // namespace kelvora
