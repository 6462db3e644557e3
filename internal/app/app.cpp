/*
 * Builds the service from its configuration and runs it until SIGINT or SIGTERM. App::Initialize
 * checks the settings, then passes one heap-allocated Components through the wiring steps, each
 * storing objects that later steps borrow by reference or raw pointer; the router takes the
 * handlers last. App::Start listens, starts the background work, waits for a signal, then drains
 * and stops everything in a fixed order. It reads components_ unchecked, so Initialize must have
 * succeeded first. PrepareProcessSignals has to run before other threads start, because they
 * inherit the signal mask that sigwait relies on.
 */
#include "internal/app/app.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include "internal/app/http_server.hpp"
#include "internal/client/s3_file_client.hpp"
#include "internal/client/text_extractor.hpp"
#include "internal/client/timestamp_client.hpp"
#include "internal/client/webhook_client.hpp"
#include "internal/db/listener.hpp"
#include "internal/db/pool.hpp"
#include "internal/db/transaction.hpp"
#include "internal/handler/api_docs_handler.hpp"
#include "internal/handler/auth_handler.hpp"
#include "internal/handler/case_file_handler.hpp"
#include "internal/handler/disposition_route_handler.hpp"
#include "internal/handler/event_handler.hpp"
#include "internal/handler/file_handler.hpp"
#include "internal/handler/health.hpp"
#include "internal/handler/letter_handler.hpp"
#include "internal/handler/letter_inbox_handler.hpp"
#include "internal/handler/letter_outgoing_handler.hpp"
#include "internal/handler/master_handler.hpp"
#include "internal/handler/rbac_handler.hpp"
#include "internal/handler/register_export_handler.hpp"
#include "internal/handler/search_handler.hpp"
#include "internal/handler/user_handler.hpp"
#include "internal/handler/vote_event_handler.hpp"
#include "internal/handler/webhook_handler.hpp"
#include "internal/jobs/job_queue.hpp"
#include "internal/logger/app_logger.hpp"
#include "internal/metrics/metrics.hpp"
#include "internal/middleware/auth_middleware.hpp"
#include "internal/processor/activity_log_processor.hpp"
#include "internal/processor/bcrypt_pool.hpp"
#include "internal/processor/case_file_processor.hpp"
#include "internal/processor/event_publisher.hpp"
#include "internal/processor/letter_inbox_processor.hpp"
#include "internal/processor/letter_outgoing_processor.hpp"
#include "internal/processor/letter_processor.hpp"
#include "internal/processor/register_export_processor.hpp"
#include "internal/processor/signin_throttle.hpp"
#include "internal/processor/user_processor.hpp"
#include "internal/repository/app_setting_repository.hpp"
#include "internal/repository/attachment_text_repository.hpp"
#include "internal/repository/case_file_repository.hpp"
#include "internal/repository/department_repository.hpp"
#include "internal/repository/disposition_action_repository.hpp"
#include "internal/repository/disposition_note_repository.hpp"
#include "internal/repository/disposition_route_repository.hpp"
#include "internal/repository/event_repository.hpp"
#include "internal/repository/institution_repository.hpp"
#include "internal/repository/label_repository.hpp"
#include "internal/repository/letter_activity_log_repository.hpp"
#include "internal/repository/letter_chain_repository.hpp"
#include "internal/repository/letter_discussion_repository.hpp"
#include "internal/repository/letter_disposition_action_selection_repository.hpp"
#include "internal/repository/letter_inbox_repository.hpp"
#include "internal/repository/letter_incoming_attachment_repository.hpp"
#include "internal/repository/letter_incoming_disposition_department_repository.hpp"
#include "internal/repository/letter_incoming_disposition_repository.hpp"
#include "internal/repository/letter_incoming_recipient_repository.hpp"
#include "internal/repository/letter_incoming_repository.hpp"
#include "internal/repository/letter_outgoing_repository.hpp"
#include "internal/repository/letter_page_repository.hpp"
#include "internal/repository/priority_repository.hpp"
#include "internal/repository/rbac_repository.hpp"
#include "internal/repository/register_export_repository.hpp"
#include "internal/repository/search_repository.hpp"
#include "internal/repository/signin_throttle_repository.hpp"
#include "internal/repository/title_repository.hpp"
#include "internal/repository/user_department_repository.hpp"
#include "internal/repository/user_profile_repository.hpp"
#include "internal/repository/user_repository.hpp"
#include "internal/repository/vote_event_repository.hpp"
#include "internal/repository/webhook_delivery_repository.hpp"
#include "internal/repository/webhook_repository.hpp"
#include "internal/router/router.hpp"
#include "internal/service/attachment_text_service.hpp"
#include "internal/service/auth_service.hpp"
#include "internal/service/case_file_service.hpp"
#include "internal/service/chain_seal_service.hpp"
#include "internal/service/disposition_route_service.hpp"
#include "internal/service/event_feed.hpp"
#include "internal/service/event_retention.hpp"
#include "internal/service/event_service.hpp"
#include "internal/service/file_service.hpp"
#include "internal/service/letter_inbox_service.hpp"
#include "internal/service/letter_outgoing_service.hpp"
#include "internal/service/letter_service.hpp"
#include "internal/service/master_service.hpp"
#include "internal/service/rbac_service.hpp"
#include "internal/service/register_export_service.hpp"
#include "internal/service/search_service.hpp"
#include "internal/service/user_service.hpp"
#include "internal/service/vote_event_service.hpp"
#include "internal/service/webhook_delivery.hpp"
#include "internal/service/webhook_service.hpp"
#include "internal/util/client_address.hpp"
#include "internal/validator/user_validator.hpp"

