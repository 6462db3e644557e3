#pragma once

#include <atomic>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/optional.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/http/http_context.hpp"

// The HTTP/1.1 wire rules of the server's connections: what a request's framing may be, how an answer is
// written, and where request bodies are kept. Internal to internal/app.
namespace kelvora::http_frame {

// The Date header's value; each thread formats it once per second.
const std::string& HttpDate();

bool BodyAllowed(int status);
// No CR, LF or NUL: a header value with one would split the answer.
bool SafeHeaderText(std::string_view text);
std::string_view TrimBlanks(std::string_view s);
// The only transfer coding spoken is chunked, once and last: 0 when the list is that, else the status.
int CheckTransferCoding(std::string_view list);
// "METHOD SP target SP HTTP/d.d CRLF" of another version than 1.x: it gets 505, not 400.
bool OtherHttpVersion(std::string_view bytes);

// The answer as bytes: status line, its headers, Date, Content-Length where a body is allowed, and
// "Connection: close" when the connection closes after it. A HEAD answer leaves the body out.
std::string Serialize(const HttpResponse& response, bool close, bool head);
// The status line and headers of an answer whose body follows in pieces: chunked, or ended by closing.
std::string SerializeStreamHead(const HttpResponse& response, bool chunked);

// Request bytes held at once by all connections together (bodies, and headers past a connection's small
// allowance); a request that would pass it is refused before more of it is read. A limit of 0 holds any
// number.
class RequestBudget {
public:
    explicit RequestBudget(std::size_t limit) : limit_(limit) {}
    bool TryTake(std::size_t n);
    void Give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
    std::size_t Used() const { return used_.load(std::memory_order_relaxed); }

private:
    std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};

// A request body and its share of the budget, given back when the last reader of the body lets it go.
struct BufferedBody {
    explicit BufferedBody(RequestBudget& b) : budget(b) {}
    ~BufferedBody() { budget.Give(charged); }
    BufferedBody(const BufferedBody&) = delete;
    BufferedBody& operator=(const BufferedBody&) = delete;

    RequestBudget& budget;
    std::string bytes;
    std::size_t charged = 0;
};

// Body storage for Beast's parser. A body of announced length was charged and sized whole once its
// length passed the route's limit; a chunked one is charged as it arrives. The body of a request no route
// takes is counted and dropped.
struct RequestBody {
    struct value_type {
        std::shared_ptr<BufferedBody> data;
        bool discard = true;
        bool over_budget = false;  // a chunk found the budget spent: the request is refused
    };

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
        void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
            ec = {};
            std::size_t n = 0;
            for (auto b : boost::beast::buffers_range_ref(buffers)) {
                if (!body_.discard) {
                    if (!Charge(b.size())) {
                        ec = boost::beast::http::error::body_limit;
                        return n;
                    }
                    body_.data->bytes.append(static_cast<const char*>(b.data()), b.size());
                }
                n += b.size();
            }
            return n;
        }
        void finish(boost::system::error_code& ec) { ec = {}; }

    private:
        // Within what was charged up front, or a new charge.
        bool Charge(std::size_t n);
        value_type& body_;
    };
};

using Parser = boost::beast::http::request_parser<RequestBody>;

}  // namespace kelvora::http_frame
