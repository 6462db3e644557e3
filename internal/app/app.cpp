#include "internal/app/app.hpp"

#include <csignal>
#include <thread>

#include "internal/app/http_server.hpp"
#include "internal/handler/health.hpp"
#include "internal/logger/app_logger.hpp"
#include "internal/router/router.hpp"

namespace kelvora {

// Everything Initialize builds, kept for the life of the process. Members are destroyed in reverse order,
// so handlers go before the services and repositories they refer to.
struct App::Components {
    // repositories

    // processors

    // services

    // guard and handlers
    std::unique_ptr<HealthHandlerImpl> health_handler;

    std::unique_ptr<Router> router;
};

App::App(std::shared_ptr<Db> db) : db_(std::move(db)) {}
App::~App() = default;

Status App::Initialize(const Config& config) {
    auto c = std::make_unique<Components>();

    c->health_handler = std::make_unique<HealthHandlerImpl>();

    RouterHandlers handlers;
    handlers.health = c->health_handler.get();
    c->router = std::make_unique<Router>(handlers);
    components_ = std::move(c);
    return {};
}

void PrepareProcessSignals() {
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Status App::Start(const std::string& port) {
    auto engine = components_->router->Init();
    HttpServerOptions options;
    options.port = port;
    HttpServer server(*engine, options);
    if (auto listening = server.Listen(); !listening) {
        logger::ProcessLog("Failed to start server: " + listening.error().message());
        std::_Exit(1);
    }
    logger::ProcessLog("Server starting on port " + port);
    std::thread serving([&server] { server.Serve(); });

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int signal = 0;
    sigwait(&set, &signal);

    logger::ProcessLog("Shutting down server...");
    Status drained = server.Shutdown(std::chrono::seconds(30));
    serving.join();
    if (!drained) {
        logger::ProcessLog("Server forced to shutdown: " + drained.error().message());
        return drained;
    }
    logger::ProcessLog("Server exited gracefully");
    return {};
}

}  // namespace kelvora
