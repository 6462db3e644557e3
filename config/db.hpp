#pragma once

#include <cstdint>
#include <string>

namespace kelvora {

// Section "postgresql". The password is a secret: nothing may print this record or its DSN.
struct Database {
    std::string host;                                    // host
    std::string port;                                    // port (text, placed into the DSN unchanged)
    std::string db;                                      // db
    std::string driver;                                  // driver (not consulted)
    std::string username;                                // username
    std::string password;                                // password
    std::string ssl_mode;                                // ssl-mode
    bool debug = false;                                  // debug (not consulted)
    int max_idle_connections_in_second = 0;              // max-idle-connections-in-second: a count
    int max_open_connections_in_second = 0;              // max-open-connections-in-second: a count
    std::int64_t connection_max_lifetime_in_second = 0;  // connection-max-life-time-in-second
    int reply_spin_microseconds = 1000;                  // reply-spin-microseconds: polling for a reply

    // "host=%s port=%s dbname=%s user=%s password=%s sslmode=%s TimeZone=Asia/Jakarta".
    // libpq does not know TimeZone: the pool passes the zone as an option when it connects.
    std::string DSN() const;
};

}  // namespace kelvora