namespace kelvora {

namespace {

// The bucket of letters' files; the extraction reads only files of it.
constexpr std::string_view kDocumentsBucket = "documents";

// Readiness's view of the pool. A pool that had no connection free for the whole limit is busy, not
// down: its connections are answering someone else.
class PoolProbe final : public DatabaseProbe {
public:
    explicit PoolProbe(Postgres& pool) : pool_(pool) {}
    Outcome Ping(const Context& ctx, std::chrono::milliseconds limit) override {
        // The pool's count of acquire time-outs, taken before and after the ping, tells the two
        // failures apart. If it goes from 7 to 8, the ping ended while connections were all taken
        // and the answer is kBusy; if it stays at 7, the database itself did not answer and the
        // answer is kDown. The count belongs to the whole pool, so another caller's time-out in
        // the same interval also reads as busy.
        const std::uint64_t timeouts_before = pool_.Stats().acquire_timeouts;
        Status pinged = pool_.Ping(ctx, limit);
        if (pinged) return {};
        const bool busy = pool_.Stats().acquire_timeouts != timeouts_before;
        return {busy ? State::kBusy : State::kDown, pinged.error()};
    }

private:
    Postgres& pool_;
};

}  // namespace

// Everything Initialize builds, kept for the life of the process. Members are destroyed in reverse order,
// so handlers go before the services and repositories they refer to.
struct App::Components {
    // Repositories reach the pool only through db, which joins the transaction a context carries.
    Components(Postgres& pool, DbExecutor db, const AttachmentStore& store)
        : user_repository(db),
          user_profile_repository(db),
          title_repository(db),
          tx(pool),
          rbac_repository(db, tx),
          label_repository(db),
          priority_repository(db),
          institution_repository(db),
          disposition_action_repository(db),
          letter_incoming_repository(db),
          letter_incoming_attachment_repository(db, LetterKind::kIncoming, store),
          letter_chain_repository(db),
          letter_activity_log_repository(db),
          letter_chain_writer(letter_chain_repository),
          disposition_route_repository(db),
          letter_incoming_disposition_repository(db),
          letter_incoming_disposition_department_repository(db),
          letter_disposition_action_selection_repository(db),
          disposition_note_repository(db),
          letter_discussion_repository(db),
          app_setting_repository(db),
          letter_incoming_recipient_repository(db),
          department_repository(db),
          user_department_repository(db),
          vote_event_repository(db),
          letter_page_repository(db),
          signin_throttle_repository(db),
          letter_inbox_repository(db),
          letter_outgoing_repository(db),
          letter_outgoing_attachment_repository(db, LetterKind::kOutgoing, store),
          case_file_repository(db),
          search_repository(db),
          event_repository(db),
          webhook_repository(db),
          attachment_text_repository(db),
          webhook_delivery_repository(db),
          register_export_repository(db),
          pool_probe(pool),
          ready_handler(pool_probe, draining) {}

    // Destroyed last: the services below hand it their password checks.
    std::unique_ptr<BcryptPool> bcrypt_pool;

    // Set when the drain begins; readiness answers 503 from then on.
    std::atomic<bool> draining{false};
    // Null when no metrics listener is configured.
    std::unique_ptr<ServiceMetrics> metrics;

    // repositories
    UserRepositoryImpl user_repository;
    UserProfileRepositoryImpl user_profile_repository;
    TitleRepositoryImpl title_repository;
    // Has to stay declared above rbac_repository, whose constructor receives it: members are
    // initialized in the order of declaration, whatever the initializer list says.
    TxManager tx;  // also replaces a role's permissions in one transaction
    RBACRepositoryImpl rbac_repository;
    LabelRepositoryImpl label_repository;
    PriorityRepositoryImpl priority_repository;
    InstitutionRepositoryImpl institution_repository;
    DispositionActionRepositoryImpl disposition_action_repository;
    LetterIncomingRepositoryImpl letter_incoming_repository;
    LetterIncomingAttachmentRepositoryImpl letter_incoming_attachment_repository;
    LetterChainRepositoryImpl letter_chain_repository;
    LetterActivityLogRepositoryImpl letter_activity_log_repository;
    // Built on letter_chain_repository, so it has to stay below it. The activity log processor
    // writes through this object, not through the log repository.
    LetterChainWriter letter_chain_writer;
    DispositionRouteRepositoryImpl disposition_route_repository;
    LetterIncomingDispositionRepositoryImpl letter_incoming_disposition_repository;
    LetterIncomingDispositionDepartmentRepositoryImpl letter_incoming_disposition_department_repository;
    LetterDispositionActionSelectionRepositoryImpl letter_disposition_action_selection_repository;
    DispositionNoteRepositoryImpl disposition_note_repository;
    LetterDiscussionRepositoryImpl letter_discussion_repository;
    AppSettingRepositoryImpl app_setting_repository;
    LetterIncomingRecipientRepositoryImpl letter_incoming_recipient_repository;
    DepartmentRepositoryImpl department_repository;
    UserDepartmentRepositoryImpl user_department_repository;
    VoteEventRepositoryImpl vote_event_repository;
    // the page reads of the letter list: priorities and institutions of many letters at once
    LetterPageRepositoryImpl letter_page_repository;
    SigninThrottleRepositoryImpl signin_throttle_repository;
    LetterInboxRepositoryImpl letter_inbox_repository;
    LetterOutgoingRepositoryImpl letter_outgoing_repository;
    // The same class as for incoming letters; the LetterKind given in the constructor makes it
    // serve the outgoing register.
    LetterIncomingAttachmentRepositoryImpl letter_outgoing_attachment_repository;
    CaseFileRepositoryImpl case_file_repository;
    SearchRepositoryImpl search_repository;
    EventRepositoryImpl event_repository;
    WebhookRepositoryImpl webhook_repository;
    AttachmentTextRepositoryImpl attachment_text_repository;
    WebhookDeliveryRepositoryImpl webhook_delivery_repository;
    RegisterExportRepositoryImpl register_export_repository;

    // clients
    std::unique_ptr<TimestampClientImpl> timestamps;  // only with audit.tsa-url
    std::unique_ptr<TextExtractorImpl> text_extractor;
    std::unique_ptr<WebhookClientImpl> webhook_client;

