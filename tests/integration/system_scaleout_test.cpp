// Two service processes on one database behind nginx: what must be unique stays unique across processes.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/support/fixture.hpp"

namespace kelvora::itest {
namespace {

using Clock = std::chrono::steady_clock;

// Tries three fixed install paths in order and takes the first that is executable; PATH is not
// searched. An empty string means none was found, which the Nginx constructor turns into an
// exception.
std::string NginxBinary() {
    for (const char* path : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"}) {
        if (::access(path, X_OK) == 0) return path;
    }
    return {};
}

// A file that cannot be opened gives an empty string rather than an error, so the failure messages
// built from the error log still appear when nginx wrote none.
std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// nginx as a round-robin load balancer over the given ports, in a directory of its own.
class Nginx {
public:
    // Returns only after a request has passed through nginx to a service process, so the processes
    // behind the given ports must already be serving. Everything the child needs, such as its
    // configuration, environment and path strings, is prepared before the fork, which leaves the
    // child with little more than system calls up to its exec.
    explicit Nginx(const std::vector<unsigned short>& upstreams) {
        const std::string binary = NginxBinary();
        if (binary.empty()) throw std::runtime_error("nginx is not installed (Debian package nginx)");
        std::string tmpl = (std::filesystem::temp_directory_path() / "kelvora-nginx-XXXXXX").string();
        // mkdtemp writes the unique suffix over the six X characters in place, so it needs the
        // mutable buffer, and the real name can be copied only after the call.
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        // The test binds port 0 itself and hands the listening socket to nginx, which takes inherited
        // listeners named in its NGINX variable: no port is chosen by probing. nginx leaves an inherited
        // socket's flags alone, so it must be non-blocking already (a worker would block in accept otherwise).
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // Binding port 0 lets the kernel choose a free port, and getsockname then reads the choice
        // back into addr. The socket listens from here on, so the port cannot be lost to another
        // process before nginx starts.
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 511) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            if (fd >= 0) ::close(fd);
            throw std::runtime_error("cannot listen on 127.0.0.1:0");
        }
        port_ = ntohs(addr.sin_port);
        std::string servers;
        // max_fails=0: a process is never taken out of the rotation, so every request reaches one.
        for (unsigned short p : upstreams) servers += fmt::format("        server 127.0.0.1:{} max_fails=0;\n", p);
        // The positional arguments are the directory, the server lines and the port, and doubled
        // braces come out as single ones. With daemon off nginx stays the direct child that
        // waitpid and kill expect. With proxy_next_upstream off a failed request is not repeated
        // on the other process, which would upset the exact request totals. The temporary paths
        // lie in the test's own directory, so no system directory has to be writable.
        const std::string conf = fmt::format(
            R"(worker_processes 2;
daemon off;
pid {0}/nginx.pid;
error_log {0}/error.log warn;
events {{ worker_connections 2048; }}
http {{
    access_log off;
    client_body_temp_path {0}/body;
    proxy_temp_path {0}/proxy;
    fastcgi_temp_path {0}/fastcgi;
    uwsgi_temp_path {0}/uwsgi;
    scgi_temp_path {0}/scgi;
    upstream service {{
{1}        keepalive 64;
    }}
    server {{
        listen 127.0.0.1:{2};
        location / {{
            proxy_pass http://service;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_next_upstream off;
            proxy_read_timeout 60s;
        }}
    }}
}}
)",
            dir_, servers, port_);
        // The stream is a temporary that closes at the end of this statement, so the whole
        // configuration is on disk before nginx is started.
        std::ofstream(dir_ + "/nginx.conf") << conf;

