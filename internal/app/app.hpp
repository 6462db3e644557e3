#pragma once

#include <memory>
#include <string>

#include "config/configs.hpp"
#include "internal/util/error.hpp"

namespace kelvora {

class Db;
class HttpServer;

// The process: the database handle, the components built from it, the router and the HTTP server.
class App {
public:
    explicit App(std::shared_ptr<Db> db);
    ~App();

    // Builds every component once, in layers, each given its collaborators.
    Status Initialize(const Config& config);
    // Serves on ":" + port until SIGINT or SIGTERM, then drains for at most 30 seconds.
    Status Start(const std::string& port);

    struct Components;

private:
    std::shared_ptr<Db> db_;
    std::unique_ptr<Components> components_;
};

// Blocks SIGINT, SIGTERM (to be taken by sigwait) and ignores SIGPIPE; call before any thread starts.
void PrepareProcessSignals();

}  // namespace kelvora
