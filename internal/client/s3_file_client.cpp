/*
 * Stores and fetches objects over the S3 HTTP interface with libcurl, which signs each request.
 * CreateFileClient checks the configuration and builds the client; EnsureBucket, Upload and
 * Download validate their names and then go through Send, which performs one blocking transfer.
 * Send reports cancellation, transport failures and oversized bodies as errors, but returns a
 * Reply for whatever HTTP status arrives, so its callers must check the status and use ReplyError
 * to turn a refusal into an error. The curl callbacks share one Transfer per request, which lives
 * on Send's stack.
 */
#include "internal/client/s3_file_client.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "internal/util/ascii.hpp"
#include "internal/util/blocking.hpp"
#include "internal/util/compiler.hpp"
#include "internal/util/content_type.hpp"
#include "internal/util/digest.hpp"

namespace kelvora {

namespace {

// In curl's provider:provider:region:service form, so requests are signed for us-east-1 whatever
// the endpoint is.
constexpr const char* kSigV4 = "aws:amz:us-east-1:s3";
constexpr std::size_t kMaxMessage = 512;

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Bucket names as S3 allows them in a path.
bool ValidBucket(std::string_view b) {
    if (b.size() < 3 || b.size() > 63) return false;
    return std::all_of(b.begin(), b.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'; });
}

// The signer neither encodes the path nor survives dot segments, so keys must be plain URL-safe paths.
bool ValidKey(std::string_view k) {
    if (k.empty() || k.size() > 1024) return false;
    if (!std::all_of(k.begin(), k.end(),
                     [](char c) { return IsAlnum(c) || c == '/' || c == '.' || c == '_' || c == '-'; })) {
        return false;
    }
    // Checks the key segment by segment. "a/b.txt" gives "a" and "b.txt" and passes; "/a", "a//b"
    // and "a/" each contain an empty segment and fail, so a key can neither start nor end with a
    // slash.
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = k.find('/', start);
        std::string_view segment =
            k.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// A header value must not be able to end its line.
bool ValidHeaderValue(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) {
        // Compared as unsigned, so bytes from 0x80 up pass even where char is signed, while CR and
        // LF are refused.
        auto u = static_cast<unsigned char>(c);
        return (u >= 0x20 && u != 0x7f) || c == '\t';
    });
}

// Text between <tag> and </tag>, entities decoded; empty when absent.
std::string XmlElement(std::string_view xml, std::string_view tag) {
    KELVORA_GCC12_NO_RESTRICT_BEGIN
    std::string open = "<" + std::string(tag) + ">";
    KELVORA_GCC12_NO_RESTRICT_END
    std::string close = "</" + std::string(tag) + ">";
    // Finds the first such element at whatever depth; an opening tag that carries attributes does
    // not match.
    std::size_t start = xml.find(open);
    if (start == std::string_view::npos) return {};
    start += open.size();
    std::size_t end = xml.find(close, start);
    if (end == std::string_view::npos) return {};
    std::string_view raw = xml.substr(start, end - start);
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    // One pass from left to right, so decoded output is not decoded again: "&amp;lt;" becomes
    // "&lt;", not "<". An ampersand that starts none of the listed entities is copied as it is.
    for (std::size_t i = 0; i < raw.size();) {
        bool decoded = false;
        if (raw[i] == '&') {
            for (const auto& [entity, c] : kEntities) {
                if (raw.substr(i, entity.size()) == entity) {
                    out.push_back(c);
                    i += entity.size();
                    decoded = true;
                    break;
                }
            }
        }
        if (!decoded) out.push_back(raw[i++]);
    }
    return out;
}

// Keeps texts from the storage to one bounded line.
std::string OneLine(std::string text) {
    // Cut before the control characters are replaced; the replacement is one for one, so the bound
    // of 512 bytes still holds.
    if (text.size() > kMaxMessage) text.resize(kMaxMessage);
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    return text;
}

// scheme://host[:port][/path] without userinfo, query or fragment; an endpoint without a scheme is https.
std::optional<std::string> NormalizeEndpoint(std::string_view endpoint) {
    while (!endpoint.empty() && (endpoint.front() == ' ' || endpoint.front() == '\t')) endpoint.remove_prefix(1);
    while (!endpoint.empty() && (endpoint.back() == ' ' || endpoint.back() == '\t')) endpoint.remove_suffix(1);
    std::string scheme = "https";
    if (auto sep = endpoint.find("://"); sep != std::string_view::npos) {
        scheme = AsciiLowerCopy(endpoint.substr(0, sep));
        endpoint.remove_prefix(sep + 3);
    }
    if (scheme != "http" && scheme != "https") return std::nullopt;
    std::size_t slash = endpoint.find('/');
    std::string_view authority = endpoint.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view{} : endpoint.substr(slash);
    if (authority.empty()) return std::nullopt;
    // Leaving out '@', '?' and '#' is what refuses userinfo, and a query or fragment that follows
    // the host directly. The path check below refuses the latter two as well.
    if (!std::all_of(authority.begin(), authority.end(),
                     [](char c) { return IsAlnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']'; })) {
        return std::nullopt;
    }
    if (!std::all_of(path.begin(), path.end(), [](char c) {
            return IsAlnum(c) || std::string_view("/._-~%").find(c) != std::string_view::npos;
        })) {
        return std::nullopt;
    }
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // No trailing slash remains because Send appends paths that begin with one.
    return scheme + "://" + std::string(authority) + std::string(path);
}

// The static initialiser runs once even when threads race for the first call. Its result is kept,
// so a failed start is reported again on later calls and not retried.
Status GlobalInit() {
    static CURLcode code = [] { return curl_global_init(CURL_GLOBAL_DEFAULT); }();
    if (code != CURLE_OK) return Fail(std::string("http client cannot start: ") + curl_easy_strerror(code));
    return {};
}

// What the curl callbacks of one request work on. payload is a view that Feed shortens as it
// sends, body is what Collect has gathered, and fail_over decides whether passing max_body fails
// the transfer or just drops the rest. over records that the limit, not the network, stopped the
// transfer.
struct Transfer {
    const Context* ctx;
    std::string_view payload;
    std::string body;
    std::size_t max_body;
    bool fail_over;
    bool over = false;
};

// Copies the next part of the payload into curl's buffer. Once the payload is used up it returns
// 0, which curl takes as the end of the upload.
std::size_t Feed(char* out, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = std::min(size * count, t->payload.size());
    std::copy_n(t->payload.data(), n, out);
    t->payload.remove_prefix(n);
    return n;
}

// With max_body 10, 8 bytes held and 5 arriving, fail_over sets over and returns 0, which curl
// treats as a write error and stops. Without fail_over, 2 bytes are appended and 5 reported as
// taken, so the transfer runs on with the excess discarded.
std::size_t Collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    if (t->fail_over && t->body.size() + n > t->max_body) {
        t->over = true;
        return 0;
    }
    if (t->body.size() < t->max_body) t->body.append(data, std::min(n, t->max_body - t->body.size()));
    return n;
}

// A nonzero result makes curl stop with CURLE_ABORTED_BY_CALLBACK, which Send reports as a
// cancellation.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->ctx->Cancelled() ? 1 : 0;
}

struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

Error Cancelled() { return Error::Cancelled("RequestCanceled: request context canceled"); }

}  // namespace

// Nothing is put between host_url and the bucket, so host_url has to bring its own trailing slash:
// "files/", "docs" and "a.txt" give "files/docs/a.txt". An empty key gives an empty URL.
std::string PublicObjectURL(std::string_view host_url, std::string_view bucket, std::string_view key) {
    if (key.empty()) return {};
    std::string url;
    url.reserve(host_url.size() + bucket.size() + 1 + key.size());
    url.append(host_url).append(bucket).append("/").append(key);
    return url;
}

std::string S3FileClientImpl::GetPublicURL(std::string_view bucket, std::string_view key) const {
    return PublicObjectURL(settings_.host_url, bucket, key);
}

// Builds the message from the Code and Message elements of an S3 error body, such as
// "AccessDenied: no access (status code: 403)". A reply without a Code, for instance one to HEAD,
// which has no body, is described by its status alone.
Error S3FileClientImpl::ReplyError(const Reply& reply) {
    std::string code = XmlElement(reply.body, "Code");
    std::string message = XmlElement(reply.body, "Message");
    std::string status = "status code: " + std::to_string(reply.status);
    if (code.empty()) return Error::Internal(OneLine("request failed, " + status));
    std::string text = code;
    if (!message.empty()) text += ": " + message;
    return Error::Internal(OneLine(text + " (" + status + ")"));
}

