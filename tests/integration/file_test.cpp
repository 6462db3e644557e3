// Object storage client against the storage server, and the two upload routes over HTTP.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "integration/support/answers.hpp"
#include "integration/support/fixture.hpp"
#include "internal/client/s3_file_client.hpp"
#include "internal/util/ascii.hpp"

namespace kelvora::itest {
namespace {

// 1 << 20 is 1048576, so the size-limit cases can be written as 10 * kMiB for exactly 10 MiB and
// 10 * kMiB + 1 for one byte beyond.
constexpr std::size_t kMiB = 1u << 20;

// Gives n random hex digits, used to make bucket names and key ids that do not collide with
// earlier runs against the same storage. Each thread has its own generator, so calls need no lock.
// The modulo is even because 16 divides the generator's 2^64 range.
std::string RandomHex(std::size_t n) {
    static thread_local std::mt19937_64 rng(std::random_device{}());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(kHex[rng() % 16]);
    return s;
}

// Bytes of every value, so that any re-encoding on the way shows.
std::string BinaryContent(std::size_t n) {
    std::string s(n, '\0');
    // 131 is odd, so the sequence runs through all 256 byte values before it repeats: 7, 138, 13,
    // 144 and so on. Content of at least 256 bytes therefore holds NUL, CR, LF and the bytes above
    // 127. It is the same on every call, so a stored copy can be compared with it.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 256);
    return s;
}

// GET of a public object URL on the local storage server.
HttpResponse Fetch(const std::string& url) {
    std::smatch m;
    static const std::regex kUrl(R"(http://127\.0\.0\.1:(\d+)(/.*))");
    // The whole URL has to match, so a URL for any other host throws here instead of sending the
    // test out to the network. Group 1 is the port and group 2 the path with its leading slash.
    if (!std::regex_match(url, m, kUrl)) throw std::runtime_error("not a local URL: " + url);
    HttpClient client(static_cast<unsigned short>(std::stoi(m[1])));
    return client.Get(m[2].str());
}

// A port that accepts connections and never answers, to hold a request in flight.
class SilentServer {
public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zeroing the address leaves port 0, which asks the kernel for any free port. getsockname
        // below reads back the one it chose, and it arrives in network byte order, hence ntohs.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentServer() {
        // The accepted connection stays open until here. Closing it earlier would give the client
        // an end of stream, which is an outcome other than no answer at all. conn_ is still -1
        // when AcceptOne was not called.
        if (conn_ >= 0) ::close(conn_);
        ::close(fd_);
    }
    std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Blocks until a client connects.
    void AcceptOne() { conn_ = ::accept(fd_, nullptr, nullptr); }

private:
    int fd_ = -1;
    int conn_ = -1;
    unsigned short port_ = 0;
};

// Answers each request with what the script gives for it (by default HEAD 404, anything else 200) and keeps
// what it received.
class CaptureServer {
public:
    struct Request {
        std::string method, target;
        std::map<std::string, std::string> headers;  // names lower-cased
        std::string body;
    };
    // Both strings go onto the wire as given: status is the code with its reason phrase, placed
    // right after "HTTP/1.1 ", and the Content-Length is worked out from body.
    struct Reply {
        std::string status;  // "404 Not Found"
        std::string body;
    };
    using Script = std::function<Reply(const Request&, std::size_t index)>;

