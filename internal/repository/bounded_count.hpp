#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvora {

// A list's count of matches is exact up to this many; beyond it the list reports this many and says that
// the total is a lower bound, so that no list pays for counting every match of a common term.
inline constexpr std::int64_t kExactCountLimit = 10000;

struct BoundedCount {
    std::int64_t Total = 0;
    bool LowerBound = false;  // more than kExactCountLimit matched
};

// The count statement over `from_where` ("letters_incoming_search WHERE ..."), which stops after one match
// more than kExactCountLimit.
inline std::string BoundedCountSql(std::string_view from_where) {
    std::string sql = "SELECT count(*) FROM (SELECT 1 FROM ";
    sql += from_where;
    sql += " LIMIT " + std::to_string(kExactCountLimit + 1) + ") m";
    return sql;
}

// What a count read with BoundedCountSql reports.
inline BoundedCount Bounded(std::int64_t counted) {
    if (counted > kExactCountLimit) return {kExactCountLimit, true};
    return {counted, false};
}

}  // namespace kelvora
