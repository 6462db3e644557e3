/*
 * Converts between microsecond timestamps and text. Formatting shifts the instant by a zone offset
 * and splits it into calendar fields; parsing reads the wall time with one shared routine, after
 * which each parser reads its own form of offset and subtracts it. Local offsets are cached per
 * thread and tied to a shared generation counter, which has to be raised whenever the process's
 * zone changes.
 */
#include "internal/util/time.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <ctime>

namespace kelvora {

namespace {

using std::chrono::microseconds;

constexpr std::int64_t kMicrosPerSecond = 1000000;

// Days since 1970-01-01 for a proleptic Gregorian date.
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day last; January and February belong to
    // the year before.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted by 399 to round down: year -1
    // falls in era -1.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // The month term gives the days before a month counted from March: 0 for March, 31 for April,
    // 61 for May. Adding -3 to an unsigned month wraps around but still yields the right index.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    // For 1970-01-01 the sum is 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month, day, hour, minute, second;
    std::int64_t micros;
};

// The inverse of DaysFromCivil, with the clock added. Remainders are made non-negative first, so
// -1 microsecond becomes second 86399 of day -1 with fraction 999999: 1969-12-31T23:59:59.999999.
Civil CivilFromMicros(std::int64_t us) {
    std::int64_t secs = us / kMicrosPerSecond;
    std::int64_t frac = us % kMicrosPerSecond;
    if (frac < 0) {
        frac += kMicrosPerSecond;
        --secs;
    }
    std::int64_t days = secs / 86400;
    std::int64_t rem = secs % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    // Leap days are taken out before dividing by 365. The last term keeps the era's final day,
    // 146096, in year 399 instead of 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    // Indexes 0 to 9 are March to December; 10 and 11 are January and February, which belong to
    // the next calendar year.
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
    return {y,
            m,
            d,
            static_cast<unsigned>(rem / 3600),
            static_cast<unsigned>(rem % 3600 / 60),
            static_cast<unsigned>(rem % 60),
            frac};
}

char* Put2(char* p, unsigned v) {
    p[0] = static_cast<char>('0' + v / 10 % 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}

// The text of t at that offset into buf (kMaxTimeText bytes at least); returns its end. Years outside
// 0..9999 take the general formatter.
char* FormatTo(char* buf, const Time& t, long offset_seconds) {
    // Splitting the shifted instant as if it were UTC yields the wall time at that offset.
    const std::int64_t us = t.time_since_epoch().count() + static_cast<std::int64_t>(offset_seconds) * kMicrosPerSecond;
    Civil c = CivilFromMicros(us);
    char* p = buf;
    if (c.year >= 0 && c.year <= 9999) {
        const auto y = static_cast<unsigned>(c.year);
        p = Put2(p, y / 100);
        p = Put2(p, y % 100);
        *p++ = '-';
        p = Put2(p, c.month);
        *p++ = '-';
        p = Put2(p, c.day);
        *p++ = 'T';
        p = Put2(p, c.hour);
        *p++ = ':';
        p = Put2(p, c.minute);
        *p++ = ':';
        p = Put2(p, c.second);
    } else {
        // 64-bit microseconds reach about 292,000 years either side of 1970, so this part needs at
        // most 22 characters.
        p = fmt::format_to_n(p, 24, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute,
                             c.second)
                .out;
    }
    if (std::int64_t micros = c.micros; micros != 0) {
        char digits[6];
        // Filling from the right keeps leading zeros: 5000 microseconds give "005000", trimmed to
        // ".005". As the value is not zero, at least one digit remains after the point.
        for (int i = 5; i >= 0; --i) {
            digits[i] = static_cast<char>('0' + micros % 10);
            micros /= 10;
        }
        int len = 6;
        while (len > 0 && digits[len - 1] == '0') --len;
        *p++ = '.';
        for (int i = 0; i < len; ++i) *p++ = digits[i];
    }
    if (offset_seconds == 0) {
        *p++ = 'Z';
    } else {
        // The sign is split off so that division and remainder work on a positive number: -12600
        // gives "-03:30".
        long off = offset_seconds < 0 ? -offset_seconds : offset_seconds;
        *p++ = offset_seconds < 0 ? '-' : '+';
        long hours = off / 3600;
        if (hours >= 100) p = fmt::format_to(p, "{}", hours / 100);
        p = Put2(p, static_cast<unsigned>(hours % 100));
        *p++ = ':';
        p = Put2(p, static_cast<unsigned>(off % 3600 / 60));
    }
    return p;
}

std::string Format(const Time& t, long offset_seconds) {
    char buf[kMaxTimeText];
    return std::string(buf, FormatTo(buf, t, offset_seconds));
}

long LocalOffsetUncached(std::time_t secs) {
    std::tm tm{};
    // When the conversion fails, the time is treated as UTC.
    if (localtime_r(&secs, &tm) == nullptr) return 0;
    return tm.tm_gmtoff;
}

// Starts at 1 because zeroed cache entries carry generation 0; otherwise an empty slot would pass
// for a stored answer for second 0.
std::atomic<unsigned> zone_generation{1};

// localtime_r serialises all threads on one lock, and an answer formats dozens of times. The offset of
// a given second stays the same until the zone is changed, so each thread remembers the latest ones.
long LocalOffset(const Time& t) {
    // Rounds down, so a fractional time before 1970 is looked up under the second that contains
    // it.
    std::time_t secs = static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
    struct Entry {
        std::time_t secs;
        long offset;
        unsigned generation;  // 0: empty
    };
    static thread_local Entry cache[256];
    const unsigned generation = zone_generation.load(std::memory_order_relaxed);
    // The unsigned cast keeps the index in range for seconds before 1970. Times 256 seconds apart
    // share a slot and replace each other, hence the comparison of the full second below.
    Entry& e = cache[static_cast<std::uint64_t>(secs) % std::size(cache)];
    if (e.generation != generation || e.secs != secs) e = Entry{secs, LocalOffsetUncached(secs), generation};
    return e.offset;
}

// Reads exactly n digits.
bool Digits(std::string_view s, std::size_t& pos, std::size_t n, unsigned& out) {
    // On failure neither the position nor the output is changed.
    if (pos + n > s.size()) return false;
    unsigned v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    pos += n;
    out = v;
    return true;
}

bool Expect(std::string_view s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

// Date, separator, clock and optional fraction; returns microseconds of the wall time read as UTC.
std::optional<std::int64_t> ParseWall(std::string_view s, std::size_t& pos, bool pg) {
    unsigned y, mo, d, h, mi, sec;
    if (!Digits(s, pos, 4, y) || !Expect(s, pos, '-') || !Digits(s, pos, 2, mo) || !Expect(s, pos, '-') ||
        !Digits(s, pos, 2, d))
        return std::nullopt;
    if (pos >= s.size() || s[pos] != (pg ? ' ' : 'T')) return std::nullopt;
    ++pos;
    if (!Digits(s, pos, 2, h) || !Expect(s, pos, ':') || !Digits(s, pos, 2, mi) || !Expect(s, pos, ':') ||
        !Digits(s, pos, 2, sec))
        return std::nullopt;
    // The month must be checked before it indexes the table below. Second 60 is refused, so leap
    // seconds do not parse.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 59) return std::nullopt;
    static constexpr unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // The table allows 29 days in February, and the leap test then refuses 2023-02-29 while
    // 2000-02-29 passes.
    if (d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap)) return std::nullopt;
    std::int64_t micros = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        // The first digit is worth 100000 microseconds, so ".05" adds 50000. The scale reaches 0
        // at the seventh digit.
        std::int64_t scale = 100000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Beyond microseconds the digits are dropped: the service keeps microseconds.
            if (scale > 0) micros += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    std::int64_t days = DaysFromCivil(y, mo, d);
    return (days * 86400 + h * 3600 + mi * 60 + sec) * kMicrosPerSecond + micros;
}

}  // namespace

Time Now() { return std::chrono::time_point_cast<microseconds>(std::chrono::system_clock::now()); }

// Entries in every thread become stale at once, without touching another thread's cache.
void LocalZoneChanged() { zone_generation.fetch_add(1, std::memory_order_relaxed); }

std::string FormatRfc3339(const Time& t) {
    char buf[kMaxTimeText];
    return std::string(buf, FormatRfc3339To(buf, t));
}

std::size_t FormatRfc3339To(char* buf, const Time& t) {
    // The zero time skips the local offset, so its text is the same in every zone and parses back
    // to the same value.
    if (t == kZeroTime) {
        static constexpr std::string_view kZero = "0001-01-01T00:00:00Z";
        std::memcpy(buf, kZero.data(), kZero.size());
        return kZero.size();
    }
    return static_cast<std::size_t>(FormatTo(buf, t, LocalOffset(t)) - buf);
}

std::string FormatUtc(const Time& t) { return Format(t, 0); }

std::optional<Time> ParseRfc3339(std::string_view s) {
    std::size_t pos = 0;
    auto wall = ParseWall(s, pos, false);
    if (!wall || pos >= s.size()) return std::nullopt;
    std::int64_t offset = 0;
    if (s[pos] == 'Z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int sign = s[pos] == '-' ? -1 : 1;
        ++pos;
        unsigned oh, om;
        if (!Digits(s, pos, 2, oh) || !Expect(s, pos, ':') || !Digits(s, pos, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offset = sign * static_cast<std::int64_t>(oh * 3600 + om * 60);
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    // Local time is ahead of UTC by a positive offset, so it is subtracted: 12:00 at +07:00 is
    // 05:00 UTC.
    return Time(microseconds(*wall - offset * kMicrosPerSecond));
}

// An offset of hours is required, with optional minutes and then seconds; "Z" is refused. Texts
// such as "infinity" fail at the year and give nullopt.
std::optional<Time> ParsePgTimestamp(std::string_view s) {
    std::size_t pos = 0;
    auto wall = ParseWall(s, pos, true);
    if (!wall || pos >= s.size()) return std::nullopt;
    if (s[pos] != '+' && s[pos] != '-') return std::nullopt;
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    unsigned oh = 0, om = 0, os = 0;
    if (!Digits(s, pos, 2, oh)) return std::nullopt;
    if (pos < s.size() && s[pos] == ':') {
        ++pos;
        if (!Digits(s, pos, 2, om)) return std::nullopt;
        if (pos < s.size() && s[pos] == ':') {
            ++pos;
            if (!Digits(s, pos, 2, os)) return std::nullopt;
        }
    }
    if (pos != s.size()) return std::nullopt;
    std::int64_t offset = sign * static_cast<std::int64_t>(oh * 3600 + om * 60 + os);
    return Time(microseconds(*wall - offset * kMicrosPerSecond));
}

}  // namespace kelvora