    // The thread starts inside the initialiser list, and Run uses the listener, script, flag,
    // mutex and list at once. This works because thread_ is declared last, so the members above it
    // are already built.
    explicit CaptureServer(Script script = {}) : script_(std::move(script)), thread_([this] { Run(); }) {}
    ~CaptureServer() {
        // The flag must be set before the wake-up connection is made. In the other order Run could
        // take that connection, still see stop_ as false and block in accept again, and the join
        // would never return.
        stop_ = true;
        // Wake the accept with a connection of our own, closed at once.
        { HttpConnection wake(port_); }
        thread_.join();
    }
    std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Returns a copy made under the lock, so a test can walk through it while the server thread is
    // still appending.
    std::vector<Request> Requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // Serves one connection at a time and one request on each, in order of arrival. For each it
    // reads the head up to the blank line, then the body by Content-Length, records the request,
    // and answers.
    void Run() {
        while (!stop_) {
            int conn = ::accept(listener_.fd, nullptr, nullptr);
            if (conn < 0) continue;
            std::string in;
            char buf[65536];
            std::size_t head_end;
            // The head may arrive in several pieces, so the search is repeated after every read.
            // When the peer closes or the read fails, the loop breaks with head_end still npos,
            // which the check below relies on.
            while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
                ssize_t n = ::read(conn, buf, sizeof buf);
                if (n <= 0) break;
                in.append(buf, static_cast<std::size_t>(n));
            }
            // A connection closed before a full head arrived is not recorded. The destructor's
            // wake-up connection ends here, and the loop condition then sees stop_.
            if (head_end == std::string::npos) {
                ::close(conn);
                continue;
            }
            Request r;
            std::istringstream lines(in.substr(0, head_end));
            std::string line;
            std::getline(lines, line);
            std::istringstream first(line);
            // Reading by whitespace takes the method and the target and leaves the HTTP version,
            // with its trailing CR, unread.
            first >> r.method >> r.target;
            while (std::getline(lines, line)) {
                // getline splits at LF, so lines keep their CR, except the last header: its CRLF
                // belongs to the blank-line marker and was cut off at head_end.
                if (!line.empty() && line.back() == '\r') line.pop_back();
                auto colon = line.find(':');
                if (colon == std::string::npos) continue;
                std::string name = line.substr(0, colon);
                // Header names are case-insensitive, and lower case lets tests look them up with
                // one spelling. The lambda takes unsigned char because tolower is undefined for
                // negative values.
                std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
                std::string value = line.substr(colon + 1);
                // Only leading spaces go. For an empty or all-space value find_first_not_of gives
                // npos, and erase then clears the whole string. A header sent twice keeps its last
                // value, since the map entry is overwritten.
                value.erase(0, value.find_first_not_of(' '));
                r.headers[name] = value;
            }
            // Without a Content-Length the body counts as empty. Waiting for one would hang, since
            // the client keeps the connection open for its answer.
            std::size_t length = r.headers.contains("content-length") ? std::stoul(r.headers["content-length"]) : 0;
            // curl holds back a large body until it gets this interim answer or a wait runs out.
            // Sending it keeps big uploads from stalling.
            if (r.headers.contains("expect")) {
                std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
                (void)!::write(conn, go_on.data(), go_on.size());
            }
            // A read can bring the start of the body along with the head. The 4 skips the CRLF
            // CRLF marker itself, and the loop below fetches whatever is still missing.
            r.body = in.substr(head_end + 4);
            while (r.body.size() < length) {
                ssize_t n = ::read(conn, buf, sizeof buf);
                if (n <= 0) break;
                r.body.append(buf, static_cast<std::size_t>(n));
            }
            Reply answer{r.method == "HEAD" ? "404 Not Found" : "200 OK", ""};
            if (!stop_) {
                std::lock_guard lock(mutex_);
                // The index is the number of requests recorded so far, so the first request gets
                // 0. The script runs with the mutex held and must not call Requests(), which would
                // lock the same mutex again and deadlock.
                if (script_) answer = script_(r, requests_.size());
                // Recorded before the answer is written, so once a client call has returned with
                // its answer, its request is already in the list.
                requests_.push_back(r);
            }
            // "Connection: close" tells the client to open a new connection for its next request.
            // That is needed because Run reads a single request per connection.
            std::string reply = "HTTP/1.1 " + answer.status +
                                "\r\nContent-Length: " + std::to_string(answer.body.size()) +
                                "\r\nConnection: close\r\n\r\n" + answer.body;
            (void)!::write(conn, reply.data(), reply.size());
            ::close(conn);
        }
    }

    // Binds a loopback port chosen by the kernel and listens on it at construction. Clients can
    // therefore connect before the thread reaches accept; they wait in the backlog.
    struct Listener {
        int fd = -1;
        unsigned short port = 0;
        Listener() {
            fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            ::listen(fd, 8);
            socklen_t len = sizeof addr;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
            port = ntohs(addr.sin_port);
        }
        ~Listener() { ::close(fd); }
    } listener_;
    // Member order matters here: listener_ is declared above and so already holds its port when
    // this is initialised.
    unsigned short port_ = listener_.port;
    Script script_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Request> requests_;
    // Must stay the last member, because the running thread uses the ones above it.
    std::thread thread_;
};

std::string Hex(const unsigned char* data, std::size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        // High half first: the byte 0xAB gives 10 and then 11, so "ab".
        s.push_back(kHex[data[i] >> 4]);
        s.push_back(kHex[data[i] & 15]);
    }
    return s;
}

std::string Sha256(std::string_view data) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    return Hex(md, len);
}

// Returns the 32 raw bytes and not hex, because ExpectedSignature feeds each result in as the key
// of the next call.
std::string Hmac(std::string_view key, std::string_view data) {
    unsigned char md[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), md, &len);
    return std::string(reinterpret_cast<char*>(md), len);
}

// The SigV4 signature the request should carry, computed from what was received.
std::string ExpectedSignature(const CaptureServer::Request& r, const std::string& secret,
                              const std::string& signed_headers, const std::string& scope) {
    // The second line break ends an empty query string line, so this covers only targets without a
    // query. A bucket check starts "HEAD\n/profile\n\n".
    std::string canonical = r.method + "\n" + r.target + "\n\n";
    std::istringstream names(signed_headers);
    std::string name;
    while (std::getline(names, name, ';')) {
        auto it = r.headers.find(name);
        // This text can never equal a signature of 64 hex digits, so the comparison in the test
        // fails and its output names the header.
        if (it == r.headers.end()) return "signed header not sent: " + name;
        canonical += name + ":" + it->second + "\n";
    }
    // The payload hash is taken from the header and not from the body. That the header matches the
    // body is a separate check, made in RequestsAreSignedForTheStorage on the image upload.
    canonical += "\n" + signed_headers + "\n" + r.headers.at("x-amz-content-sha256");
    std::string to_sign = "AWS4-HMAC-SHA256\n" + r.headers.at("x-amz-date") + "\n" + scope + "\n" + Sha256(canonical);
    // The scope starts with the date, so "20250307/us-east-1/s3/aws4_request" gives "20250307".
    std::string date = scope.substr(0, scope.find('/'));
    // The signing key is derived from the inside out: the prefixed secret keys the date, that
    // result keys the region, then the service, then the fixed ending. Another order gives a
    // different key.
    std::string key = Hmac(Hmac(Hmac(Hmac("AWS4" + secret, date), "us-east-1"), "s3"), "aws4_request");
    std::string sig = Hmac(key, to_sign);
    return Hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
}

