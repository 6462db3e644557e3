// PostgreSQL stopped under load and started again: the service fails fast meanwhile, recovers by itself and
// loses no registration it confirmed.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/support/fixture.hpp"

namespace kelvora::itest {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The HTTP client gives up on an answer after twice this: a request that waits for the database instead
// of failing shows as no answer.
constexpr auto kFewSeconds = 5s;

// The JSON error bodies of the service and the plain-text refusals of its HTTP frame.
::testing::AssertionResult IsServiceError(const HttpResponse& r) {
    // Success statuses fail at once, so a caller may pass whatever answer it got that was not the
    // one it hoped for.
    if (r.status < 400 || r.status > 599) return ::testing::AssertionFailure() << "not an error: " << r.Describe();
    try {
        const json::value body = r.Json();
        const json::object& o = body.as_object();
        // First accepted shape: code, error and message together, with code equal to the HTTP
        // status. A body saying 400 under a status of 503 falls through to the next shape and then
        // fails.
        if (const auto* code = o.if_contains("code"); code != nullptr && o.contains("error") && o.contains("message")) {
            if (code->is_int64() && code->as_int64() == r.status) return ::testing::AssertionSuccess();
        }
        // Second accepted shape: success is false and an errors member is present; no code is
        // compared here.
        if (const auto* ok = o.if_contains("success"); ok != nullptr && *ok == false && o.contains("errors")) {
            return ::testing::AssertionSuccess();
        }
    } catch (const std::exception&) {
    }
    // Reached when neither shape fits, and also when parsing or as_object throws: the empty
    // handler turns a body that is no JSON object into an ordinary failure that shows the answer.
    return ::testing::AssertionFailure() << "not an error body of the service: " << r.Describe();
}

// A port for the cluster below the kernel's ephemeral range, so no outgoing connection takes it while the
// cluster is down.
unsigned short ClusterPort() {
    // A random seed keeps test processes that run side by side from trying the same ports in the
    // same order.
    std::mt19937 rng(std::random_device{}());
    for (int i = 0; i < 200; ++i) {
        // The remainder is 0 to 11999, so ports run from 20000 to 31999; Linux hands out ephemeral
        // ports from 32768 by default.
        const auto port = static_cast<unsigned short>(20000 + rng() % 12000);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Binding is the probe, and the socket is closed again whatever the result. Had socket()
        // failed, bind on -1 fails too and the port simply counts as taken.
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (free) return port;
    }
    throw std::runtime_error("no free port for the private cluster");
}

// A file that cannot be opened gives an empty string, not an exception; callers that need the
// content check for that.
std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Stops the cluster in a directory and removes the directory when this object goes, and also when the test
// process dies: a shell waits for the end of a pipe that only this process holds.
class ClusterReaper {
public:
    // The child becomes a shell that blocks in read on the pipe. Its $0 is the cluster script and
    // $1 the directory; the commands are joined by semicolons, so the directory is removed even
    // when the stop fails.
    ClusterReaper(const std::string& pg_cluster, const std::string& dir) {
        int fds[2];
        // Close-on-exec matters on both ends: a program started later that inherited the write end
        // would hold the pipe open and the shell would go on waiting. The dup2 calls in the child
        // clear the flag for its descriptors 0 to 2.
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::setsid();  // a signal to the test's process group leaves it to clean up
            ::dup2(fds[0], 0);
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
            ::execl("/bin/sh", "sh", "-c", R"(read -r _; "$0" stop "$1/pg" immediate; rm -rf "$1")", pg_cluster.c_str(),
                    dir.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[0]);
        ::close(null_fd);
        // Nothing is ever written here. Holding the write end open is the whole message, and the
        // kernel closes it if this process dies.
        fd_ = fds[1];
    }
    // Closing the write end gives the shell its end of file. Waiting for it afterwards means the
    // stop and the removal have been attempted by the time the destructor returns.
    ~ClusterReaper() {
        ::close(fd_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // A copy would close the same descriptor and wait for the same child a second time.
    ClusterReaper(const ClusterReaper&) = delete;
    ClusterReaper& operator=(const ClusterReaper&) = delete;

private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

std::string MakeClusterDir() {
    // mkdtemp replaces the six X in place, so the string must be writable and is itself the
    // result.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelvora-outage-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    ::chmod(tmpl.c_str(), 0711);  // the cluster runs as user postgres when the tests run as root
    return tmpl;
}

// A PostgreSQL cluster of this test alone, with the schema template; stopping it disturbs no other test.
class PrivateCluster {
public:
    explicit PrivateCluster(const TestEnv& shared)
        : dir_(MakeClusterDir()), reaper_(shared.source_dir + "/scripts/pg-cluster", dir_), env_(shared) {
        // From here on env_ differs from the shared environment in port, password and template, so
        // helpers given env() reach this cluster.
        env_.pg_port = std::to_string(ClusterPort());
        env_.pg_password = "outage-" + NewId();
        env_.pg_template = "kelvora_template";
        // synchronous_commit stays on: an answered commit must survive the stop.
        Script(
            fmt::format("start '{}/pg' {} '{}' fsync=off max_connections=100", dir_, env_.pg_port, env_.pg_password));
        // CREATE DATABASE needs a session on some other database, hence the first connection to
        // postgres and a second one for the schema.
        PGconn* admin = ConnectTestCluster(env_, "postgres");
        Run(admin, "CREATE DATABASE kelvora_template");
        PQfinish(admin);
        const std::string schema = ReadText(env_.source_dir + "/db/schema.sql");
        // Without this check a wrong source_dir would surface as a failed empty query, which says
        // nothing about the missing file.
        if (schema.empty()) throw std::runtime_error("db/schema.sql not found under " + env_.source_dir);
        PGconn* tmpl_conn = ConnectTestCluster(env_, "kelvora_template");
        // PQexec takes several statements in one string, so the schema file goes over whole. The
        // connection is closed right after, because PostgreSQL refuses to copy a template that
        // another session is using.
        Run(tmpl_conn, schema);
        PQfinish(tmpl_conn);
    }
    PrivateCluster(const PrivateCluster&) = delete;
    PrivateCluster& operator=(const PrivateCluster&) = delete;

    const TestEnv& env() const { return env_; }
    void Stop() { Script(fmt::format("stop '{}/pg' fast", dir_)); }
    // Port and password are not passed again: the cluster has to come back where env_ and the
    // running service expect it.
    void Start() { Script(fmt::format("start '{}/pg'", dir_)); }

    // The result checked is that of the last statement executed; PQexec stops at the first one
    // that fails. The message is copied into a string before anything else uses the connection.
    static void Run(PGconn* conn, const std::string& sql) {
        PGresult* res = PQexec(conn, sql.c_str());
        const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK || PQresultStatus(res) == PGRES_TUPLES_OK;
        const std::string message = PQerrorMessage(conn);
        PQclear(res);
        if (!ok) throw std::runtime_error("SQL failed: " + message);
    }

private:
    void Script(const std::string& args) {
        // Output of each call is appended to one log in the cluster directory, so a failure
        // message also shows what earlier calls printed.
        const std::string log = dir_ + "/scripts.log";
        const std::string cmd = fmt::format("'{}/scripts/pg-cluster' {} >>'{}' 2>&1", env_.source_dir, args, log);
        if (std::system(cmd.c_str()) != 0)
            throw std::runtime_error("pg-cluster " + args + " failed:\n" + ReadText(log));
    }

    // Order of declaration matters: reaper_ needs dir_, and both exist before the constructor body
    // starts the cluster. If a step there throws, reaper_ is still destroyed and cleans up.
    std::string dir_;
    ClusterReaper reaper_;
    TestEnv env_;
};

// What one request of the load did, kept for judgement after the threads have ended; the id and
// number are filled for a 201, the text otherwise.
struct Outcome {
    Clock::time_point start, end;
    int status = 0;  // 0: no answer
    std::string letter_id, letter_number;
    std::string text;
};

TEST(SystemOutageTest, RequestsFailFastWhileTheDatabaseIsDownAndTheServiceRecoversWithoutLosingRegistrations) {
    KELVORA_REQUIRE_TEST_ENV();
    PrivateCluster cluster(TestEnv::Require());
    auto db = std::make_unique<TestDatabase>(cluster.env());
    const CreatedUser clerk = CreateUser(*db, {.name = "Clerk", .departments = {"SEC"}});
    ServerProcess server(*db);
    const pid_t pid = server.pid();
    const std::string token = MintToken(server.jwt_secret(), clerk);

    constexpr int kWorkers = 6;
    constexpr int kMaxPerWorker = 3000;  // bounds the load whatever the timing
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::vector<Outcome> outcomes;
    std::atomic<int> created{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            HttpClient c(server.port(), 2 * kFewSeconds);
            c.SetBearer(token);
            for (int i = 0; i < kMaxPerWorker && !stop.load(); ++i) {
                Outcome o;
                o.start = Clock::now();
                try {
                    HttpResponse r =
                        c.Post("/api/v1/letters/incoming", json::object{{"subject", fmt::format("load {}-{}", w, i)}});
                    o.status = r.status;
                    if (r.status == 201) {
                        const json::value body = r.Json();
                        const auto& data = body.at("data").as_object();
                        o.letter_id = std::string(data.at("id").as_string());
                        o.letter_number = std::string(data.at("letter_number").as_string());
                        ++created;
                    } else {
                        EXPECT_TRUE(IsServiceError(r));
                        o.text = r.Describe();
                    }
                } catch (const std::exception& e) {
                    o.text = e.what();
                }
                o.end = Clock::now();
                {
                    std::lock_guard lock(mu);
                    outcomes.push_back(std::move(o));
                }
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    auto wait_created = [&](int n, std::chrono::seconds limit) {
        const auto deadline = Clock::now() + limit;
        while (created.load() < n && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        return created.load() >= n;
    };

    const bool warmed = wait_created(20, 20s);
    const auto ready = [&] { return HttpClient(server.port(), kFewSeconds).Get("/ready"); };
    // Readiness reports a result for up to a second after its ping, so a change shows within a few probes.
    const auto ready_turns = [&](int status) {
        HttpResponse r = ready();
        for (const auto deadline = Clock::now() + kFewSeconds; r.status != status && Clock::now() < deadline;) {
            std::this_thread::sleep_for(100ms);
            r = ready();
        }
        return r;
    };
    EXPECT_EQ(ready().status, 200);
    cluster.Stop();
    const auto down = Clock::now();
    // Registrations begun after the stop end in error answers instead of waiting for the database; a few per
    // worker show that they keep doing so.
    const auto refused_since_down = [&] {
        std::lock_guard lock(mu);
        int n = 0;
        for (const auto& o : outcomes) n += o.start >= down && o.status != 0 && o.status != 201 ? 1 : 0;
        return n;
    };
    const auto outage_deadline = Clock::now() + 30s;
    while (refused_since_down() < 2 * kWorkers && Clock::now() < outage_deadline) std::this_thread::sleep_for(10ms);
    EXPECT_GE(refused_since_down(), 2 * kWorkers) << "requests made while the database was down were not refused";
    // The process serves what needs no database all along.
    EXPECT_EQ(HttpClient(server.port(), kFewSeconds).Get("/health").status, 200);
    // ... but is not ready for traffic.
    const HttpResponse not_ready = ready_turns(503);
    EXPECT_EQ(not_ready.status, 503) << not_ready.Describe();
    EXPECT_EQ(not_ready.body, R"({"status":"not ready","reason":"database unavailable"})");
    const auto restarting = Clock::now();
    cluster.Start();
    const int before = created.load();
    const bool recovered = wait_created(before + 20, 30s);
    stop = true;
    for (auto& t : workers) t.join();

    EXPECT_TRUE(warmed) << "no registrations before the outage";
    EXPECT_TRUE(recovered) << "the service did not register again within 30 s after the database came back";
    EXPECT_EQ(ready_turns(200).status, 200) << "not ready again after the database came back";
    EXPECT_TRUE(server.Running());
    EXPECT_EQ(server.pid(), pid);

    std::set<std::string> ids, numbers;
    int failed_during_outage = 0;
    for (const auto& o : outcomes) {
        if (o.status == 0) ADD_FAILURE() << "no answer: " << o.text;
        if (o.start >= down && o.end <= restarting) {
            EXPECT_NE(o.status, 201) << "registered while the database was down";
            ++failed_during_outage;
        }
        if (o.status == 201) {
            ids.insert(o.letter_id);
            EXPECT_TRUE(numbers.insert(o.letter_number).second) << "number given twice: " << o.letter_number;
        }
    }
    EXPECT_GT(failed_during_outage, 0) << "no request was made during the outage";

    // The test's own connection died with the cluster; check on a fresh one.
    PGconn* check = ConnectTestCluster(cluster.env(), db->name());
    std::string array = "{";
    for (const auto& id : ids) array += (array.size() > 1 ? "," : "") + id;
    array += "}";
    const char* params[] = {array.c_str()};
    PGresult* res = PQexecParams(check,
                                 "SELECT (SELECT count(*) FROM letters_incoming WHERE id = ANY($1::uuid[])), "
                                 "(SELECT count(*) FROM letters_incoming), "
                                 "(SELECT (value->>'value')::bigint FROM app_settings "
                                 "WHERE key = 'INCOMING_LETTER_SEQUENCE')",
                                 1, nullptr, params, nullptr, nullptr, 0);
    ASSERT_EQ(PQresultStatus(res), PGRES_TUPLES_OK) << PQerrorMessage(check);
    const long long stored = std::stoll(PQgetvalue(res, 0, 0));
    const long long letters = std::stoll(PQgetvalue(res, 0, 1));
    const long long sequence = std::stoll(PQgetvalue(res, 0, 2));
    PQclear(res);
    PQfinish(check);
    EXPECT_EQ(stored, static_cast<long long>(ids.size())) << "a registration answered 201 is not stored";
    // The counter moved only with committed registrations.
    EXPECT_EQ(sequence, letters);

    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(), 0);
    db.reset();
}

}  // namespace
}  // namespace kelvora::itest