        std::vector<std::string> env_strings;
        // An NGINX variable already in the environment is left out, so that the child sees just
        // the one added below.
        for (char** e = environ; *e != nullptr; ++e) {
            if (!std::string_view(*e).starts_with("NGINX=")) env_strings.emplace_back(*e);
        }
        // The child has the same descriptor number after the fork, and the socket survives the
        // exec because it was created without SOCK_CLOEXEC. nginx matches an inherited socket to a
        // listen directive by address, so the port in the configuration has to be the one read
        // back above.
        env_strings.push_back(fmt::format("NGINX={};", fd));
        // These are pointers into env_strings, so that vector must not change from here until the
        // exec. The null pointer ends the array as execle requires.
        std::vector<char*> envp;
        for (auto& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        const std::string error_log = dir_ + "/error.log", conf_path = dir_ + "/nginx.conf";

        // Taken before the fork so that the child can tell whether its parent is still the same
        // one.
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) {
            ::close(fd);
            throw std::runtime_error("fork failed");
        }
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // If the parent died before prctl took effect, no death signal would ever arrive. The
            // child then has another parent already, sees the difference and leaves.
            if (::getppid() != parent) ::_exit(127);
            ::execle(binary.c_str(), binary.c_str(), "-p", dir_.c_str(), "-e", error_log.c_str(), "-c",
                     conf_path.c_str(), static_cast<char*>(nullptr), envp.data());
            ::_exit(127);
        }
        ::close(fd);
        // Ready when a request goes through to a service process.
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        // Each round tries a request first, then looks whether nginx has exited, then checks the
        // time. An exception or a status other than 200 counts as not ready yet.
        for (;;) {
            try {
                if (HttpClient(port_, std::chrono::seconds(2)).Get("/health").status == 200) return;
            } catch (const std::exception&) {
            }
            int status = 0;
            // With WNOHANG the call returns 0 while nginx is running and its pid once it has
            // ended. A configuration nginx rejects is therefore reported at once with its error
            // log instead of after ten seconds.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("nginx exited:\n" + ReadText(dir_ + "/error.log"));
            }
            if (Clock::now() > deadline) throw std::runtime_error("nginx not ready:\n" + ReadText(dir_ + "/error.log"));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Asks nginx to stop with SIGTERM, polls for up to ten seconds and then kills it, so a hanging
    // nginx cannot block the test run. The directory goes last, because nginx keeps its pid file
    // and log there while it runs.
    ~Nginx() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            const auto deadline = Clock::now() + std::chrono::seconds(10);
            while (::waitpid(pid_, &status, WNOHANG) == 0) {
                if (Clock::now() > deadline) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        // The overload with an error code does not throw on a failed removal, which matters
        // because an exception leaving a destructor would end the test process.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // A copy would stop the same process and remove the same directory a second time.
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    unsigned short port() const { return port_; }

private:
    std::string dir_;
    unsigned short port_ = 0;
    pid_t pid_ = -1;
};

// Requests of the method and path that the process answered, from its statistics lines.
int Served(ServerProcess& server, std::string_view method, std::string_view path) {
    // EXPECT is used because ASSERT can only return from a void function. A failed sync is
    // recorded and the count goes on with the lines at hand.
    EXPECT_TRUE(server.SyncLogs());
    int n = 0;
    for (const auto& line : server.StatLines()) {
        auto stat = ParseStatMessage(Field(line, "msg"));
        if (stat["RequestMethod"] == method && stat["RequestPath"] == path) ++n;
    }
    return n;
}

// Runs fn(i) for i in [0, n) on n threads that start together; each thread has opened its connection first.
template <typename Fn>
void RunTogether(int n, Fn fn) {
    // A barrier: every start call adds one and then spins until the count reaches n. Each fn must
    // therefore call start exactly once. A thread that never does leaves the others spinning
    // forever, and a second call would open the barrier too early.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    threads.reserve(n);
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            fn(i, [&] {
                ++ready;
                while (ready.load() < n) std::this_thread::yield();
            });
        });
    }
    for (auto& t : threads) t.join();
}

class SystemScaleOutTest : public ::testing::Test {
protected:
    // The order follows the dependencies: the processes need the database, nginx needs their
    // ports, and the token needs both the shared secret and a stored user. The token is minted
    // once and has to be accepted by whichever process nginx picks.
    void SetUp() override {
        KELVORA_REQUIRE_TEST_ENV();
        db_ = std::make_unique<TestDatabase>();
        const std::string secret = "scale-out-secret-" + NewId();
        // Both processes sign and verify with one key, as instances of one deployment do.
        ServerOptions options{.config = {{"jwt.token.secret", YamlQuote(secret)}}};
        first_ = std::make_unique<ServerProcess>(*db_, options);
        second_ = std::make_unique<ServerProcess>(*db_, options);
        nginx_ = std::make_unique<Nginx>(std::vector<unsigned short>{first_->port(), second_->port()});
        user_ = CreateUser(*db_, {.name = "Clerk", .departments = {"SEC"}});
        token_ = MintToken(secret, user_);
        first_->MarkLogs();
        second_->MarkLogs();
    }
    // Stops things in the reverse order of their start: the balancer before the processes behind
    // it, and these before the database they are connected to. After a SetUp that ended early some
    // pointers are null, and resetting those does nothing.
    void TearDown() override {
        nginx_.reset();
        second_.reset();
        first_.reset();
        db_.reset();
    }

    // Each call makes a client of its own, so threads that call it do not share a connection.
    HttpClient Balanced() {
        HttpClient c(nginx_->port());
        c.SetBearer(token_);
        return c;
    }
    // The sum must be exact, so a request that got lost or was handled twice shows up here. The
    // share is only a lower bound of a fifth, 40 of 200 or 4 of 20, because two nginx workers each
    // keep their own rotation and the split need not be even.
    void ExpectBothServed(std::string_view method, std::string_view path, int total) {
        const int a = Served(*first_, method, path);
        const int b = Served(*second_, method, path);
        EXPECT_EQ(a + b, total);
        // Round robin: neither process is left idle.
        EXPECT_GE(a, total / 5) << "first process served " << a << " of " << total;
        EXPECT_GE(b, total / 5) << "second process served " << b << " of " << total;
    }

    std::unique_ptr<TestDatabase> db_;
    std::unique_ptr<ServerProcess> first_, second_;
    std::unique_ptr<Nginx> nginx_;
    CreatedUser user_;
    std::string token_;
};