// Base for tests that call the storage client directly, with no application server between. They
// are skipped when the environment names no storage server.
class StorageClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        KELVORA_REQUIRE_TEST_ENV();
        env_ = TestEnv::Get();
        if (env_->s3_endpoint.empty()) GTEST_SKIP() << "no storage server";
    }

    // Builds a client from the test environment; an empty endpoint or secret means the
    // environment's own value. host_url is set to the same endpoint, so the URLs that Upload
    // returns can be read back with Fetch. Throws if the client cannot be created, which fails the
    // test.
    std::unique_ptr<S3FileClientImpl> Client(std::string endpoint = {}, std::string secret = {},
                                             StorageTimeouts timeouts = {}) {
        S3Config config;
        config.endpoint = endpoint.empty() ? env_->s3_endpoint : endpoint;
        config.access_key_id = env_->s3_key;
        config.access_key_secret = secret.empty() ? env_->s3_secret : secret;
        config.host_url = config.endpoint + "/";
        auto client = CreateFileClient(config, timeouts);
        if (!client) throw std::runtime_error(client.error().message());
        return std::move(*client);
    }

    const TestEnv* env_ = nullptr;
    Context ctx_;
};

TEST_F(StorageClientTest, CreatesTheBucketAndServesStoredObjectsPublicly) {
    auto client = Client();
    std::string bucket = "t-" + RandomHex(12);
    ASSERT_TRUE(client->EnsureBucket(ctx_, bucket));
    ASSERT_TRUE(client->EnsureBucket(ctx_, bucket));  // existing: nothing to do

    // The cases cover a key with slashes and binary content, plain text, an object of zero bytes,
    // and an upload with no declared type.
    struct Case {
        std::string key, content, type;
    } cases[] = {
        {"a/b/c.bin", BinaryContent(70000), "application/octet-stream"},
        {"notes.txt", "plain text\n", "text/plain"},
        {"empty", "", "image/png"},
        {"untyped", "x", ""},
    };
    for (const auto& tc : cases) {
        auto url = client->Upload(ctx_, bucket, tc.key, tc.content, tc.type);
        ASSERT_TRUE(url) << tc.key << ": " << url.error().message();
        // The public URL is host_url, the bucket and the key. Since host_url ends in a slash, none
        // is added between it and the bucket.
        EXPECT_EQ(*url, env_->s3_endpoint + "/" + bucket + "/" + tc.key);
        HttpResponse got = Fetch(*url);
        EXPECT_EQ(got.status, 200) << got.Describe();
        EXPECT_EQ(got.body, tc.content) << tc.key;
        if (!tc.type.empty()) {
            EXPECT_EQ(got.Header("Content-Type"), tc.type) << tc.key;
        }
    }
}

TEST_F(StorageClientTest, ReportsTheStoragesRefusal) {
    auto client = Client();
    auto url = client->Upload(ctx_, "missing-" + RandomHex(12), "k", "x", "text/plain");
    ASSERT_FALSE(url);
    // Only the start is compared, since the wording after the storage's error code is up to the
    // server.
    EXPECT_TRUE(url.error().message().starts_with("NoSuchBucket")) << url.error().message();

    // Unknown key: the check fails, so does the creation, and its error is the answer, without the key.
    S3Config config;
    config.endpoint = env_->s3_endpoint;
    config.access_key_id = "UNKNOWN" + RandomHex(8);
    config.access_key_secret = "secret";
    auto bad = std::move(*CreateFileClient(config));
    Status ensured = bad->EnsureBucket(ctx_, "t-" + RandomHex(12));
    ASSERT_FALSE(ensured);
    EXPECT_TRUE(ensured.error().message().starts_with("InvalidAccessKeyId: ")) << ensured.error().message();
    EXPECT_TRUE(ensured.error().message().ends_with("(status code: 403)")) << ensured.error().message();
    EXPECT_EQ(ensured.error().message().find(config.access_key_id), std::string::npos) << ensured.error().message();

    // Names the signer cannot carry safely are refused before any request.
    for (std::string key : {"../x", "a//b", "a b", "a?b", "", "a/./b"}) {
        EXPECT_FALSE(client->Upload(ctx_, "profile", key, "x", "text/plain")) << key;
    }
    // A line break in the type would start a second header line, here one that sets another access
    // rule, so the call has to fail.
    EXPECT_FALSE(client->Upload(ctx_, "profile", "k", "x", "text/plain\r\nx-amz-acl: private"));
}

