#include "internal/app/app.hpp"

#include <csignal>
#include <thread>

#include "internal/app/http_server.hpp"
#include "internal/handler/disposition_route_handler.hpp"
#include "internal/db/database.hpp"
#include "internal/handler/health.hpp"
#include "internal/client/s3_file_client.hpp"
#include "internal/handler/file_handler.hpp"
#include "internal/service/file_service.hpp"
#include "internal/handler/auth_handler.hpp"
#include "internal/handler/user_handler.hpp"
#include "internal/middleware/auth_middleware.hpp"
#include "internal/processor/user_processor.hpp"
#include "internal/repository/title_repository.hpp"
#include "internal/repository/user_profile_repository.hpp"
#include "internal/repository/user_repository.hpp"
#include "internal/service/auth_service.hpp"
#include "internal/service/user_service.hpp"
#include "internal/validator/user_validator.hpp"
#include "internal/handler/letter_handler.hpp"
#include "internal/handler/master_handler.hpp"
#include "internal/handler/rbac_handler.hpp"
#include "internal/handler/vote_event_handler.hpp"
#include "internal/logger/app_logger.hpp"
#include "internal/router/router.hpp"

namespace kelvora {

// Everything Initialize builds, kept for the life of the process. Members are destroyed in reverse order,
// so handlers go before the services and repositories they refer to.
struct App::Components {
    // repositories
    // identity and access: the user directory, sign-in, guards, profiles and passwords
    std::unique_ptr<UserRepositoryImpl> user_repository;
    std::unique_ptr<UserProfileRepository> user_profile_repository;
    std::unique_ptr<TitleRepository> title_repository;
    std::unique_ptr<UserProcessorImpl> user_processor;
    std::unique_ptr<AuthServiceImpl> auth_service;
    std::unique_ptr<UserServiceImpl> user_service;
    std::unique_ptr<AuthMiddlewareImpl> auth_middleware;
    std::unique_ptr<UserValidatorImpl> user_validator;
    std::unique_ptr<AuthHandlerImpl> auth_handler;
    std::unique_ptr<UserHandlerImpl> user_handler;

    // roles and permissions (the replacement of a role's permissions runs in a transaction of its own)
    std::unique_ptr<TxManager> rbac_tx;
    std::unique_ptr<RBACRepository> rbac_repository;
    // reference data
    std::unique_ptr<LabelRepository> label_repository;
    std::unique_ptr<PriorityRepository> priority_repository;
    std::unique_ptr<InstitutionRepository> institution_repository;
    std::unique_ptr<DispositionActionRepository> disposition_action_repository;

    // incoming letters, dispositions, discussions
    std::unique_ptr<LetterIncomingRepository> letter_incoming_repository;
    std::unique_ptr<LetterIncomingAttachmentRepository> letter_incoming_attachment_repository;
    std::unique_ptr<LetterIncomingActivityLogRepository> letter_incoming_activity_log_repository;
    std::unique_ptr<LetterIncomingDispositionRepository> letter_incoming_disposition_repository;
    std::unique_ptr<LetterIncomingDispositionDepartmentRepository> letter_incoming_disposition_department_repository;
    std::unique_ptr<LetterDispositionActionSelectionRepository> letter_disposition_action_selection_repository;
    std::unique_ptr<DispositionNoteRepository> disposition_note_repository;
    std::unique_ptr<LetterDiscussionRepository> letter_discussion_repository;
    std::unique_ptr<AppSettingRepository> app_setting_repository;
    std::unique_ptr<LetterIncomingRecipientRepository> letter_incoming_recipient_repository;
    std::unique_ptr<DepartmentRepository> department_repository;
    std::unique_ptr<UserDepartmentRepository> user_department_repository;
    std::unique_ptr<LetterReferenceRepository> letter_reference_repository;

    // disposition routes
    std::unique_ptr<DispositionRouteRepository> disposition_route_repository;
    // voting
    std::unique_ptr<VoteEventRepositoryImpl> vote_event_repository;

    // processors
    // incoming letters: the one transaction runner of the letter workflows
    std::unique_ptr<TxManager> letter_tx;
    std::unique_ptr<ActivityLogProcessorImpl> activity_log_processor;
    std::unique_ptr<LetterProcessorImpl> letter_processor;