    // processors
    std::unique_ptr<ActivityLogProcessorImpl> activity_log_processor;
    std::unique_ptr<EventPublisherImpl> event_publisher;
    std::unique_ptr<UserProcessorImpl> user_processor;
    std::unique_ptr<LetterProcessorImpl> letter_processor;
    std::unique_ptr<LetterInboxProcessorImpl> letter_inbox_processor;
    std::unique_ptr<LetterOutgoingProcessorImpl> letter_outgoing_processor;
    std::unique_ptr<CaseFileProcessorImpl> case_file_processor;
    std::unique_ptr<RegisterExportProcessorImpl> register_export_processor;

    // services
    std::unique_ptr<ChainSealService> seal_service;
    std::unique_ptr<SigninThrottleImpl> signin_throttle;
    std::unique_ptr<AuthServiceImpl> auth_service;
    std::unique_ptr<UserServiceImpl> user_service;
    // Declared above file_service and attachment_text_service, which both keep the pointer and so
    // have to be destroyed before it.
    std::unique_ptr<S3FileClientImpl> file_client;  // null when the storage client cannot be set up
    std::unique_ptr<FileServiceImpl> file_service;
    std::unique_ptr<RBACServiceImpl> rbac_service;
    std::unique_ptr<MasterServiceImpl> master_service;
    std::unique_ptr<LetterServiceImpl> letter_service;
    std::unique_ptr<LetterInboxServiceImpl> letter_inbox_service;
    std::unique_ptr<LetterOutgoingServiceImpl> letter_outgoing_service;
    std::unique_ptr<CaseFileServiceImpl> case_file_service;
    std::unique_ptr<RegisterExportServiceImpl> register_export_service;
    std::unique_ptr<SearchServiceImpl> search_service;
    std::unique_ptr<DispositionRouteServiceImpl> disposition_route_service;
    std::unique_ptr<VoteEventServiceImpl> vote_event_service;
    std::unique_ptr<EventRetention> event_retention;
    std::unique_ptr<EventFeedImpl> event_feed;
    // Its callback holds a raw pointer to event_feed, so it stays declared below the feed and is
    // destroyed first.
    std::unique_ptr<NotificationListener> event_listener;
    std::unique_ptr<EventServiceImpl> event_service;
    std::unique_ptr<WebhookServiceImpl> webhook_service;
    std::unique_ptr<AttachmentTextServiceImpl> attachment_text_service;
    // Stays below attachment_text_service, because the job callback points to that service without
    // owning it.
    std::unique_ptr<JobQueue> extraction_queue;  // the attachments' extraction jobs
    std::unique_ptr<WebhookDelivery> webhook_delivery;
    std::unique_ptr<JobQueue> webhook_queue;  // sends deliveries on its own worker threads

    // guard and handlers
    std::unique_ptr<AuthMiddlewareImpl> auth_middleware;
    std::unique_ptr<UserValidatorImpl> user_validator;
    std::unique_ptr<FileHandlerImpl> file_handler;
    std::unique_ptr<RBACHandlerImpl> rbac_handler;
    std::unique_ptr<MasterHandlerImpl> master_handler;
    std::unique_ptr<LetterHandlerImpl> letter_handler;
    std::unique_ptr<LetterInboxHandlerImpl> letter_inbox_handler;
    std::unique_ptr<EventHandlerImpl> event_handler;
    std::unique_ptr<WebhookHandlerImpl> webhook_handler;
    std::unique_ptr<LetterOutgoingHandlerImpl> letter_outgoing_handler;
    std::unique_ptr<CaseFileHandlerImpl> case_file_handler;
    std::unique_ptr<RegisterExportHandlerImpl> register_export_handler;
    std::unique_ptr<SearchHandlerImpl> search_handler;
    std::unique_ptr<DispositionRouteHandlerImpl> disposition_route_handler;
    std::unique_ptr<VoteEventHandlerImpl> vote_event_handler;
    std::unique_ptr<AuthHandlerImpl> auth_handler;
    std::unique_ptr<UserHandlerImpl> user_handler;
    HealthHandlerImpl health_handler;
    std::unique_ptr<ApiDocsHandlerImpl> api_docs_handler;  // null when the reference page is off
    // ready_handler is constructed with references to this probe and to draining, so both have to
    // stay declared above it.
    PoolProbe pool_probe;
    ReadyHandlerImpl ready_handler;

