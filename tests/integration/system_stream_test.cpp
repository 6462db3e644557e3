// Streamed answers of the HTTP layer, with the server in this process: bodies written in pieces by a fiber
// or from another thread after the chain returned, chunked or ended by closing, bounded by the bytes a
// client leaves unread, and ended by the client, the producer or the drain.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "integration/support/http_client.hpp"
#include "internal/app/http_server.hpp"
#include "internal/router/router.hpp"

namespace kelvora::itest {
namespace {

using namespace std::chrono_literals;

// Streams a handler handed over, for a test thread to write to after the chain returned.
class Handoff {
public:
    void Give(std::shared_ptr<ResponseStream> stream) {
        std::lock_guard lock(mu_);
        streams_.push_back(std::move(stream));
        cv_.notify_all();
    }
    std::shared_ptr<ResponseStream> Take() {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, 15s, [&] { return !streams_.empty(); })) return nullptr;
        auto s = std::move(streams_.front());
        streams_.erase(streams_.begin());
        return s;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::shared_ptr<ResponseStream>> streams_;
};

// What a stream's producer saw, for the test to wait on.
struct Observed {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<StreamEnd> closed;
    bool waiting = false;  // the producer found the unsent bytes above its mark and waits
    bool stopped = false;  // the producer returned
    std::size_t max_unsent = 0;
    std::size_t written = 0;

    template <class F>
    void Update(F f) {
        std::lock_guard lock(mu);
        f();
        cv.notify_all();
    }
    template <class P>
    bool WaitFor(P done) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 15s, done);
    }
};

constexpr std::size_t kHighWater = 256u << 10;
constexpr std::size_t kPiece = 64u << 10;

class StreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        dispatcher_.SetNotFound([](HttpContext& c) { c.WriteStatus(404); });
        // A fiber writes the pieces of ?n and ends.
        const auto pieces = [](HttpContext& c) {
            const int n = std::stoi(c.Query("n").value_or("3"));
            c.SetStaticHeader("Content-Type", "text/plain");
            c.WriteStatus(200);
            c.Write("head;");
            auto body = c.StartStream();
            for (int i = 0; i < n; ++i) {
                if (!body->Write("piece" + std::to_string(i) + ";")) return;
            }
            body->End();
        };
        dispatcher_.Add("GET", "/pieces", {}, pieces);
        dispatcher_.Add("HEAD", "/pieces", {}, pieces);
        // A fiber writes ?mib MiB, waiting while more than kHighWater is unsent.
        dispatcher_.Add("GET", "/large", {}, [this](HttpContext& c) {
            const std::size_t total = std::stoul(c.Query("mib").value_or("16")) << 20;
            auto body = c.StartStream();
            body->OnClose([this](StreamEnd why) { seen_.Update([&] { seen_.closed = why; }); });
            const std::string piece(kPiece, 'x');
            for (std::size_t sent = 0; sent < total; sent += piece.size()) {
                if (!body->Write(piece)) break;
                seen_.Update([&] {
                    seen_.written += piece.size();
                    seen_.max_unsent = std::max(seen_.max_unsent, body->Unsent());
                    seen_.waiting = body->Unsent() > kHighWater;
                });
                if (!body->WaitUnsentBelow(kHighWater)) break;
            }
            body->End();
            seen_.Update([&] { seen_.stopped = true; });
        });
        // The chain returns at once; a test thread writes the body.
        dispatcher_.Add(
            "GET", "/handoff", {},
            [this](HttpContext& c) {
                c.SetStaticHeader("Content-Type", "text/event-stream");
                StreamOptions options;
                options.max_unsent = 1u << 20;
                options.end_on_drain = c.Query("drain").value_or("") == "end";
                auto stream = c.StartStream(options);
                stream->OnClose([this](StreamEnd why) { seen_.Update([&] { seen_.closed = why; }); });
                handoff_.Give(std::move(stream));
            },
            Execution::kInline);
        HttpServerOptions options;
        options.address = "127.0.0.1";
        options.port = "0";
        options.socket_threads = 2;
        options.worker_threads = 2;
        server_ = std::make_unique<HttpServer>(dispatcher_, options);
        ASSERT_TRUE(server_->Listen());
        port_ = server_->BoundPort();
        serving_ = std::thread([this] { server_->Serve(); });
    }
    void TearDown() override {
        if (serving_.joinable()) {
            EXPECT_TRUE(server_->Shutdown(15s));
            serving_.join();
        }
        EXPECT_EQ(server_->Stats().streams_open.load(), 0);
        EXPECT_EQ(server_->Stats().in_flight.load(), 0);
    }
    // A raw connection that has sent a GET of `target`; -1 when that failed.
    int Open(std::string_view target) const {
        const int fd = ConnectLoopback(port_, 15s);
        if (fd < 0) return fd;
        const std::string request = BuildRequest("GET", target, {}, {});
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    Status Drain() {
        Status done = server_->Shutdown(15s);
        serving_.join();
        return done;
    }

    Dispatcher dispatcher_{{}};
    std::unique_ptr<HttpServer> server_;
    std::thread serving_;
    unsigned short port_ = 0;
    Handoff handoff_;
    Observed seen_;
};