    // services
    std::unique_ptr<RBACServiceImpl> rbac_service;
    std::unique_ptr<MasterServiceImpl> master_service;

    // incoming letters
    std::unique_ptr<LetterServiceImpl> letter_service;

    // disposition routes
    std::unique_ptr<DispositionRouteServiceImpl> disposition_route_service;
    // voting
    std::unique_ptr<VoteEventServiceImpl> vote_event_service;

    // file storage: the client stays null when it cannot be set up
    std::unique_ptr<S3FileClientImpl> file_client;
    std::unique_ptr<FileServiceImpl> file_service;

    // guard and handlers
    std::unique_ptr<HealthHandlerImpl> health_handler;
    // file storage
    std::unique_ptr<FileHandlerImpl> file_handler;
    std::unique_ptr<RBACHandlerImpl> rbac_handler;
    std::unique_ptr<MasterHandlerImpl> master_handler;

    // incoming letters
    std::unique_ptr<LetterHandlerImpl> letter_handler;

    // disposition routes
    std::unique_ptr<DispositionRouteHandlerImpl> disposition_route_handler;
    // voting
    std::unique_ptr<VoteEventHandlerImpl> vote_event_handler;

    std::unique_ptr<Router> router;
};

App::App(std::shared_ptr<Db> db) : db_(std::move(db)) {}
App::~App() = default;

Status App::Initialize(const Config& config) {
    auto c = std::make_unique<Components>();
    // An empty signing key would let anyone mint tokens.
    if (config.jwt.token.secret.empty()) return Fail("jwt token secret is empty");

    c->health_handler = std::make_unique<HealthHandlerImpl>();

    // ---- Disposition routes ----
    if (db_ != nullptr) {
        c->disposition_route_repository = std::make_unique<DispositionRouteRepository>(*db_);
        c->disposition_route_service = std::make_unique<DispositionRouteServiceImpl>(*c->disposition_route_repository);
        c->disposition_route_handler = std::make_unique<DispositionRouteHandlerImpl>(*c->disposition_route_service);
    }

    // ---- Voting ----
    if (db_ != nullptr) {
        c->vote_event_repository = std::make_unique<VoteEventRepositoryImpl>(*db_);
        c->vote_event_service = std::make_unique<VoteEventServiceImpl>(*c->vote_event_repository);
        c->vote_event_handler = std::make_unique<VoteEventHandlerImpl>(*c->vote_event_service);
    }

    RouterHandlers handlers;
    handlers.health = c->health_handler.get();

    // ---- Identity and access ----
    if (db_ != nullptr) {
        c->user_repository = std::make_unique<UserRepositoryImpl>(*db_);
        c->user_profile_repository = std::make_unique<UserProfileRepository>(*db_);
        c->title_repository = std::make_unique<TitleRepository>(*db_);
        c->user_processor = std::make_unique<UserProcessorImpl>(*c->user_repository, *c->user_profile_repository);
        c->auth_service = std::make_unique<AuthServiceImpl>(*c->user_processor, config.jwt.token.secret, kTokenTTL);
        c->user_service = std::make_unique<UserServiceImpl>(*c->user_processor, *c->title_repository);
        c->auth_middleware = std::make_unique<AuthMiddlewareImpl>(*c->auth_service);
        c->user_validator = std::make_unique<UserValidatorImpl>();
        c->auth_handler = std::make_unique<AuthHandlerImpl>(*c->auth_service);
        c->user_handler = std::make_unique<UserHandlerImpl>(*c->user_service, *c->user_validator);
        handlers.auth = c->auth_handler.get();
        handlers.auth_middleware = c->auth_middleware.get();
        handlers.user = c->user_handler.get();
    }

    // ---- File storage ----
    // Start-up goes on without storage; every upload then fails.
    c->file_client = NewFileClient(config.s3);
    if (c->user_processor != nullptr) {
        c->file_service =
            std::make_unique<FileServiceImpl>(c->file_client.get(), *c->user_processor, "profile", "documents");
        c->file_handler = std::make_unique<FileHandlerImpl>(*c->file_service);
        handlers.file = c->file_handler.get();
    }

    // ---- Roles and permissions, reference data ----
    if (auto* pool = dynamic_cast<Postgres*>(db_.get()); pool != nullptr) {
        c->rbac_tx = std::make_unique<TxManager>(*pool);
        c->rbac_repository = std::make_unique<RBACRepository>(*db_, *c->rbac_tx);
        c->rbac_service = std::make_unique<RBACServiceImpl>(*c->rbac_repository);
        c->rbac_handler = std::make_unique<RBACHandlerImpl>(*c->rbac_service);
        handlers.rbac = c->rbac_handler.get();

        c->label_repository = std::make_unique<LabelRepository>(*db_);
        c->priority_repository = std::make_unique<PriorityRepository>(*db_);
        c->institution_repository = std::make_unique<InstitutionRepository>(*db_);
        c->disposition_action_repository = std::make_unique<DispositionActionRepository>(*db_);
        c->master_service = std::make_unique<MasterServiceImpl>(*c->label_repository, *c->priority_repository,
                                                                *c->institution_repository,
                                                                *c->disposition_action_repository);
        c->master_handler = std::make_unique<MasterHandlerImpl>(*c->master_service);
        handlers.master = c->master_handler.get();
    }

    // ---- Incoming letters, dispositions, discussions ----
    // Priorities and institutions come from the reference data block above, under the same condition.
    if (auto* pool = dynamic_cast<Postgres*>(db_.get()); pool != nullptr) {
        c->letter_incoming_repository = std::make_unique<LetterIncomingRepository>(*db_);
        c->letter_incoming_attachment_repository = std::make_unique<LetterIncomingAttachmentRepository>(*db_);
        c->letter_incoming_activity_log_repository = std::make_unique<LetterIncomingActivityLogRepository>(*db_);
        c->letter_incoming_disposition_repository = std::make_unique<LetterIncomingDispositionRepository>(*db_);
        c->letter_incoming_disposition_department_repository =
            std::make_unique<LetterIncomingDispositionDepartmentRepository>(*db_);
        c->letter_disposition_action_selection_repository =
            std::make_unique<LetterDispositionActionSelectionRepository>(*db_);
        c->disposition_note_repository = std::make_unique<DispositionNoteRepository>(*db_);
        c->letter_discussion_repository = std::make_unique<LetterDiscussionRepository>(*db_);
        c->app_setting_repository = std::make_unique<AppSettingRepository>(*db_);
        c->letter_incoming_recipient_repository = std::make_unique<LetterIncomingRecipientRepository>(*db_);
        c->department_repository = std::make_unique<DepartmentRepository>(*db_);
        c->user_department_repository = std::make_unique<UserDepartmentRepository>(*db_);
        c->letter_reference_repository = std::make_unique<LetterReferenceRepository>(*db_);

        c->letter_tx = std::make_unique<TxManager>(*pool);
        c->activity_log_processor =
            std::make_unique<ActivityLogProcessorImpl>(*c->letter_incoming_activity_log_repository);
        c->letter_processor = std::make_unique<LetterProcessorImpl>(LetterProcessorDeps{
            .letters = *c->letter_incoming_repository,
            .attachments = *c->letter_incoming_attachment_repository,
            .dispositions = *c->letter_incoming_disposition_repository,
            .disposition_departments = *c->letter_incoming_disposition_department_repository,
            .action_selections = *c->letter_disposition_action_selection_repository,
            .disposition_notes = *c->disposition_note_repository,
            .discussions = *c->letter_discussion_repository,
            .settings = *c->app_setting_repository,
            .recipients = *c->letter_incoming_recipient_repository,
            .departments = *c->department_repository,
            .user_departments = *c->user_department_repository,
            .priorities = *c->priority_repository,
            .institutions = *c->institution_repository,
            .disposition_actions = *c->disposition_action_repository,
            .references = *c->letter_reference_repository,
            .tx = *c->letter_tx,
            .activity = c->activity_log_processor.get(),
        });
        c->letter_service = std::make_unique<LetterServiceImpl>(*c->letter_processor);
        c->letter_handler = std::make_unique<LetterHandlerImpl>(*c->letter_service);
        handlers.letter = c->letter_handler.get();
    }
    handlers.disposition_route = c->disposition_route_handler.get();
    handlers.vote_event = c->vote_event_handler.get();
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
