/*
 * Sends one JSON POST through libcurl and turns its outcome into a status or an error text. Post
 * sets up a fresh easy handle per call and gives two callbacks the same Transfer: one vets a peer
 * address as its socket is opened, the other polls the context. Once the blocking transfer
 * returns, the curl code and then the shared refusal flag decide the answer. Redirects are not
 * followed, so a 302 is reported as status 302.
 */
#include "internal/client/webhook_client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <memory>

#include "internal/util/blocking.hpp"
#include "internal/util/net_address.hpp"

namespace kelvora {

namespace {

struct CurlDeleter {
    void operator()(CURL* p) const { curl_easy_cleanup(p); }
};
struct HeadersDeleter {
    void operator()(curl_slist* p) const { curl_slist_free_all(p); }
};

// Lives on Post's stack; curl hands it back to the callbacks as an untyped pointer.
struct Transfer {
    const Context* ctx = nullptr;
    bool allow_private = false;
    bool refused = false;  // a peer address was refused
};

// Every address curl is about to connect to passes here, after its own resolution: the address checked
// is the one connected to, so a name that resolves differently a second time cannot slip past.
curl_socket_t OpenSocket(void* data, curlsocktype purpose, curl_sockaddr* address) {
    auto* transfer = static_cast<Transfer*>(data);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    if (!transfer->allow_private && !IsPublicAddress(&address->addr)) {
        // curl itself reports only a failed connection, so this flag is how Post recognises a
        // refusal. It stays set if curl goes on to another address of the same name.
        transfer->refused = true;
        return CURL_SOCKET_BAD;
    }
    // SOCK_CLOEXEC keeps the descriptor out of programs started with exec.
    return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// A nonzero return makes curl stop with CURLE_ABORTED_BY_CALLBACK, which Post reads as
// cancellation.
int Progress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(data)->ctx->Cancelled() ? 1 : 0;
}

// Claims the whole chunk as consumed; a smaller count would make curl fail the transfer.
std::size_t Discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

}  // namespace

WebhookClientImpl::WebhookClientImpl(Options options) : options_(options) {
    // A function-local static runs the global set-up once, however many clients are constructed.
    static const CURLcode kInit = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)kInit;
}

WebhookAnswer WebhookClientImpl::Post(const Context& ctx, const WebhookPost& post) const {
    blocking::AssertMayBlock("the webhook client");
    WebhookAnswer answer;
    if (ctx.Cancelled()) {
        answer.Cancelled = true;
        answer.Error = "cancelled";
        return answer;
    }
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        answer.Error = "cannot start a transfer";
        return answer;
    }
    curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
    // No "Expect: 100-continue" pause before the body.
    list = curl_slist_append(list, "Expect:");
    for (const auto& [name, value] : post.Headers) {
        std::string line = name;
        line.append(": ").append(value);
        list = curl_slist_append(list, line.c_str());
    }
    std::unique_ptr<curl_slist, HeadersDeleter> headers(list);

    Transfer transfer{.ctx = &ctx, .allow_private = options_.allow_private_targets, .refused = false};
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, post.URL.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // No proxy from the environment: the peer checked must be the receiver itself.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // curl keeps this pointer without copying, so the body must outlive the transfer. The explicit
    // size lets a body containing NUL bytes go out whole.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, post.Body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(post.Body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &transfer);
    // Progress is called only while NOPROGRESS is 0.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    const CURLcode code = curl_easy_perform(h);
    if (code == CURLE_OK) {
        // Any HTTP status counts as an answer: a 500 gives Status 500 and an empty Error.
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        answer.Status = static_cast<int>(status);
        return answer;
    }
    if (code == CURLE_ABORTED_BY_CALLBACK) {
        answer.Cancelled = true;
        answer.Error = "cancelled";
    } else if (transfer.refused) {
        answer.Error = std::string(kTargetNotAllowed);
    } else {
        answer.Error = curl_easy_strerror(code);
    }
    return answer;
}

}  // namespace kelvora
