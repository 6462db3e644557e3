/*
 * Formats the database section's fields, password included, into one key=value connection string
 * for the pool.
 */
#include "config/db.hpp"

#include <fmt/format.h>

namespace kelvora {

std::string Database::DSN() const {
    return fmt::format("host={} port={} dbname={} user={} password={} sslmode={} TimeZone=Asia/Jakarta", host, port, db,
                       username, password, ssl_mode);
}

}  // namespace kelvora
