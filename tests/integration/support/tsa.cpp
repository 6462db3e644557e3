/*
 * Issues a throw-away CA and signer certificate with the openssl command, then answers time-stamp
 * queries over HTTP from one background thread. The constructor prepares the files in a temporary
 * directory before it listens and starts the thread. The thread takes one connection at a time,
 * gathers the body by its Content-Length and passes it to Reply, which runs openssl on numbered
 * files in that directory. The destructor wakes the thread through a pipe and joins it before it
 * removes the directory.
 */
#include "integration/support/tsa.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "integration/support/child_process.hpp"

namespace kelvora::itest {

namespace {

// The paths are relative, so openssl has to be started inside the directory, as Run does.
constexpr const char* kConfig = R"([ tsa ]
default_tsa = tsa_config
[ tsa_config ]
dir = .
serial = ./serial
crypto_device = builtin
signer_cert = ./tsa.pem
certs = ./ca.pem
signer_key = ./tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
)";

void Write(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

// Standard error is merged into the output, so the exception carries openssl's own message.
void Run(const std::string& dir, const std::string& command) {
    auto [status, out] = RunShell("cd '" + dir + "' && " + command + " 2>&1");
    if (status != 0) throw std::runtime_error("local time-stamping authority: " + command + " failed:\n" + out);
}

bool SendAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a write to a client that has gone into an error; without it SIGPIPE
        // would end the whole test program.
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

LocalTimestampAuthority::LocalTimestampAuthority(Mode mode) : mode_(mode) {
    // mkdtemp writes the final name over the X's, so this has to be an array and not a pointer to
    // a literal.
    char pattern[] = "/tmp/kelvora-tsa-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    Write(dir_ + "/tsa.cnf", kConfig);
    Write(dir_ + "/serial", "01\n");
    // A time-stamping signer needs this key usage, marked critical; openssl refuses to sign
    // replies with a certificate that lacks it.
    Write(dir_ + "/ext.cnf", "extendedKeyUsage = critical,timeStamping\n");
    // -nodes leaves the key unencrypted, so openssl never stops to ask for a passphrase.
    Run(dir_, "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj /CN=Test-CA -days 2");
    Run(dir_, "openssl req -newkey rsa:2048 -nodes -keyout tsa.key -out tsa.csr -subj /CN=Test-TSA");
    // The CA signs the signer's request, and the key usage enters the certificate in this step.
    // That is why checking a reply needs ca.pem alone as its root.
    Run(dir_,
        "openssl x509 -req -in tsa.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out tsa.pem -days 2 "
        "-extfile ext.cnf");

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        throw std::runtime_error("local time-stamping authority: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    // Started last: the thread uses the directory, the listener and the pipe from its first round.
    thread_ = std::thread([this] { Serve(); });
}

LocalTimestampAuthority::~LocalTimestampAuthority() {
    if (stop_pipe_[1] >= 0) (void)::write(stop_pipe_[1], "x", 1);
    // A reply in progress is finished first, as openssl may still be working in the directory.
    if (thread_.joinable()) thread_.join();
    for (int fd : {listener_, stop_pipe_[0], stop_pipe_[1]}) {
        if (fd >= 0) ::close(fd);
    }
    // The error_code form reports a failure without throwing, which a destructor must not do.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string LocalTimestampAuthority::Reply(const std::string& query) {
    // Counted before openssl runs, so a query that ends in a 500 counts as well, while a request
    // cut short does not. The number also keeps the files apart: the first query uses q1.tsq and
    // q1.tsr.
    const int n = ++requests_;
    std::string name = std::to_string(n);
    name.insert(name.begin(), 'q');
    if (mode_ == Mode::kHonest) {
        Write(dir_ + "/" + name + ".tsq", query);
    } else {
        // The query received is ignored. The reply is signed for the digest of this other text and
        // carries no nonce, so its signature holds while its content does not match what the
        // client asked.
        Write(dir_ + "/" + name + ".dat", "other data");
        Run(dir_, "openssl ts -query -data " + name + ".dat -sha256 -cert -no_nonce -out " + name + ".tsq");
    }
    Run(dir_, "openssl ts -reply -config tsa.cnf -queryfile " + name + ".tsq -out " + name + ".tsr");
    return ReadAll(dir_ + "/" + name + ".tsr");
}

void LocalTimestampAuthority::Serve() {
    while (true) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // Looked at before accept, so a stop wins over a connection that is waiting.
        if (fds[1].revents != 0) return;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // One request per connection: headers, then Content-Length bytes of body.
        std::string data;
        char buf[4096];
        // body_at stays npos until the blank line has arrived; a missing Content-Length leaves
        // length at 0.
        std::size_t body_at = std::string::npos, length = 0;
        while (true) {
            const ssize_t got = ::recv(client, buf, sizeof buf, 0);
            if (got <= 0) break;
            data.append(buf, static_cast<std::size_t>(got));
            if (body_at == std::string::npos) {
                const auto end = data.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                body_at = end + 4;
                std::string head = data.substr(0, end);
                // Header names are case-insensitive, so a lower-case copy of the head is searched;
                // the binary body is left as it came.
                for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                const auto cl = head.find("content-length:");
                // 15 is the length of "content-length:", and strtoul skips the space after it.
                if (cl != std::string::npos) length = std::strtoul(head.c_str() + cl + 15, nullptr, 10);
            }
            // If the blank line starts at byte 100, body_at is 104, and with a length of 59 the
            // request is complete at 163 bytes.
            if (data.size() >= body_at + length) break;
        }
        std::string answer;
        // False when the client stopped sending early; that gets the 400 below.
        if (body_at != std::string::npos && data.size() >= body_at + length) {
            std::string reply;
            // An exception that left the thread would end the test program, so a failed openssl
            // run becomes a 500.
            try {
                reply = Reply(data.substr(body_at, length));
            } catch (const std::exception&) {
                reply.clear();
            }
            answer = reply.empty()
                         ? "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                         : "HTTP/1.1 200 OK\r\nContent-Type: application/timestamp-reply\r\nContent-Length: " +
                               std::to_string(reply.size()) + "\r\nConnection: close\r\n\r\n" + reply;
        } else {
            answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        }
        SendAll(client, answer);
        ::close(client);
    }
}

}  // namespace kelvora::itest
