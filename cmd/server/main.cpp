#include <cstdlib>

#include "config/configs.hpp"
#include "internal/app/app.hpp"
#include "internal/logger/app_logger.hpp"

using namespace kelvora;

int main() {
    PrepareProcessSignals();
    const Config& config = LoadConfig();
    logger::Setup(config.log.log_level, config.log.log_format);

    std::shared_ptr<Db> db;

    App app(db);
    if (auto initialized = app.Initialize(config); !initialized) {
        logger::ProcessLog("Failed to initialize application: " + initialized.error().message());
        return 1;
    }
    if (auto served = app.Start(config.server.port); !served) {
        logger::ProcessLog("Failed to start server: " + served.error().message());
        return 1;
    }
    return 0;
}