// Reads from a raw socket until `text` has arrived (or the peer closed or 15 s passed).
std::string ReadUntil(int fd, std::string& buffer, std::string_view text) {
    while (buffer.find(text) == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 15000) <= 0) break;
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return buffer;
}

TEST_F(StreamTest, PiecesArriveChunkedAndTheConnectionServesTheNextRequest) {
    HttpConnection conn(port_);
    ASSERT_TRUE(conn.Send(BuildRequest("GET", "/pieces?n=3", {}, {})));
    const auto first = conn.ReadResponse();
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.Header("Transfer-Encoding").value_or(""), "chunked");
    EXPECT_FALSE(first.HasHeader("Content-Length"));
    EXPECT_EQ(first.Header("Content-Type").value_or(""), "text/plain");
    EXPECT_EQ(first.body, "head;piece0;piece1;piece2;");
    EXPECT_FALSE(first.connection_closed);
    // The same connection goes on: a second stream, then the empty one of a HEAD request.
    ASSERT_TRUE(conn.Send(BuildRequest("GET", "/pieces?n=1", {}, {})));
    EXPECT_EQ(conn.ReadResponse().body, "head;piece0;");
    ASSERT_TRUE(conn.Send(BuildRequest("HEAD", "/pieces?n=2", {}, {})));
    const auto head = conn.ReadResponse(true);
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    ASSERT_TRUE(conn.Send(BuildRequest("GET", "/nothing", {}, {})));
    EXPECT_EQ(conn.ReadResponse().status, 404);
    EXPECT_EQ(server_->Stats().stream_bytes.load(), std::string("head;piece0;piece1;piece2;head;piece0;").size());
}

TEST_F(StreamTest, WithoutChunksTheBodyEndsWithTheConnection) {
    for (const char* request :
         {"GET /pieces?n=2 HTTP/1.0\r\n\r\n", "GET /pieces?n=2 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"}) {
        const auto reply = HttpClient(port_).SendRaw(request);
        ASSERT_TRUE(reply.closed) << request;
        EXPECT_NE(reply.text.find("Connection: close\r\n"), std::string::npos) << reply.text;
        EXPECT_EQ(reply.text.find("Transfer-Encoding"), std::string::npos) << reply.text;
        EXPECT_TRUE(reply.text.ends_with("\r\n\r\nhead;piece0;piece1;")) << reply.text;
    }
}

// The producer waits while its unsent bytes are above its mark: memory stays bounded however large the
// body, and every byte arrives once the client reads.
TEST_F(StreamTest, AFiberProducerWaitsForASlowReader) {
    HttpConnection conn(port_, 60s);
    ASSERT_TRUE(conn.Send(BuildRequest("GET", "/large?mib=64", {}, {})));
    // Not read yet: the producer stops once the socket's buffers are full and its bytes pass the mark.
    ASSERT_TRUE(seen_.WaitFor([&] { return seen_.waiting; }));
    const auto response = conn.ReadResponse();
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body.size(), 64u << 20);
    ASSERT_TRUE(seen_.WaitFor([&] { return seen_.stopped; }));
    EXPECT_LE(seen_.max_unsent, kHighWater + kPiece);
    EXPECT_FALSE(seen_.closed.has_value()) << "ended, not closed";
}