// The storage server accepts any V4 signature, so the signature is checked here, recomputed from the
// request as it arrived.
TEST(StorageSigning, RequestsAreSignedForTheStorage) {
    CaptureServer capture;
    S3Config config;
    config.endpoint = capture.Endpoint();
    config.access_key_id = "AKIDEXAMPLE";
    config.access_key_secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
    config.host_url = "http://files.example/";
    auto client = std::move(*CreateFileClient(config));
    Context ctx;
    const std::string content = BinaryContent(3 * 1024 * 1024);  // large enough for curl to want 100-continue
    // The capture server answers HEAD with 404 by default, so this one call makes two requests:
    // the check and the creation. The three uploads below add one each, which makes the five
    // expected.
    ASSERT_TRUE(client->EnsureBucket(ctx, "profile"));
    auto url = client->Upload(ctx, "profile", "profile/u/2025/03/07/k.png", content, "image/png");
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(*url, "http://files.example/profile/profile/u/2025/03/07/k.png");
    ASSERT_TRUE(client->Upload(ctx, "profile", "untyped", "x", ""));
    ASSERT_TRUE(client->Upload(ctx, "profile", "spaced", "x", "text/plain;  charset=utf-8 "));

    auto requests = capture.Requests();
    // By index: 0 is the bucket check, 1 the bucket creation, 2 the image, 3 the upload without a
    // type, 4 the one with extra spaces. It is an ASSERT because the lines below index into the
    // list.
    ASSERT_EQ(requests.size(), 5u);
    // Sent in the canonical form the signature covers.
    EXPECT_EQ(requests[4].headers.at("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(requests[0].method + " " + requests[0].target, "HEAD /profile");
    // Not found: created, with no body and no options.
    EXPECT_EQ(requests[1].method + " " + requests[1].target, "PUT /profile");
    EXPECT_EQ(requests[1].body, "");
    EXPECT_FALSE(requests[1].headers.contains("x-amz-acl"));
    EXPECT_FALSE(requests[1].headers.contains("content-type"));
    // No declared type: a download.
    EXPECT_EQ(requests[3].headers.at("content-type"), "application/octet-stream");
    EXPECT_EQ(requests[3].headers.at("content-disposition"), "attachment");
    EXPECT_FALSE(requests[2].headers.contains("content-disposition"));
    const auto& put = requests[2];
    EXPECT_EQ(put.method, "PUT");
    // "profile" comes twice because the first is the bucket and the second is the start of the
    // key.
    EXPECT_EQ(put.target, "/profile/profile/u/2025/03/07/k.png");
    EXPECT_EQ(put.body, content);
    EXPECT_EQ(put.headers.at("content-type"), "image/png");
    EXPECT_EQ(put.headers.at("x-amz-acl"), "public-read");
    EXPECT_EQ(put.headers.at("x-amz-content-sha256"), Sha256(content));

    for (const auto& r : requests) {
        std::smatch m;
        // Group 1 is the scope from the date onward, group 2 the list of signed header names,
        // group 3 the signature. The first and second are fed back into ExpectedSignature.
        static const std::regex kAuth(
            R"(AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/(\d{8}/us-east-1/s3/aws4_request), SignedHeaders=([a-z0-9;-]+), Signature=([0-9a-f]{64}))");
        const std::string& auth = r.headers.at("authorization");
        ASSERT_TRUE(std::regex_match(auth, m, kAuth)) << auth;
        std::string signed_headers = m[2];
        // Every header the store interprets must be covered.
        for (const auto& [name, value] : r.headers) {
            if (name == "host" || name == "content-type" || name.starts_with("x-amz-")) {
                // The added semicolons make the search match whole names only. With
                // "host;x-amz-date" the text searched is ";host;x-amz-date;", so ";x-amz-date;" is
                // found but ";x-amz;" would not be.
                EXPECT_NE((";" + signed_headers + ";").find(";" + name + ";"), std::string::npos)
                    << r.method << " " << r.target << " " << signed_headers;
            }
        }
        EXPECT_EQ(m[3].str(), ExpectedSignature(r, config.access_key_secret, signed_headers, m[1])) << r.method;
        // Only the key id travels, never the secret.
        for (const auto& [name, value] : r.headers) {
            EXPECT_EQ(value.find(config.access_key_secret), std::string::npos) << name;
        }
    }
}

// Runs EnsureBucket against scripted answers and checks both the outcome and the exact sequence of
// requests. A failed creation is followed by a second check: if that finds the bucket the call
// succeeds, otherwise the creation's error is reported.
TEST(StorageSigning, BucketCheckOutcomes) {
    // The escaped ampersand must come out decoded in the message. The key id element must not
    // appear in it, which the comparison with the full expected text covers.
    const std::string kDenied =
        "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code><Message>Access &amp; more denied</Message>"
        "<AWSAccessKeyId>AKIDEXAMPLE</AWSAccessKeyId></Error>";
    const std::string kExists = "<Error><Code>BucketAlreadyExists</Code><Message>exists</Message></Error>";
    struct Case {
        std::string name;
        std::vector<CaptureServer::Reply> replies;
        std::string want;  // empty: success
        std::vector<std::string> methods;
    } cases[] = {
        {"exists", {{"200 OK", ""}}, "", {"HEAD"}},
        {"created", {{"404 Not Found", ""}, {"200 OK", ""}}, "", {"HEAD", "PUT"}},
        // Created by someone else between the check and the creation.
        {"raced", {{"404 Not Found", ""}, {"409 Conflict", kExists}, {"200 OK", ""}}, "", {"HEAD", "PUT", "HEAD"}},
        {"refused",
         {{"403 Forbidden", ""}, {"403 Forbidden", kDenied}, {"403 Forbidden", ""}},
         "AccessDenied: Access & more denied (status code: 403)",
         {"HEAD", "PUT", "HEAD"}},
        {"not XML",
         {{"404 Not Found", ""}, {"502 Bad Gateway", "<html>"}, {"404 Not Found", ""}},
         "request failed, status code: 502",
         {"HEAD", "PUT", "HEAD"}},
    };
    for (const auto& tc : cases) {
        CaptureServer capture([&](const CaptureServer::Request&, std::size_t i) {
            // A request beyond the scripted ones gets a 500, and the comparison of methods below
            // then shows the extra call.
            return i < tc.replies.size() ? tc.replies[i] : CaptureServer::Reply{"500 Internal Server Error", ""};
        });
        S3Config config;
        config.endpoint = capture.Endpoint();
        config.access_key_id = "AKIDEXAMPLE";
        config.access_key_secret = "secret";
        auto client = std::move(*CreateFileClient(config));
        Status done = client->EnsureBucket(Context(), "documents");
        EXPECT_EQ(done ? std::string() : done.error().message(), tc.want) << tc.name;
        std::vector<std::string> methods;
        for (const auto& r : capture.Requests()) methods.push_back(r.method);
        EXPECT_EQ(methods, tc.methods) << tc.name;
    }
}

// Eight threads share one client and a bucket that does not exist yet, so several can find it
// missing and try to create it together. Those that lose the race must still succeed.
TEST_F(StorageClientTest, ConcurrentFirstUploadsAllSucceed) {
    auto client = Client();
    std::string bucket = "t-" + RandomHex(12);
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i) {
        // i is copied because the loop changes it while the threads run. The rest is captured by
        // reference and outlives them, since they are joined before the test ends.
        threads.emplace_back([&, i] {
            Context ctx;
            if (client->EnsureBucket(ctx, bucket) && client->Upload(ctx, bucket, "k" + std::to_string(i), "x", ""))
                ++ok;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 8);
}

TEST_F(StorageClientTest, UnreachableStorageFails) {
    // Relies on nothing listening at this port, so the connection itself fails and the storage has
    // no say in the error.
    auto client = Client("http://127.0.0.1:" + std::to_string(FreePort()));
    Status ensured = client->EnsureBucket(ctx_, "profile");
    ASSERT_FALSE(ensured);
    EXPECT_TRUE(ensured.error().message().starts_with("RequestError: send request failed"))
        << ensured.error().message();
    auto url = client->Upload(ctx_, "profile", "k", "x", "text/plain");
    ASSERT_FALSE(url);
    EXPECT_TRUE(url.error().message().starts_with("RequestError: send request failed")) << url.error().message();
}

TEST_F(StorageClientTest, CancellationAndTimeLimitStopACall) {
    // Cancelled before it starts.
    auto flag = std::make_shared<CancelFlag>();
    flag->Cancel();
    auto client = Client();
    // The client points at the working storage, so the call has no other reason to fail. The error
    // kind sets a cancelled call apart from a failed one.
    Status early = client->EnsureBucket(Context::WithCancel(flag), "profile");
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().kind(), ErrorKind::kCancelled);

    // Cancelled while the storage holds the request.
    {
        // Declared before the client and so destroyed after it: the held connection stays open for
        // as long as the client exists.
        SilentServer silent;
        auto held = Client(silent.Endpoint());
        auto running = std::make_shared<CancelFlag>();
        std::optional<Result<std::string>> result;
        std::thread call(
            [&] { result = held->Upload(Context::WithCancel(running), "profile", "k", "x", "text/plain"); });
        // Returns only once the client has connected, so the cancellation reaches a call already
        // under way and not one that has yet to start.
        silent.AcceptOne();
        running->Cancel();
        // The join comes before result is read: it makes the other thread's write visible here. It
        // also has to precede the ASSERT, which would otherwise leave the test with a joinable
        // thread and end the process.
        call.join();
        // Two conditions: the call has stored a result, and that result is an error.
        ASSERT_TRUE(result && !*result);
        EXPECT_EQ(result->error().kind(), ErrorKind::kCancelled) << result->error().message();
    }

    // Never answered: the time limit ends it.
    {
        SilentServer silent;
        // The empty secret selects the environment's own. The limits are short, 1000 ms and 300
        // ms, so the test does not have to sit through the default ones.
        auto held = Client(silent.Endpoint(), {},
                           StorageTimeouts{std::chrono::milliseconds(1000), std::chrono::milliseconds(300)});
        // AcceptOne blocks until a client connects, and Upload blocks this thread, so accepting
        // needs a thread of its own. The connection stays open after that thread ends, until
        // silent is destroyed.
        std::thread accept([&] { silent.AcceptOne(); });
        auto url = held->Upload(ctx_, "profile", "k", "x", "text/plain");
        accept.join();
        ASSERT_FALSE(url);
        // Running out of time is reported like a failed connection, with the same prefix, and not
        // as a cancellation.
        EXPECT_TRUE(url.error().message().starts_with("RequestError: send request failed")) << url.error().message();
    }
}

// ---- Uploads over HTTP ----

class FileUploadTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        // A skip in the base SetUp only returns from that function. Without this check the code
        // below would go on to use a database and server that may not have been set up.
        if (IsSkipped()) return;
        if (TestEnv::Get()->s3_endpoint.empty()) GTEST_SKIP() << "no storage server";
        // The user starts without a profile row, so tests can tell whether an upload created one.
        user_ = CreateUser(db(), UserSpec{.with_profile = false});
        api_.emplace(ClientFor(user_));
    }

    // Posts a multipart form to path as user_. A plain field precedes the file, so the server has
    // to pick the file out by its field name. Passing another name in field gives a form without
    // the expected file.
    HttpResponse Upload(std::string_view path, std::string_view filename, std::string_view type,
                        std::string_view content, std::string_view field = "file") {
        MultipartBody form;
        form.Field("note", "ignored").File(field, filename, type, content);
        return api_->Request("POST", path, form.Body(), {{"Content-Type", form.ContentType()}});
    }

    std::string HostURL() const { return TestEnv::Get()->s3_endpoint + "/"; }
    std::string DatePattern() const { return R"(\d{4}/\d{2}/\d{2})"; }
    // The fixed 4 and the [89ab] are the version and variant digits of a random (version 4) UUID.
    std::string IdPattern() const { return "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"; }

    CreatedUser user_;
    std::optional<HttpClient> api_;
};