Result<S3FileClientImpl::Reply> S3FileClientImpl::Send(const Context& ctx, std::string_view method,
                                                       const std::string& path, std::string_view payload,
                                                       const std::vector<std::string>& headers, std::size_t max_body,
                                                       bool fail_over) const {
    if (ctx.Cancelled()) return Fail(Cancelled());
    std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
    if (!h) return Fail(Error::Unavailable("RequestError: cannot create request"));

    // curl keeps pointers to transfer, errbuf and the header list without copying them, so all
    // three must stay alive until curl_easy_perform returns.
    Transfer transfer{&ctx, payload, {}, max_body, fail_over};
    char errbuf[CURL_ERROR_SIZE] = {};
    std::string url = settings_.endpoint + path;
    // Hashed over the whole payload up front, because the signature travels in the request
    // headers, before Feed hands over the body.
    std::string payload_hash = "x-amz-content-sha256: " + Sha256Hex(payload);

    std::unique_ptr<curl_slist, SlistDeleter> list;
    auto add = [&list](const std::string& header) {
        // On failure curl returns null and leaves the old list intact, still owned by list. On
        // success the old head is normally returned again, so ownership is released before the
        // reset; otherwise the reset would free the very list it is given.
        curl_slist* next = curl_slist_append(list.get(), header.c_str());
        if (next == nullptr) return false;
        (void)list.release();
        list.reset(next);
        return true;
    };
    // No "Name:" entries to suppress curl's own headers: the signer would sign them although they are not sent.
    bool headers_ok = add(payload_hash);
    for (const auto& header : headers) headers_ok = headers_ok && add(header);
    if (!headers_ok) return Fail(Error::Unavailable("RequestError: cannot create request"));

    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for its timeouts, which is unsafe in a process with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");  // the configuration alone decides where requests go
    // A redirect comes back as its 3xx status, which the callers treat as a failure.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.timeouts.connect.count()));
    // Bounds the whole transfer, connecting included, so large objects have to fit into it too.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.timeouts.total.count()));
    curl_easy_setopt(c, CURLOPT_AWS_SIGV4, kSigV4);
    curl_easy_setopt(c, CURLOPT_USERNAME, settings_.access_key_id.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, settings_.access_key_secret.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    // curl calls the progress function only with this switched off; without it a cancelled context
    // would go unnoticed until the transfer ended.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    // NOBODY also tells curl not to wait for the body that a HEAD reply's Content-Length
    // announces.
    if (method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
        // An upload rather than form fields, so curl adds no form content type; the signed payload hash is
        // the header above.
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c, CURLOPT_READFUNCTION, Feed);
        curl_easy_setopt(c, CURLOPT_READDATA, &transfer);
        // With the size known, curl sends a Content-Length instead of a chunked body.
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(payload.size()));
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());  // curl copies it
    }

    blocking::AssertMayBlock("the storage client");
    CURLcode code = curl_easy_perform(c);
    if (code == CURLE_ABORTED_BY_CALLBACK) return Fail(Cancelled());
    // Must come before the general check: Collect's refusal reaches us as a curl write error and
    // would otherwise be reported as the storage being unavailable.
    if (transfer.over) return Fail(Error(ErrorKind::kTooLarge, "the object is larger than the limit"));
    if (code != CURLE_OK) {
        // errbuf starts out empty and curl fills it only when it has details, so the generic text
        // for the code is the fallback.
        std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
        return Fail(Error::Unavailable(OneLine("RequestError: send request failed: " + detail)));
    }
    Reply reply;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.body = std::move(transfer.body);
    return reply;
}

// Asks for the bucket with HEAD, creates it with PUT when that doesn't succeed, and asks once more
// if the creation is refused.
Status S3FileClientImpl::EnsureBucket(const Context& ctx, std::string_view bucket) {
    if (!ValidBucket(bucket)) return Fail(Error::Internal("InvalidBucketName: the bucket name is not valid"));
    KELVORA_GCC12_NO_RESTRICT_BEGIN
    std::string path = "/" + std::string(bucket);
    KELVORA_GCC12_NO_RESTRICT_END
    auto head = Send(ctx, "HEAD", path, {}, {});
    if (head && head->status >= 200 && head->status < 300) return {};
    // Only cancellation ends the attempt here.
    if (!head && head.error().kind() == ErrorKind::kCancelled) return Fail(head.error());

    // Any failure of the check: try to create it; its answer is the answer.
    auto created = Send(ctx, "PUT", path, {}, {});
    if (!created) return Fail(created.error());
    if (created->status >= 200 && created->status < 300) return {};
    // A concurrent upload may have created it between our check and our request: then it exists and all is well.
    auto again = Send(ctx, "HEAD", path, {}, {});
    if (again && again->status >= 200 && again->status < 300) return {};
    // The creation's reply is reported, not the last check's, since a HEAD reply has no body to
    // take a code and message from.
    return Fail(ReplyError(*created));
}