TEST_F(StreamTest, AClientThatGoesAwayStopsTheProducer) {
    {
        HttpConnection conn(port_);
        ASSERT_TRUE(conn.Send(BuildRequest("GET", "/large?mib=1024", {}, {})));
        ASSERT_TRUE(seen_.WaitFor([&] { return seen_.waiting; }));
    }
    ASSERT_TRUE(seen_.WaitFor([&] { return seen_.stopped; }));
    EXPECT_EQ(seen_.closed, StreamEnd::kClientGone);
    EXPECT_LT(seen_.written, 1024u << 20);
}

// After the chain returned, another thread writes the body; each piece reaches the client as it is written.
TEST_F(StreamTest, PiecesWrittenLaterFromAnotherThreadArriveAsWritten) {
    const int fd = Open("/handoff");
    ASSERT_GE(fd, 0);
    auto stream = handoff_.Take();
    ASSERT_TRUE(stream);
    std::string got;
    EXPECT_NE(ReadUntil(fd, got, "\r\n\r\n").find("Content-Type: text/event-stream"), std::string::npos) << got;
    EXPECT_EQ(server_->Stats().streams_open.load(), 1);
    std::thread writer([&] { EXPECT_TRUE(stream->Write("data: one\n\n")); });
    writer.join();
    EXPECT_NE(ReadUntil(fd, got, "data: one\n\n").find("data: one\n\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("two"), std::string::npos);
    EXPECT_TRUE(stream->Write("data: two\n\n"));
    stream->End();
    EXPECT_TRUE(ReadUntil(fd, got, "0\r\n\r\n").ends_with("data: two\n\n\r\n0\r\n\r\n")) << got;
    EXPECT_FALSE(stream->Write("late"));
    ::close(fd);
}

// A client that reads nothing: the unsent bytes pass the stream's limit and it is closed.
TEST_F(StreamTest, UnreadBytesPastTheLimitCloseTheStream) {
    const int fd = Open("/handoff");
    ASSERT_GE(fd, 0);
    auto stream = handoff_.Take();
    ASSERT_TRUE(stream);
    const std::string event = "data: " + std::string(1000, 'e') + "\n\n";
    std::size_t accepted = 0;
    while (stream->Write(event)) ++accepted;
    EXPECT_GT(accepted, 1000u);
    ASSERT_TRUE(seen_.WaitFor([&] { return seen_.closed.has_value(); }));
    EXPECT_EQ(seen_.closed, StreamEnd::kTooSlow);
    EXPECT_EQ(server_->Stats().streams_closed_slow.load(), 1u);
    // The connection is closed: what the socket still holds arrives, then the end.
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
    }
    ::close(fd);
}

// The drain ends the streams that ask for it cleanly and cuts the others; either way it completes.
TEST_F(StreamTest, TheDrainEndsOrCutsOpenStreams) {
    struct Case {
        const char* target;
        bool clean_end;
    };
    int fds[2] = {-1, -1};
    const Case cases[] = {{"/handoff?drain=end", true}, {"/handoff", false}};
    std::vector<std::shared_ptr<ResponseStream>> streams;
    for (int i = 0; i < 2; ++i) {
        fds[i] = Open(cases[i].target);
        ASSERT_GE(fds[i], 0);
        streams.push_back(handoff_.Take());
        ASSERT_TRUE(streams.back());
        ASSERT_TRUE(streams.back()->Write("data: x\n\n"));
    }
    ASSERT_TRUE(Drain());
    for (int i = 0; i < 2; ++i) {
        std::string got;
        ReadUntil(fds[i], got, "never arrives");
        if (cases[i].clean_end) {
            EXPECT_NE(got.find("data: x\n\n"), std::string::npos) << got;
        }
        EXPECT_NE(got.find("200 OK"), std::string::npos) << got;
        EXPECT_EQ(got.ends_with("\r\n0\r\n\r\n"), cases[i].clean_end) << cases[i].target << ": " << got;
        EXPECT_FALSE(streams[static_cast<std::size_t>(i)]->Write("more"));
        ::close(fds[i]);
    }
}

}  // namespace
}  // namespace kelvora::itest