TEST_F(FileUploadTest, AvatarIsStoredAndSetOnTheProfile) {
    const std::string content = BinaryContent(5000);
    // The directory part and the upper-case extension are deliberate: of "me/photo.JPG" only the
    // extension may survive in the key, as ".jpg".
    HttpResponse r = Upload("/api/v1/users/profile/avatar", "me/photo.JPG", "image/jpeg", content);
    ASSERT_EQ(r.status, 200) << r.Describe();
    json::object body = r.Json().as_object();
    EXPECT_EQ(body.at("success"), true);
    EXPECT_TRUE(body.at("errors").is_null());
    const json::object& data = body.at("data").as_object();
    // The avatar answer holds the URL alone, while the document answer also gives the key.
    ASSERT_EQ(data.size(), 1u) << r.body;
    std::string url(data.at("url").as_string());
    // Bucket, then the key that starts with the same word.
    std::regex shape(HostURL() + "profile/profile/" + user_.id + "/" + DatePattern() + "/" + IdPattern() + R"(\.jpg)");
    EXPECT_TRUE(std::regex_match(url, shape)) << url;

    HttpResponse stored = Fetch(url);
    EXPECT_EQ(stored.status, 200);
    EXPECT_EQ(stored.body, content);
    EXPECT_EQ(stored.Header("Content-Type"), "image/jpeg");

    // The user had no profile: it has one now, with defaults and the picture.
    SqlRows rows =
        db().Exec("SELECT avatar_url, full_name, timezone FROM user_profiles WHERE user_id = $1", {user_.id});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], url);
    EXPECT_EQ(rows[0][1], "");
    EXPECT_EQ(rows[0][2], "Asia/Jakarta");

    // A second upload replaces the picture and keeps the rest of the profile.
    db().Exec("UPDATE user_profiles SET full_name = 'Kept Name' WHERE user_id = $1", {user_.id});
    HttpResponse again = Upload("/api/v1/users/profile/avatar", "next.png", "image/png", "png");
    ASSERT_EQ(again.status, 200) << again.Describe();
    std::string second(again.Json().at("data").at("url").as_string());
    // Each upload gets an id of its own, so the URL changes even for the same user on the same
    // day.
    EXPECT_NE(second, url);
    EXPECT_TRUE(second.ends_with(".png")) << second;
    rows = db().Exec("SELECT avatar_url, full_name FROM user_profiles WHERE user_id = $1", {user_.id});
    EXPECT_EQ(rows[0][0], second);
    EXPECT_EQ(rows[0][1], "Kept Name");
}

