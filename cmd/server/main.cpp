#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "config/configs.hpp"
#include "internal/app/app.hpp"
#include "internal/db/pool.hpp"
#include "internal/db/transaction.hpp"
#include "internal/logger/app_logger.hpp"

using namespace kelvora;

namespace {

// The pool over the "postgresql" section, pinged once; every connection works in Asia/Jakarta.
Result<std::shared_ptr<Postgres>> NewPostgres(const Database& section) {
    PostgresOptions options;
    options.conninfo = LibpqConninfo(section.host, section.port, section.db, section.username, section.password,
                                     section.ssl_mode, "Asia/Jakarta");
    options.max_idle = section.max_idle_connections_in_second;
    options.max_open = section.max_open_connections_in_second;
    options.max_lifetime_seconds = section.connection_max_lifetime_in_second;
    options.reply_spin = std::chrono::microseconds(section.reply_spin_microseconds);  // <= 0: off
    auto pool = OpenPostgres(std::move(options));
    if (!pool) return Fail(pool.error());
    // Written straight to standard output and flushed at once, so the line appears without waiting
    // for the buffer to fill.
    static constexpr std::string_view kConnected = "Successfully connected to PostgreSQL database\n";
    std::fwrite(kConnected.data(), 1, kConnected.size(), stdout);
    std::fflush(stdout);
    return pool;
}

}  // namespace

int main() {
    PrepareProcessSignals();
    const Config& config = LoadConfig();
    logger::Setup(config.log.log_level, config.log.log_format);

    auto pool = NewPostgres(config.database);
    if (!pool) {
        logger::ProcessLog(pool.error().message());
        return 1;
    }
    App app(std::move(*pool));
    if (auto initialized = app.Initialize(config); !initialized) {
        logger::ProcessLog("Failed to initialize application: " + initialized.error().message());
        return 1;
    }
    // A listener that cannot serve and a drain that runs out of time end the process inside Start, each
    // with its own lines.
    if (auto served = app.Start(config.server.port); !served) return 1;
    return 0;
}