    // Last member, hence the first destroyed: it holds unowned pointers to the handlers above.
    std::unique_ptr<Router> router;
};

namespace {

// The wiring by domain: each step builds one domain's processors, services and handlers from what the
// steps before it built.

// Shared by several domains: the password checks' threads and the metrics.
void WireShared(App::Components& c, const Config& config, Postgres& pool, bool with_metrics) {
    const AuthConfig& auth = config.auth;
    // The thread count is settled first because the queue bound below is a multiple of it.
    const unsigned bcrypt_threads = BcryptThreadsFor(auth.bcrypt_threads);
    // The setting counts waiting checks per thread, the pool takes a total: 8 per thread on 4
    // threads gives 32. A negative setting is raised to 0 before the cast, which would otherwise
    // turn it into a huge size.
    const std::size_t bcrypt_queue =
        static_cast<std::size_t>(std::max(0, auth.bcrypt_queue_per_thread)) * bcrypt_threads;
    c.bcrypt_pool = std::make_unique<BcryptPool>(bcrypt_threads, bcrypt_queue);
    // Without a metrics listener c.metrics stays null, and that null is passed on to the auth
    // service and the router. WireIdentity reads the pointer, so this has to be settled before it
    // runs.
    if (with_metrics) {
        c.metrics = std::make_unique<ServiceMetrics>();
        // The callback keeps a plain pointer to the pool, which therefore has to outlive the
        // metrics' last scrape.
        c.metrics->WatchPool([db = &pool] { return db->Stats(); });
    }
}

// Users, sign-in and its throttle, the guard, profiles and their files.
void WireIdentity(App::Components& c, const Config& config, TrustedProxies proxies) {
    const AuthConfig& auth = config.auth;
    // Negative settings are raised to a floor before they reach the throttle. Failure counts and
    // windows may be 0, while the longest back-off is at least one second.
    SigninLimits limits;
    limits.email_max_failures = std::max(0, auth.email_max_failures);
    limits.email_window_seconds = std::max(0, auth.email_window_in_second);
    limits.email_max_backoff_seconds = std::max(1, auth.email_max_backoff_in_second);
    limits.address_max_failures = std::max(0, auth.address_max_failures);
    limits.address_window_seconds = std::max(0, auth.address_window_in_second);
    // Created ahead of the user processor and the auth service, since both are handed its address.
    // Built later, they would receive null from get() without any error.
    c.signin_throttle = std::make_unique<SigninThrottleImpl>(c.signin_throttle_repository, limits);
    // A password change checks the current password under the account's throttle.
    c.user_processor = std::make_unique<UserProcessorImpl>(c.user_repository, c.user_profile_repository,
                                                           c.bcrypt_pool.get(), c.signin_throttle.get());
    // Takes the same throttle and bcrypt pool as the user processor, so sign-ins and password
    // changes count failures in one place and share one bounded set of hashing threads. The
    // metrics pointer is null when no metrics listener is configured.
    c.auth_service = std::make_unique<AuthServiceImpl>(*c.user_processor, config.jwt.token.secret, kTokenTTL,
                                                       SigninProtection{c.signin_throttle.get(), c.bcrypt_pool.get()},
                                                       c.metrics.get());
    c.user_service = std::make_unique<UserServiceImpl>(*c.user_processor, c.title_repository);
    // Start-up goes on without storage; every upload then fails.
    c.file_client = NewFileClient(config.s3);
    // file_client may be null here, so it goes in as a pointer while the processor goes in as a
    // reference.
    c.file_service = std::make_unique<FileServiceImpl>(c.file_client.get(), *c.user_processor, "profile",
                                                       std::string(kDocumentsBucket));

    c.auth_middleware = std::make_unique<AuthMiddlewareImpl>(*c.auth_service);
    c.user_validator = std::make_unique<UserValidatorImpl>();
    // The last use of proxies in this step, so it is moved. App holds its own copy in
    // trusted_proxies_, which Start needs for the limit on connections per address.
    c.auth_handler = std::make_unique<AuthHandlerImpl>(*c.auth_service, std::move(proxies));
    c.user_handler = std::make_unique<UserHandlerImpl>(*c.user_service, *c.user_validator);
    c.file_handler = std::make_unique<FileHandlerImpl>(*c.file_service);
}

// Roles and permissions; labels, priorities, institutions and disposition actions.
void WireMasterData(App::Components& c) {
    // This step needs nothing but repositories, which the Components constructor has already
    // built, so its place among the steps is free as long as the router comes later.
    c.rbac_service = std::make_unique<RBACServiceImpl>(c.rbac_repository);
    c.rbac_handler = std::make_unique<RBACHandlerImpl>(*c.rbac_service);
    c.master_service = std::make_unique<MasterServiceImpl>(c.label_repository, c.priority_repository,
                                                           c.institution_repository, c.disposition_action_repository);
    c.master_handler = std::make_unique<MasterHandlerImpl>(*c.master_service);
}

// Incoming letters, their dispositions and discussions, the inbox, and the disposition routes.
void WireLetters(App::Components& c) {
    // The activity log processor and the event publisher come first because the letter and inbox
    // processors below dereference them. WireOutgoing uses the same two objects, which is why it
    // has to run after this step.
    c.activity_log_processor = std::make_unique<ActivityLogProcessorImpl>(c.letter_chain_writer);
    c.event_publisher = std::make_unique<EventPublisherImpl>(c.event_repository);
    // Designated initializers must follow the order in which LetterProcessorDeps declares its
    // members, so a new dependency goes at the matching place in both. Naming them also keeps the
    // many similar repositories from being swapped unnoticed.
    c.letter_processor = std::make_unique<LetterProcessorImpl>(LetterProcessorDeps{
        .letters = c.letter_incoming_repository,
        .attachments = c.letter_incoming_attachment_repository,
        .dispositions = c.letter_incoming_disposition_repository,
        .disposition_departments = c.letter_incoming_disposition_department_repository,
        .action_selections = c.letter_disposition_action_selection_repository,
        .disposition_notes = c.disposition_note_repository,
        .discussions = c.letter_discussion_repository,
        .settings = c.app_setting_repository,
        .recipients = c.letter_incoming_recipient_repository,
        .departments = c.department_repository,
        .user_departments = c.user_department_repository,
        .priorities = c.priority_repository,
        .institutions = c.institution_repository,
        .disposition_actions = c.disposition_action_repository,
        .references = c.letter_page_repository,
        .chains = c.letter_chain_repository,
        .tx = c.tx,
        .activity = *c.activity_log_processor,
        .events = *c.event_publisher,
    });
    // Gets the same transaction manager, activity log and event publisher as the letter processor,
    // so inbox actions and letter actions are recorded through one path.
    c.letter_inbox_processor = std::make_unique<LetterInboxProcessorImpl>(LetterInboxProcessorDeps{
        .inbox = c.letter_inbox_repository,
        .dispositions = c.letter_incoming_disposition_repository,
        .references = c.letter_page_repository,
        .tx = c.tx,
        .activity = *c.activity_log_processor,
        .events = *c.event_publisher,
    });
    c.letter_service = std::make_unique<LetterServiceImpl>(*c.letter_processor);
    c.letter_inbox_service = std::make_unique<LetterInboxServiceImpl>(*c.letter_inbox_processor);
    c.disposition_route_service = std::make_unique<DispositionRouteServiceImpl>(c.disposition_route_repository);
    c.letter_handler = std::make_unique<LetterHandlerImpl>(*c.letter_service);
    c.letter_inbox_handler = std::make_unique<LetterInboxHandlerImpl>(*c.letter_inbox_service);
    c.disposition_route_handler = std::make_unique<DispositionRouteHandlerImpl>(*c.disposition_route_service);
}

// The seals of the letter chains, closed on a thread of their own once the server runs.
Status WireAudit(App::Components& c, const Audit& audit) {
    if (!audit.tsa_url.empty()) {
        // A timestamp authority without certificates to check its signer against is refused at
        // start-up. No URL at all is fine: timestamps then stays null and the file setting is not
        // looked at.
        if (audit.tsa_ca_file.empty()) return Fail("audit.tsa-ca-file is needed with audit.tsa-url");
        c.timestamps = std::make_unique<TimestampClientImpl>(audit.tsa_url, audit.tsa_ca_file);
    }
    // timestamps.get() is null when no authority is configured. The period is at least one minute:
    // the default 60 gives hourly seals, and 0 or a negative value gives 1. The callback only
    // logs, so a failed seal does not end the process. Nothing runs yet; Start launches the
    // thread.
    c.seal_service = std::make_unique<ChainSealService>(
        c.tx, c.letter_chain_repository, c.timestamps.get(), std::chrono::minutes(std::max(1, audit.seal_minutes)),
        [](const Error& e) { logger::ProcessLog("Sealing the letter chains failed: " + e.message()); });
    return {};
}

// The outgoing register and the case files, which hold letters of both registers; after WireLetters,
// whose activity log they write to.
void WireOutgoing(App::Components& c, const Config& config) {
    // Reads the incoming register as well as its own, and takes the attachment repository that was
    // built for LetterKind::kOutgoing. Passing the incoming one would compile just as well, as
    // both have the same type.
    c.letter_outgoing_processor = std::make_unique<LetterOutgoingProcessorImpl>(LetterOutgoingProcessorDeps{
        .letters = c.letter_outgoing_repository,
        .attachments = c.letter_outgoing_attachment_repository,
        .incoming = c.letter_incoming_repository,
        .settings = c.app_setting_repository,
        .references = c.letter_page_repository,
        .logs = c.letter_activity_log_repository,
        .tx = c.tx,
        .activity = *c.activity_log_processor,
        .events = *c.event_publisher,
        .time_zone = config.letters.time_zone,
    });
    // Gets both registers, because a case file can hold letters of either, and the same
    // transaction manager and activity log as the letter workflows.
    c.case_file_processor = std::make_unique<CaseFileProcessorImpl>(CaseFileProcessorDeps{
        .files = c.case_file_repository,
        .incoming = c.letter_incoming_repository,
        .outgoing = c.letter_outgoing_repository,
        .tx = c.tx,
        .activity = *c.activity_log_processor,
    });
    c.letter_outgoing_service = std::make_unique<LetterOutgoingServiceImpl>(*c.letter_outgoing_processor);
    c.case_file_service = std::make_unique<CaseFileServiceImpl>(*c.case_file_processor);
    c.letter_outgoing_handler = std::make_unique<LetterOutgoingHandlerImpl>(*c.letter_outgoing_service);
    c.case_file_handler = std::make_unique<CaseFileHandlerImpl>(*c.case_file_service);
    c.register_export_processor = std::make_unique<RegisterExportProcessorImpl>(c.register_export_repository);
    c.register_export_service = std::make_unique<RegisterExportServiceImpl>(*c.register_export_processor);
    c.register_export_handler = std::make_unique<RegisterExportHandlerImpl>(*c.register_export_service);
    c.search_service = std::make_unique<SearchServiceImpl>(c.search_repository);
    const Search& search = config.search;
    // Mebibytes to bytes, with a floor of one: 50 becomes 52'428'800, and 0 or a negative value
    // becomes 1'048'576. The cast comes before the shift because 2048 shifted left by 20 no longer
    // fits a 32-bit int.
    const auto mib = [](int n) { return static_cast<std::size_t>(std::max(1, n)) << 20; };
    // Each limit has a floor of one, so a 0 in the file means the smallest limit here and not
    // "unlimited". The file size limit goes to the extractor and to the service below from the
    // same setting, which keeps the two in agreement.
    c.text_extractor = std::make_unique<TextExtractorImpl>(TextExtractorImpl::Settings{
        .helper = DefaultTextExtractorPath(),
        .max_file_bytes = mib(search.max_file_mib),
        .max_pages = std::max(1, search.max_pages),
        .max_text_bytes = static_cast<std::size_t>(std::max(1, search.max_text_kib)) << 10,
        .time_limit = std::chrono::seconds(std::max(1, search.job_seconds)),
        .max_memory_bytes = mib(search.max_memory_mib),
        .ocr_languages = search.ocr_languages,
    });
    // Borrows the storage client that WireIdentity created, null if it could not be set up, so
    // that step has to come first. The host URL and bucket are the same values as in the
    // AttachmentStore given to the attachment repositories.
    c.attachment_text_service = std::make_unique<AttachmentTextServiceImpl>(
        c.attachment_text_repository, c.file_client.get(), *c.text_extractor,
        AttachmentTextServiceImpl::Settings{.host_url = config.s3.host_url,
                                            .bucket = std::string(kDocumentsBucket),
                                            .ocr_languages = search.ocr_languages,
                                            .max_file_bytes = mib(search.max_file_mib)});
    // The lease grows with the configured job time: the default of 120 seconds gives 240, and a
    // setting of 0 counts as 1 and gives 121.
    JobQueue::Options extraction;
    extraction.name = "extract";
    // Zero is kept as a valid choice, unlike for the webhook senders: Start then leaves this queue
    // unstarted and the instance extracts nothing.
    extraction.workers = std::max(0, search.workers);
    // A claim outlives the longest extraction; the storage read and the bookkeeping come on top.
    extraction.lease = std::chrono::seconds(std::max(1, search.job_seconds) + 120);
    // The callback captures the service's address, not the unique_ptr, so the service must already
    // exist here and must not be replaced afterwards.
    c.extraction_queue = std::make_unique<JobQueue>(
        c.attachment_text_repository,
        [service = c.attachment_text_service.get()](const Context& ctx, const Job& job) {
            return service->Run(ctx, job);
        },
        extraction);
    c.search_handler = std::make_unique<SearchHandlerImpl>(*c.search_service, *c.attachment_text_service);
}

void WireVotes(App::Components& c) {
    // Depends on its repository alone, so no other wiring step has to come before it.
    c.vote_event_service = std::make_unique<VoteEventServiceImpl>(c.vote_event_repository);
    c.vote_event_handler = std::make_unique<VoteEventHandlerImpl>(*c.vote_event_service);
}

// The events' list, tickets and retention; the workflows that write events come with the letters' wiring.
void WireEvents(App::Components& c, const Config& config, const Postgres& pool) {
    c.event_service = std::make_unique<EventServiceImpl>(c.event_repository);
    // One LISTEN connection of the instance wakes the one feed of all its streams.
    c.event_feed = std::make_unique<EventFeedImpl>(c.event_repository, EventFeedImpl::Options{});
    // Connects with the pool's own connection string, so it listens on the database the
    // repositories write to. The channel name has to equal the one the notifications are sent on,
    // or the feed gets no wake-ups from here. The callback points to the feed, which is therefore
    // created first.
    c.event_listener = std::make_unique<NotificationListener>(
        NotificationListener::Options{.conninfo = pool.options().conninfo, .channel = "kelvora_events"},
        [feed = c.event_feed.get()] { feed->Wake(); });
    EventHandlerImpl::Options stream;
    // At least one second, so that a 0 in the configuration cannot make a stream send heartbeats
    // without pause.
    stream.heartbeat = std::chrono::seconds(std::max(1, config.events.stream_heartbeat_seconds));
    // Dereferences the auth service, so WireIdentity has to run before this step. The feed is
    // shared by reference: the handler's streams do not get feeds of their own.
    c.event_handler = std::make_unique<EventHandlerImpl>(*c.event_service, *c.auth_service, *c.event_feed, stream);
    // Webhook secrets are sealed under webhooks.secret-key, or under a key derived from the token secret.
    const std::string& sealing =
        config.webhooks.secret_key.empty() ? config.jwt.token.secret : config.webhooks.secret_key;
    // The delivery and the webhook service are both given this box. They need the same key, since
    // a secret sealed by one has to be readable by the other.
    const SecretBox secrets = SecretBox::Derive(sealing, "kelvora webhook secrets");
    const Webhooks& hooks = config.webhooks;
    // The attempt time-out set here is also the base of the queue's lease below. Both apply the
    // same floor of one second, so a change to one has to be made in the other.
    c.webhook_client = std::make_unique<WebhookClientImpl>(
        WebhookClientImpl::Options{.timeout = std::chrono::seconds(std::max(1, hooks.timeout_in_second)),
                                   .allow_private_targets = hooks.allow_private_targets});
    c.webhook_delivery =
        std::make_unique<WebhookDelivery>(c.webhook_repository, c.event_repository, *c.webhook_client, secrets);
    JobQueue::Options queue;
    queue.name = "webhooks";
    // At least one sender, so 0 does not switch deliveries off, in contrast to the extraction
    // workers.
    queue.workers = std::max(1, hooks.workers);
    // The floor of one millisecond keeps an idle sender from polling in a tight loop when the
    // setting is 0.
    queue.poll = std::chrono::milliseconds(std::max(1, hooks.poll_in_millisecond));
    // A claim outlives any attempt, which the client's time-out bounds.
    queue.lease = std::chrono::seconds(std::max(1, hooks.timeout_in_second)) * 6;
    // These three may be 0, whereas poll and time-out may not. The defaults make the first wait 10
    // seconds, the longest wait one hour and the give-up point 24 hours. With the default time-out
    // of 10 seconds, the lease set above is 60.
    queue.first_retry = std::chrono::milliseconds(std::max(0, hooks.first_retry_in_millisecond));
    queue.max_retry = std::chrono::milliseconds(std::max(0, hooks.max_retry_in_millisecond));
    queue.give_up = std::chrono::seconds(std::max(0, hooks.give_up_in_second));
    // Jobs run through the delivery object by raw pointer, so it is created first and declared
    // above the queue in Components. Start launches the workers; until then no delivery goes out.
    c.webhook_queue = std::make_unique<JobQueue>(
        c.webhook_delivery_repository,
        [delivery = c.webhook_delivery.get()](const Context& ctx, const Job& job) { return delivery->Run(ctx, job); },
        queue);
    // Comes after the queue because the callback captures the queue's address; taken earlier it
    // would be null. Waking the queue lets new work start without waiting for the next poll.
    c.webhook_service = std::make_unique<WebhookServiceImpl>(c.webhook_repository, c.webhook_delivery_repository,
                                                             secrets, [q = c.webhook_queue.get()] { q->Wake(); });
    c.webhook_handler = std::make_unique<WebhookHandlerImpl>(*c.webhook_service);
    EventRetention::Options retention;
    // Whole days in hours, at least one day: the default 30 gives 720 hours, and a 0 keeps one day
    // of events instead of deleting them all.
    retention.retention = std::chrono::hours(24) * std::max(1, config.events.retention_days);
    c.event_retention = std::make_unique<EventRetention>(c.event_repository, retention);
}

// The API reference page, when configured and its files are installed; without them the service still
// starts, only without the page.
void WireApiDocs(App::Components& c, const Config& config) {
    // An absent setting counts as off at this point. The default of the run mode has to be filled
    // in earlier, by ApplyModeDefaults.
    if (!config.server.api_docs.value_or(false)) return;
    // The handler is built with an empty path when the folder is unknown, but that object is
    // dropped: the branch below tests dir before Load is called.
    auto dir = ApiDocsHandlerImpl::InstalledDir();
    auto docs = std::make_unique<ApiDocsHandlerImpl>(dir.value_or(""));
    if (!dir) {
        logger::ProcessLog("API reference page off: the executable's folder is unknown");
    } else if (auto missing = docs->Load()) {
        // Load returns the path of the file it could not read, and an empty optional when all went
        // well.
        logger::ProcessLog("API reference page off: " + missing->string() + " cannot be read");
    } else {
        // The one path that stores the handler. In the other cases api_docs_handler stays null,
        // and the router is given that null.
        c.api_docs_handler = std::move(docs);
    }
}

}  // namespace

App::App(std::shared_ptr<Postgres> db) : db_(std::move(db)) {}
// Defined in this file because Components is a complete type only here, which the destruction of
// its owning pointer needs.
App::~App() = default;

// Returns a failure for settings the service cannot run with and leaves components_ untouched in
// that case. Nothing listens yet, and the background services are only constructed; that is left
// to Start. The configuration is copied where Start needs it later, so Start takes only the port.
Status App::Initialize(const Config& config) {
    // An empty signing key would let anyone mint tokens.
    if (config.jwt.token.secret.empty()) return Fail("jwt token secret is empty");
    // Checked before the first dereference of db_, which the Components constructor and several
    // wiring steps rely on.
    if (db_ == nullptr) return Fail("no database handle");
    // Parsed before anything is built, so an entry that cannot be read stops the start-up with the
    // parser's own message instead of being ignored.
    auto proxies = TrustedProxies::Parse(config.auth.trusted_proxies);
    if (!proxies) return Fail(proxies.error());

    // A number of connections, despite the name of the setting. Start uses it to size the worker
    // threads.
    max_open_connections_ = config.database.max_open_connections_in_second;
    metrics_config_ = config.metrics;
    // The default in Metrics applies only when the key is absent. An address written as an empty
    // string falls back to loopback here.
    if (metrics_config_.address.empty()) metrics_config_.address = "127.0.0.1";
    server_config_ = config.server;
    // Copied while proxies still has its value: the call to WireIdentity below moves it away.
    trusted_proxies_ = *proxies;

    // Built in a local pointer and handed to components_ only at the end, so a step that fails
    // destroys the partial graph on return.
    auto c = std::make_unique<Components>(
        *db_, DbExecutor(*db_),
        AttachmentStore{.host_url = config.s3.host_url, .bucket = std::string(kDocumentsBucket)});
    // The order of these calls is a dependency order. WireIdentity needs the bcrypt pool and
    // metrics from here, WireOutgoing needs the storage client from WireIdentity and the activity
    // log from WireLetters, and WireEvents needs the auth service. The steps dereference what they
    // borrow without a check, so swapping two of them can crash. Metrics are on for any non-empty
    // port, "0" included.
    WireShared(*c, config, *db_, !metrics_config_.port.empty());
    WireIdentity(*c, config, std::move(*proxies));
    WireMasterData(*c);
    WireLetters(*c);
    WireOutgoing(*c, config);
    // The only wiring step that reports failure, and so the only one whose result is looked at.
    if (auto wired = WireAudit(*c, config.audit); !wired) return wired;
    WireVotes(*c);
    WireEvents(*c, config, *db_);
    WireApiDocs(*c, config);

    // The router borrows all of these. api_docs and metrics may be null, which stands for a
    // feature that is off. The pointers stay valid when c is moved below, because the move hands
    // over ownership and leaves the Components object at its address.
    c->router = std::make_unique<Router>(RouterHandlers{
        .health = &c->health_handler,
        .auth = c->auth_handler.get(),
        .auth_middleware = c->auth_middleware.get(),
        .user = c->user_handler.get(),
        .file = c->file_handler.get(),
        .rbac = c->rbac_handler.get(),
        .master = c->master_handler.get(),
        .letter = c->letter_handler.get(),
        .disposition_route = c->disposition_route_handler.get(),
        .vote_event = c->vote_event_handler.get(),
        .api_docs = c->api_docs_handler.get(),
        .ready = &c->ready_handler,
        .metrics = c->metrics.get(),
        .letter_inbox = c->letter_inbox_handler.get(),
        .letter_outgoing = c->letter_outgoing_handler.get(),
        .case_file = c->case_file_handler.get(),
        .search = c->search_handler.get(),
        .event = c->event_handler.get(),
        .webhook = c->webhook_handler.get(),
        .register_export = c->register_export_handler.get(),
    });
    components_ = std::move(c);
    return {};
}

void PrepareProcessSignals() {
    // A write to a connection the peer has closed then fails with EPIPE instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    // Blocks both stop signals in the calling thread; threads created later inherit the mask. A
    // thread started before this call would keep them unblocked, and a SIGTERM delivered to it
    // would kill the process without a drain. Blocking is also what sigwait in Start requires.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Status App::Start(const std::string& port) {
    // Has to outlive the server, which receives it by reference below; both are locals, and the
    // server is destroyed first.
    auto dispatcher = components_->router->Init();
    HttpServerOptions options;
    options.port = port;
    // Database and password waits suspend fibers on the socket threads; only uploads, whose storage client
    // blocks, and registrations take a worker. One per pooled connection lets every registration that has
    // a connection wait for the numbering lock on its own thread; an unlimited pool gets twice the cores.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // A pool limit of 25 gives 25 workers. Without a limit, 8 cores give 16. hardware_concurrency
    // may return 0 when it cannot tell, which counts as one core and gives 2.
    options.worker_threads = max_open_connections_ > 0 ? static_cast<unsigned>(max_open_connections_) : 2 * cores;
    const Server& sc = server_config_;
    // Negative settings become 0 before the cast to an unsigned type, where -1 would turn into an
    // enormous limit. A 0 is passed on and leaves the choice to the server.
    options.max_connections = static_cast<std::size_t>(std::max(0, sc.max_connections));
    options.socket_threads = static_cast<unsigned>(std::max(0, sc.socket_threads));
    options.idle_spin = std::chrono::microseconds(sc.idle_spin_microseconds);  // <= 0: off
    // Time-outs have a floor of one second, so 0 cannot be used to switch them off.
    options.header_timeout = std::chrono::seconds(std::max(1, sc.header_timeout_in_second));
    options.body_timeout = std::chrono::seconds(std::max(1, sc.body_timeout_in_second));
    // Cast to size_t before the shift, so that large settings do not overflow an int: 256 gives
    // 268'435'456 bytes, and 0 stays 0.
    options.max_buffered_request_bytes = static_cast<std::size_t>(std::max(0, sc.request_buffer_mib)) << 20;
    options.max_connections_per_address = static_cast<std::size_t>(std::max(0, sc.max_connections_per_address));
    // The host itself (its health checks, a proxy beside it) and the trusted proxies speak for many clients.
    options.unlimited_address = [proxies = trusted_proxies_](std::string_view address) {
        // The two loopback addresses are matched as text, before any parsing, so they are exempt
        // whatever the list of trusted proxies holds.
        if (address == "127.0.0.1" || address == "::1") return true;
        // An address that does not parse is not exempt, so the limit applies to it.
        auto ip = IpAddress::Parse(address);
        return ip && proxies.Contains(*ip);
    };
    // Polling would take processor time from password checks, whose threads run at a lower priority.
    options.spin_yields = [pool = components_->bcrypt_pool.get()] { return pool->Busy(); };
    HttpServer server(*dispatcher, options);
    // Binding happens here on the calling thread, before the background services start, so a port
    // already in use ends the process before they have begun any work. _Exit runs no destructors,
    // so none of the objects built so far is torn down.
    if (auto listening = server.Listen(); !listening) {
        logger::ProcessLog("Failed to start server: " + listening.error().message());
        std::_Exit(1);
    }
    // Port "0" lets the system choose; the line names the port bound, for whoever started the process.
    const bool any_port = !port.empty() && port.find_first_not_of('0') == std::string::npos;
    // A port made only of zeros, such as "0" or "000", is reported as the number the system
    // picked; "8080" is printed as given.
    logger::ProcessLog("Server starting on port " + (any_port ? std::to_string(server.BoundPort()) : port));
    std::unique_ptr<MetricsListener> metrics_listener;
    if (ServiceMetrics* metrics = components_->metrics.get()) {
        // Connected before the metrics listener starts, so the first scrape already finds the
        // server's counters. The metrics outlive this local server, so the pointer has to be taken
        // back before the function returns.
        metrics->WatchHttp(&server.Stats());
        auto started = MetricsListener::Start(metrics_config_.address, metrics_config_.port, *metrics);
        if (!started) {
            // A configured metrics port that cannot be opened is as fatal as the API port. The API
            // socket is already listening at this point, but no request has been served.
            logger::ProcessLog("Failed to start server: " + started.error().message());
            std::_Exit(1);
        }
        metrics_listener = std::move(*started);
        // Tests and scripts read the bound port from this line (the configured one may be "0").
        logger::ProcessLog("Metrics listening on " + metrics_config_.address + ":" +
                           std::to_string(metrics_listener->Port()));
    }
    // Serve gets a thread of its own because this one has to wait for the signal. The lambda
    // refers to the local server, so the thread must be joined before the function returns.
    std::thread serving([&server] { server.Serve(); });
    components_->seal_service->Start();
    components_->event_retention->Start();
    // The feed starts before the listener, whose callback wakes it.
    components_->event_feed->Start();
    components_->event_listener->Start();
    // Zero workers means this instance leaves extraction to others. The shutdown below calls Stop
    // on the queue either way.
    if (components_->extraction_queue->Settings().workers > 0) components_->extraction_queue->Start();
    components_->webhook_queue->Start();

    // Must name the same signals as PrepareProcessSignals: sigwait expects the signals it waits
    // for to be blocked already.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int signal = 0;
    // Start stays here for the whole life of the service. Both signals lead to the same shutdown,
    // so the number received is not looked at. A further SIGINT or SIGTERM during the drain
    // remains pending, since both stay blocked, and does not cut it short.
    sigwait(&set, &signal);

    logger::ProcessLog("Shutting down server...");
    // Set before Shutdown is called, so readiness already reports the drain when requests begin to
    // be wound down. The ready handler holds a reference to this flag.
    components_->draining.store(true);
    // At least one second; the default is 30. The server and the webhook senders are given the
    // same limit and run at the same time, so the two waits overlap instead of adding up.
    const auto drain_time = std::chrono::seconds(std::max(1, server_config_.drain_timeout_in_second));
    // The webhook senders drain alongside the requests and within the same time: an attempt under way may
    // finish, past that its claim is given back.
    std::thread senders([this, drain_time] { components_->webhook_queue->Stop(drain_time); });
    // The result is only kept for now: the background services are stopped in the same way whether
    // the drain succeeded or timed out, and the outcome is judged after that.
    Status drained = server.Shutdown(drain_time);
    serving.join();
    // Stopped after the requests have drained, while the repositories and the pool they work with
    // still exist.
    components_->seal_service->Stop();
    components_->event_retention->Stop();
    // The drain has ended the streams; their feed and its wake-ups go after them.
    components_->event_listener->Stop();
    components_->event_feed->Stop();
    // An extraction under way is stopped at once (its child killed) and its claim given back: another
    // instance reads the file again, and the stop keeps within the service manager's time.
    components_->extraction_queue->Stop(std::chrono::milliseconds(0));
    // The thread has to be joined on every path that returns, because destroying a joinable
    // std::thread terminates the process. Joining here also means the senders are done before the
    // outcome is judged.
    senders.join();
    // Read before the bcrypt pool is stopped, so the number in the log is not affected by the
    // checks dropped there.
    const auto still_running = server.Stats().in_flight.load();
    // Before the server's event loops go: a queued check would wake its fiber on a loop that no longer exists.
    const std::size_t dropped_checks = components_->bcrypt_pool->Stop();
    // Reached with the background services already stopped, so the process can end here without
    // cutting off their shutdown. The status of 1 tells whoever supervises the process that the
    // drain was incomplete.
    if (!drained) {
        logger::ProcessLog("Server forced to shutdown: " + drained.error().message());
        logger::ProcessLog(fmt::format("Drain timed out: {} requests still running, {} queued password checks dropped",
                                       still_running, dropped_checks));
        // The requests still running hold workers and fibers of the stopped loops; taking the server down
        // would wait for them past the drain's limit, so the process ends here with what they hold.
        logger::FlushLines();
        // _Exit skips destructors and exit handlers, which is why the log lines are flushed
        // explicitly just before.
        std::_Exit(1);
    }
    // The scrapes must not read the server's counters once it is gone.
    metrics_listener.reset();
    // The metrics object lives on in Components while the server is a local about to be destroyed,
    // so the pointer given to WatchHttp earlier is withdrawn. The listener is already gone by
    // then, so no scrape can be under way.
    if (components_->metrics) components_->metrics->WatchHttp(nullptr);
    logger::ProcessLog("Server exited gracefully");
    return {};
}

}  // namespace kelvora