TEST_F(FileUploadTest, DocumentIsStoredAndNamed) {
    HttpResponse r = Upload("/api/v1/files/documents", "README", "text/plain", "read me\n");
    ASSERT_EQ(r.status, 200) << r.Describe();
    json::object body = r.Json().as_object();
    const json::object& data = body.at("data").as_object();
    // Documents return the key next to the URL. "README" has no extension, so the key pattern
    // below ends with the id.
    ASSERT_EQ(data.size(), 2u) << r.body;
    std::string url(data.at("url").as_string());
    std::string key(data.at("key").as_string());
    EXPECT_TRUE(std::regex_match(key, std::regex("documents/" + user_.id + "/" + DatePattern() + "/" + IdPattern())))
        << key;
    // The bucket and the key's first part are both "documents", so the path begins
    // "documents/documents/" and then the user id.
    EXPECT_EQ(url, HostURL() + "documents/" + key);

    HttpResponse stored = Fetch(url);
    EXPECT_EQ(stored.body, "read me\n");
    EXPECT_EQ(stored.Header("Content-Type"), "text/plain");
    // Unlike an avatar, a document leaves the user's profile alone, so no row may appear.
    EXPECT_EQ(db().Count("SELECT COUNT(*) FROM user_profiles WHERE user_id = $1", {user_.id}), 0);

    // A name whose extension could reach the URL in any other shape is stored without one.
    HttpResponse odd = Upload("/api/v1/files/documents", "x.p?hp", "text/plain", "x");
    ASSERT_EQ(odd.status, 200) << odd.Describe();
    EXPECT_TRUE(std::regex_match(std::string(odd.Json().at("data").at("key").as_string()),
                                 std::regex("documents/" + user_.id + "/" + DatePattern() + "/" + IdPattern())));
}