// Two hundred clients register at the same moment through nginx. If the processes numbered letters
// independently, the set of numbers would come out smaller than the count of answers, and a number
// wasted by either process would leave a gap.
TEST_F(SystemScaleOutTest, ConcurrentRegistrationsOverBothProcessesTakeDistinctConsecutiveNumbers) {
    constexpr int kLetters = 200;
    std::vector<HttpResponse> answers(kLetters);
    RunTogether(kLetters, [&](int i, auto&& start) {
        HttpClient c = Balanced();
        try {
            (void)c.Get("/health");  // opens the connection before the start
        } catch (const std::exception&) {
        }
        // Stands outside the try blocks so that it is reached even when the warm-up request
        // failed; otherwise the other threads would wait for this one forever.
        start();
        try {
            // Each thread writes only its own element of a vector sized beforehand, so no lock is
            // needed.
            answers[i] = c.Post("/api/v1/letters/incoming", json::object{{"subject", fmt::format("letter {}", i)}});
        } catch (const std::exception& e) {
            // Keeps the exception text in the answer, so that the check after the join can print
            // why this request has no 201.
            answers[i].body = e.what();
        }
    });

    std::set<std::string> numbers;
    int created = 0;
    for (const auto& r : answers) {
        if (r.status != 201) {
            ADD_FAILURE() << r.Describe();
            continue;
        }
        ++created;
        numbers.insert(std::string(r.Json().as_object().at("data").at("letter_number").as_string()));
    }
    EXPECT_EQ(created, kLetters);
    std::set<std::string> want;
    // The numbers are padded to four digits, from KVRI0001 to KVRI0200. Comparing whole sets
    // catches a duplicate, a gap and a wrong starting number at once.
    for (int n = 1; n <= kLetters; ++n) want.insert(fmt::format("KVRI{:04d}", n));
    EXPECT_EQ(numbers, want);
    EXPECT_EQ(db_->Count("SELECT count(DISTINCT letter_number) FROM letters_incoming"), kLetters);
    // The doubled braces give the text {"value": 200}. The stored counter must equal the number of
    // letters, so no number was drawn without a registration.
    EXPECT_EQ(db_->Scalar("SELECT value::text FROM app_settings WHERE key = 'INCOMING_LETTER_SEQUENCE'"),
              fmt::format(R"({{"value": {}}})", kLetters));
    ExpectBothServed("POST", "/api/v1/letters/incoming", kLetters);
}

// Twenty equal votes arrive together at both processes. One has to win, and the others must get
// the ordinary 400 answer for a repeated vote rather than a server error.
TEST_F(SystemScaleOutTest, ConcurrentVotesOfOneUserOverBothProcessesGiveOneVote) {
    const std::string event = NewId(), candidate = NewId();
    // The event runs from an hour ago to an hour ahead, so the votes fall well inside its period.
    db_->Exec(
        "INSERT INTO vote_events (id, title, description, start_date, end_date, is_active, created_at, "
        "updated_at) VALUES ($1, 'race', '', now() - interval '1 hour', now() + interval '1 hour', true, now(), "
        "now())",
        {event});
    db_->Exec(
        "INSERT INTO candidates (id, vote_event_id, name, created_at, updated_at) VALUES ($1, $2, 'A', now(), "
        "now())",
        {candidate, event});
    // Each insert waits a moment, so all the votes pass the has-voted check before any is committed.
    db_->Exec(
        "CREATE FUNCTION hold_vote() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_sleep(0.2); RETURN NEW; "
        "END $$;"
        "CREATE TRIGGER hold_vote BEFORE INSERT ON votes FOR EACH ROW EXECUTE FUNCTION hold_vote();");

    constexpr int kVotes = 20;
    std::vector<HttpResponse> answers(kVotes);
    RunTogether(kVotes, [&](int i, auto&& start) {
        HttpClient c = Balanced();
        try {
            (void)c.Get("/health");
        } catch (const std::exception&) {
        }
        start();
        try {
            answers[i] = c.Post("/api/v1/votes", json::object{{"vote_event_id", event}, {"candidate_id", candidate}});
        } catch (const std::exception& e) {
            answers[i].body = e.what();
        }
    });

    int created = 0;
    for (const auto& r : answers) {
        if (r.status == 201) {
            ++created;
            continue;
        }
        EXPECT_EQ(r.status, 400) << r.Describe();
        if (r.status == 400) {
            EXPECT_EQ(
                r.Json(),
                (json::object{{"error", "user has already voted for this event"}, {"message", ""}, {"code", 400}}));
        }
    }
    EXPECT_EQ(created, 1);
    // Checks the table as well as the answers, since a second stored vote could hide behind an
    // error answer.
    EXPECT_EQ(db_->Count("SELECT count(*) FROM votes WHERE user_id = $1", {user_.id}), 1);
    ExpectBothServed("POST", "/api/v1/votes", kVotes);
}

}  // namespace
}  // namespace kelvora::itest
