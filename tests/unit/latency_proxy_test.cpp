#include "bench/latency_proxy/latency_proxy.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace kelvora::bench {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string Pattern(std::size_t size, int seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(seed)) % 251);
    return s;
}

// Writes `data` in pieces of `piece` bytes, then ends the stream (a half-close: reading goes on).
void SendAndEnd(tcp::socket& s, const std::string& data, std::size_t piece) {
    for (std::size_t at = 0; at < data.size(); at += piece) {
        asio::write(s, asio::buffer(data.data() + at, std::min(piece, data.size() - at)));
    }
    s.shutdown(tcp::socket::shutdown_send);
}

std::string ReadToEnd(tcp::socket& s) {
    std::string got;
    std::vector<char> buffer(8192);
    boost::system::error_code ec;
    while (true) {
        const auto n = s.read_some(asio::buffer(buffer), ec);
        got.append(buffer.data(), n);
        if (ec == asio::error::eof) return got;
        if (ec) throw boost::system::system_error(ec);
    }
}

// `speaker` sends `said` and ends its stream; `answerer` reads to that end, then sends `answer` and ends
// its own. Returns what the answerer heard and what the speaker got back.
std::pair<std::string, std::string> SpeakThenAnswer(tcp::socket& speaker, const std::string& said,
                                                    tcp::socket& answerer, const std::string& answer,
                                                    std::size_t piece) {
    auto send = std::async(std::launch::async, [&] { SendAndEnd(speaker, said, piece); });
    auto heard = std::async(std::launch::async, [&] {
        auto got = ReadToEnd(answerer);
        SendAndEnd(answerer, answer, piece);
        return got;
    });
    auto answered = ReadToEnd(speaker);
    send.get();
    return {heard.get(), std::move(answered)};
}

class LatencyProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        upstream_.emplace(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        proxy_.emplace(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), upstream_->local_endpoint(),
                       std::chrono::microseconds(2000));
        proxy_->Start();
        for (int i = 0; i < 2; ++i) runners_.emplace_back([this] { io_.run(); });
    }
    void TearDown() override {
        proxy_->Stop();
        io_.stop();
        for (auto& t : runners_) t.join();
    }

    asio::io_context io_;
    std::optional<tcp::acceptor> upstream_;
    std::optional<LatencyProxy> proxy_;
    std::vector<std::thread> runners_;
};

// Every byte arrives once and in order, each way, and each side's end of stream reaches the other while
// the opposite direction stays open: whether both sides send at once or one answers only after the
// other's end.
TEST_F(LatencyProxyTest, PassesBothDirectionsInOrderWithHalfClose) {
    enum class Order { Together, ClientFirst, ServerFirst };
    struct Case {
        const char* name;
        std::size_t to_server;
        std::size_t to_client;
        std::size_t piece;
        Order order;
    };
    const Case cases[] = {
        {"a request and its answer", 300, 2000, 300, Order::ClientFirst},
        {"the server speaks first and ends first", 5000, 700, 100, Order::ServerFirst},
        {"megabytes both ways at once", 3 << 20, 5 << 20, 1000, Order::Together},
        {"many small writes", 200000, 200000, 7, Order::Together},
        {"only the ends of stream", 0, 0, 1, Order::ClientFirst},
        {"one side silent", 100000, 0, 4096, Order::Together},
    };
    int seed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto up = Pattern(c.to_server, ++seed);
        const auto down = Pattern(c.to_client, ++seed);
        asio::io_context blocking;
        tcp::socket client(blocking);
        client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy_->Port()));
        tcp::socket server(blocking);
        upstream_->accept(server);

        std::string server_got;
        std::string client_got;
        switch (c.order) {
            case Order::Together: {
                auto send_up = std::async(std::launch::async, [&] { SendAndEnd(client, up, c.piece); });
                auto send_down = std::async(std::launch::async, [&] { SendAndEnd(server, down, c.piece); });
                auto at_server = std::async(std::launch::async, [&] { return ReadToEnd(server); });
                client_got = ReadToEnd(client);
                server_got = at_server.get();
                send_up.get();
                send_down.get();
                break;
            }
            case Order::ClientFirst:
                std::tie(server_got, client_got) = SpeakThenAnswer(client, up, server, down, c.piece);
                break;
            case Order::ServerFirst:
                std::tie(client_got, server_got) = SpeakThenAnswer(server, down, client, up, c.piece);
                break;
        }
        EXPECT_EQ(server_got.size(), up.size());
        EXPECT_TRUE(server_got == up);
        EXPECT_EQ(client_got.size(), down.size());
        EXPECT_TRUE(client_got == down);
        // The line counts what it passed before it passes the end of stream on.
        EXPECT_EQ(proxy_->ToUpstream().Take().bytes, up.size());
        EXPECT_EQ(proxy_->ToClient().Take().bytes, down.size());
    }
}

// An upstream that refuses the connection: the client's connection ends instead of hanging.
TEST_F(LatencyProxyTest, EndsTheClientWhenTheUpstreamIsGone) {
    upstream_->close();
    asio::io_context blocking;
    tcp::socket client(blocking);
    client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy_->Port()));
    std::vector<char> buffer(16);
    boost::system::error_code ec;
    const auto n = client.read_some(asio::buffer(buffer), ec);
    EXPECT_EQ(n, 0U);
    EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace kelvora::bench