// Each route is tried at its limit and one byte above it: 10485760 passes for avatars and 10485761
// does not. The limit counts the file's content and not the request, since the form around it
// already makes the accepted request larger than the limit.
TEST_F(FileUploadTest, SizeLimits) {
    struct Case {
        std::string path;
        std::size_t size;
        int status;
    } cases[] = {
        {"/api/v1/users/profile/avatar", 10 * kMiB, 200},
        {"/api/v1/users/profile/avatar", 10 * kMiB + 1, 413},
        {"/api/v1/files/documents", 20 * kMiB, 200},
        {"/api/v1/files/documents", 20 * kMiB + 1, 413},
    };
    for (const auto& tc : cases) {
        std::string content(tc.size, 'z');
        HttpResponse r = Upload(tc.path, "big.png", "image/png", content);
        ASSERT_EQ(r.status, tc.status) << tc.path << " " << tc.size << ": " << r.body;
        if (tc.status == 413) {
            EXPECT_EQ(r.Json(), ErrorBody("file too large", 413));
            continue;
        }
        std::string url(r.Json().at("data").at("url").as_string());
        HttpResponse stored = Fetch(url);
        // Compares sizes and not contents, so a failure does not print megabytes of text.
        EXPECT_EQ(stored.body.size(), tc.size);
    }
}

