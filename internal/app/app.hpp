#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "config/configs.hpp"
#include "internal/util/client_address.hpp"
#include "internal/util/error.hpp"

namespace kelvora {

class Postgres;

// The process: the database pool, the components built over it, the router and the HTTP server.
class App {
public:
    explicit App(std::shared_ptr<Postgres> db);
    ~App();

    // Builds every component once, in layers, each given its collaborators.
    Status Initialize(const Config& config);
    // Serves on ":" + port until SIGINT or SIGTERM, then drains for at most server.drain-timeout-in-second
    // (30 by default). A listener that cannot serve, or a drain that runs out of time, ends the process
    // with status 1.
    Status Start(const std::string& port);

    struct Components;

private:
    std::shared_ptr<Postgres> db_;
    std::unique_ptr<Components> components_;
    Metrics metrics_config_;  // listener address and port; no port, no metrics
    Server server_config_;
    TrustedProxies trusted_proxies_;  // exempt from the per-address connection limit
    int max_open_connections_ = 0;    // the database pool's size; 0: unlimited
};

// Blocks SIGINT, SIGTERM (to be taken by sigwait) and ignores SIGPIPE; call before any thread starts.
void PrepareProcessSignals();

}  // namespace kelvora