// Sends the object in one PUT and returns its public URL. The bucket is not created here; that is
// EnsureBucket's work, and a missing one shows up as the storage's error reply.
Result<std::string> S3FileClientImpl::Upload(const Context& ctx, std::string_view bucket, std::string_view key,
                                             std::string_view content, std::string_view content_type) {
    if (!ValidBucket(bucket)) return Fail(Error::Internal("InvalidBucketName: the bucket name is not valid"));
    if (!ValidKey(key)) return Fail(Error::Internal("InvalidKey: the object key is not valid"));
    if (!ValidHeaderValue(content_type)) return Fail(Error::Internal("InvalidArgument: the content type is not valid"));

    // Lets the object be read without signing, which the returned public URL relies on.
    std::vector<std::string> headers{"x-amz-acl: public-read"};
    // The storage host serves with its own origin: only types a browser merely displays are served inline, in
    // the form that was judged; anything else (markup, script, lists, unknown or missing types) is a download.
    if (auto inline_type = InlineContentType(content_type)) {
        headers.push_back("Content-Type: " + *inline_type);
    } else {
        headers.emplace_back("Content-Type: application/octet-stream");
        headers.emplace_back("Content-Disposition: attachment");
    }
    KELVORA_GCC12_NO_RESTRICT_BEGIN
    auto put = Send(ctx, "PUT", "/" + std::string(bucket) + "/" + std::string(key), content, headers);
    KELVORA_GCC12_NO_RESTRICT_END
    if (!put) return Fail(put.error());
    if (put->status < 200 || put->status >= 300) return Fail(ReplyError(*put));
    return GetPublicURL(bucket, key);
}

// An object of exactly max_bytes is returned; one byte more fails with kTooLarge, so a caller
// never receives a truncated object.
Result<std::string> S3FileClientImpl::Download(const Context& ctx, std::string_view bucket, std::string_view key,
                                               std::size_t max_bytes) const {
    if (!ValidBucket(bucket)) return Fail(Error::Internal("InvalidBucketName: the bucket name is not valid"));
    if (!ValidKey(key)) return Fail(Error::Internal("InvalidKey: the object key is not valid"));
    KELVORA_GCC12_NO_RESTRICT_BEGIN
    const std::string path = "/" + std::string(bucket) + "/" + std::string(key);
    KELVORA_GCC12_NO_RESTRICT_END
    auto got = Send(ctx, "GET", path, {}, {}, max_bytes, true);
    if (!got) return Fail(got.error());
    if (got->status == 404) return Fail(Error::NotFound("the object does not exist"));
    if (got->status < 200 || got->status >= 300) return Fail(ReplyError(*got));
    // A member of a local is not moved implicitly on return, so without the move the whole object
    // would be copied.
    return std::move(got->body);
}

Result<std::unique_ptr<S3FileClientImpl>> CreateFileClient(const FileConfig& config, StorageTimeouts timeouts) {
    // Has to precede the first curl_easy_init, which would otherwise do the global set-up itself,
    // and that is not thread-safe in every libcurl build.
    if (Status ready = GlobalInit(); !ready) return Fail(ready.error());
    auto endpoint = NormalizeEndpoint(config.GetEndpoint());
    if (!endpoint) return Fail("InvalidEndpoint: the storage endpoint is not a valid http or https address");
    if (config.GetAccessKeyID().empty() || config.GetAccessKeySecret().empty()) {
        return Fail("EmptyStaticCreds: static credentials are empty");
    }
    // Fails when this libcurl cannot sign requests.
    std::unique_ptr<CURL, CurlDeleter> probe(curl_easy_init());
    if (!probe) return Fail("http client cannot start");
    if (CURLcode code = curl_easy_setopt(probe.get(), CURLOPT_AWS_SIGV4, kSigV4); code != CURLE_OK) {
        return Fail(std::string("request signing is not available: ") + curl_easy_strerror(code));
    }
    return std::make_unique<S3FileClientImpl>(S3FileClientImpl::Settings{
        *endpoint, config.GetAccessKeyID(), config.GetAccessKeySecret(), config.GetHostURL(), timeouts});
}

// Returns null when the client cannot be created, after writing the reason to standard output, so
// callers must check the result.
std::unique_ptr<S3FileClientImpl> NewFileClient(const FileConfig& config) {
    auto client = CreateFileClient(config);
    if (client) return std::move(*client);
    std::string line = "Failed to create AWS session: " + client.error().message() + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
        // write may take only part of the line, so the loop goes on from done. An error or a zero
        // result ends it and the rest of the line is lost.
        ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return nullptr;
}

}  // namespace kelvora