// Served inline from the storage host only as one of the allowed types, in the form judged; anything else is
// stored as a download of no particular type, so no browser renders it with the storage host's origin.
TEST_F(FileUploadTest, OnlyAllowedTypesAreServedInline) {
    // Left without a value, it marks the rows of the table whose upload must come back as a
    // download.
    const std::optional<std::string> download;
    struct Case {
        std::string sent;
        std::optional<std::string> inline_type;
    } cases[] = {
        {"text/plain", "text/plain"},
        {"Text/Plain;  charset=utf-8", "text/plain; charset=utf-8"},
        {"application/pdf", "application/pdf"},
        {"image/png", "image/png"},
        {"application/vnd.openxmlformats-officedocument.wordprocessingml.document",
         "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"text/html", download},
        {"TEXT/HTML; charset=utf-8", download},
        {"image/svg+xml", download},
        {"application/xhtml+xml", download},
        {"text/xml", download},
        {"text/xsl", download},
        {"application/rss+xml", download},
        {"application/javascript; charset=utf-8", download},
        {"text/plain,text/html", download},
        {"application/octet-stream, text/html", download},
        // A folded continuation line in the part's header.
        {"text/plain\r\n ,text/html", download},
        {"multipart/x-mixed-replace; boundary=b", download},
        {"unknown/unknown", download},
        {"application/unknown", download},
        {"*/*", download},
        {"", download},
    };
    for (const auto& tc : cases) {
        // The name and the content are HTML in every case, so only the declared type decides how
        // the object is served.
        HttpResponse r = Upload("/api/v1/files/documents", "page.html", tc.sent, "<script>alert(1)</script>");
        ASSERT_EQ(r.status, 200) << tc.sent << ": " << r.Describe();
        HttpResponse stored = Fetch(std::string(r.Json().at("data").at("url").as_string()));
        ASSERT_EQ(stored.status, 200) << tc.sent;
        EXPECT_EQ(stored.body, "<script>alert(1)</script>") << tc.sent;
        if (tc.inline_type) {
            // An accepted type is stored in its normalised form: "Text/Plain;  charset=utf-8"
            // comes back in lower case with one space after the semicolon.
            EXPECT_EQ(stored.Header("Content-Type"), *tc.inline_type) << tc.sent;
            EXPECT_FALSE(stored.HasHeader("Content-Disposition")) << tc.sent << ": " << stored.Describe();
        } else {
            EXPECT_EQ(stored.Header("Content-Type"), "application/octet-stream") << tc.sent;
            EXPECT_EQ(stored.Header("Content-Disposition"), "attachment") << tc.sent;
        }
    }
}

// An avatar is shown inline, so it must be a picture that cannot carry script.
TEST_F(FileUploadTest, AvatarsAcceptOnlyPassivePictures) {
    struct Case {
        std::string type;
        int status;
    } cases[] = {
        {"image/png", 200},
        {"image/jpeg", 200},
        {"image/gif", 200},
        {"IMAGE/WEBP; q=1", 200},
        {"image/png, text/html", 400},
        {"image/svg+xml", 400},
        {"text/html", 400},
        {"image/bmp", 400},
        {"", 400},
        {"application/octet-stream", 400},
    };
    for (const auto& tc : cases) {
        // The file name is "a.png" whatever the type, so every accepted picture gets a URL ending
        // in ".png". The count after the loop relies on that to show that the refused uploads,
        // which come last, left the avatar in place.
        HttpResponse r = Upload("/api/v1/users/profile/avatar", "a.png", tc.type, "picture");
        ASSERT_EQ(r.status, tc.status) << tc.type << ": " << r.Describe();
        if (tc.status == 400) {
            EXPECT_EQ(r.Json(), ErrorBody("invalid file type", 400)) << tc.type;
            continue;
        }
        HttpResponse stored = Fetch(std::string(r.Json().at("data").at("url").as_string()));
        // Parameters are dropped for avatars: "IMAGE/WEBP; q=1" is stored as "image/webp". Where
        // there is no semicolon, find gives npos and substr keeps the whole type.
        EXPECT_EQ(stored.Header("Content-Type"), AsciiLowerCopy(tc.type.substr(0, tc.type.find(';'))));
        EXPECT_FALSE(stored.HasHeader("Content-Disposition"));
    }
    // A refused picture leaves the profile as it was.
    EXPECT_EQ(
        db().Count("SELECT COUNT(*) FROM user_profiles WHERE user_id = $1 AND avatar_url LIKE '%.png'", {user_.id}), 1);
}

TEST_F(FileUploadTest, RequestsWithoutAFile) {
    for (std::string path : {"/api/v1/users/profile/avatar", "/api/v1/files/documents"}) {
        // A complete form whose file sits under another field name counts as having no file.
        HttpResponse wrong_field = Upload(path, "a.png", "image/png", "x", "upload");
        EXPECT_EQ(wrong_field.status, 400) << path;
        EXPECT_EQ(wrong_field.Json(), ErrorBody("file is required", 400));

        HttpResponse not_form = api_->Post(path, json::object{{"file", "x"}});
        EXPECT_EQ(not_form.status, 400) << path;
        EXPECT_EQ(not_form.Json(), ErrorBody("file is required", 400));

        // The file's content never ends: the closing delimiter is missing.
        MultipartBody form;
        form.File("file", "a.png", "image/png", "x");
        std::string boundary = form.ContentType().substr(form.ContentType().find('=') + 1);
        std::string whole = form.Body();
        // Cuts off the closing delimiter, which is the boundary plus 8 characters: CRLF, two
        // dashes before it, two after it, and CRLF. The body then stops right after the content
        // "x", which the next line confirms.
        std::string cut = whole.substr(0, whole.size() - ("\r\n--" + boundary + "--\r\n").size());
        ASSERT_TRUE(cut.ends_with("x")) << cut;
        HttpResponse truncated = api_->Request("POST", path, cut, {{"Content-Type", form.ContentType()}});
        EXPECT_EQ(truncated.status, 400) << path;
        // The message differs from the missing-file one because the file part was found and only
        // its end is absent.
        EXPECT_EQ(truncated.Json(), ErrorBody("failed to read file", 400));

        HttpClient anonymous(server().port());
        // Sends the complete form, so the missing token is the only reason left to refuse it.
        HttpResponse no_token = anonymous.Request("POST", path, form.Body(), {{"Content-Type", form.ContentType()}});
        EXPECT_EQ(no_token.status, 401) << path;
    }
    EXPECT_EQ(db().Count("SELECT COUNT(*) FROM user_profiles WHERE user_id = $1", {user_.id}), 0);
}

// The storage behind a closed port; its keys must show nowhere.
class UnreachableStorageTest : public FileUploadTest {
protected:
    static constexpr const char* kSecret = "storage-secret-7f3a91";
    static constexpr const char* kKeyId = "storage-key-id-b62e04";

    // Only the server under test gets the closed port. The inherited SetUp still looks at the
    // environment's own storage endpoint and skips these tests when there is none.
    ServerOptions Options() override {
        ServerOptions o;
        o.config["s3.endpoint"] = YamlQuote("http://127.0.0.1:" + std::to_string(FreePort()));
        o.config["s3.access_key_id"] = YamlQuote(kKeyId);
        o.config["s3.access_key_secret"] = YamlQuote(kSecret);
        return o;
    }
};

TEST_F(UnreachableStorageTest, UploadsFailAndTheServiceGoesOn) {
    for (std::string path : {"/api/v1/users/profile/avatar", "/api/v1/files/documents"}) {
        HttpResponse r = Upload(path, "a.png", "image/png", "x");
        EXPECT_EQ(r.status, 500) << r.Describe();
        json::object body = r.Json().as_object();
        // The storage client's error text is passed on to the caller, which is why the body is
        // searched for the secret and the key id below.
        EXPECT_TRUE(std::string(body.at("error").as_string()).starts_with("RequestError: send request failed"))
            << r.body;
        EXPECT_EQ(body.at("code"), 500);
        EXPECT_EQ(r.body.find(kSecret), std::string::npos);
        EXPECT_EQ(r.body.find(kKeyId), std::string::npos);
    }
    EXPECT_EQ(client().Get("/health").status, 200);
    // The avatar route must not leave a profile row behind when the picture could not be stored.
    EXPECT_EQ(db().Count("SELECT COUNT(*) FROM user_profiles WHERE user_id = $1", {user_.id}), 0);
    // Comes before the output is read, because a search that expects to find nothing would also
    // pass on output that has not arrived yet.
    server().SyncLogs();
    EXPECT_EQ(server().Stdout().find(kSecret), std::string::npos);
    EXPECT_EQ(server().Stderr().find(kSecret), std::string::npos);
    EXPECT_EQ(server().Stdout().find(kKeyId), std::string::npos);
}

// No usable storage configuration at start.
class NoStorageTest : public FileUploadTest {
protected:
    ServerOptions Options() override {
        ServerOptions o;
        o.config["s3.endpoint"] = YamlQuote("");
        return o;
    }
};

TEST_F(NoStorageTest, StartsAndAnswersUploadsWithAnInternalError) {
    // The failure is logged at start and does not stop the server; the requests below show that it
    // goes on answering.
    EXPECT_TRUE(server().WaitForStdout("Failed to create AWS session: "));
    HttpResponse r = Upload("/api/v1/files/documents", "a.txt", "text/plain", "x");
    EXPECT_EQ(r.status, 500) << r.Describe();
    // The answer is a fixed text without the cause. With an unreachable storage, by contrast, the
    // client's own error is passed on.
    EXPECT_EQ(r.Json(), ErrorBody("file storage is not available", 500));
    EXPECT_EQ(client().Get("/health").status, 200);
}

}  // namespace
}  // namespace kelvora::itest
