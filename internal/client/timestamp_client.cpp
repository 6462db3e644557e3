/*
 * Obtains RFC 3161 time-stamp tokens over HTTP and checks tokens against a hash. Stamp encodes a
 * request, posts it, verifies the reply against that same request and returns only the DER token,
 * which is the form TimestampMatches takes along with the hash. Both judge the signer by the CA
 * file, which LoadStore reads anew on each call, so a replaced file counts from the next call.
 * OpenSSL and curl handles sit in Owned, so an early return frees them.
 */
#include "internal/client/timestamp_client.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

#include "internal/util/blocking.hpp"

namespace kelvora {

namespace {

// The free function is part of the type, so the pointer carries no state for it, and unique_ptr
// skips the call for null.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

using Req = Owned<TS_REQ, TS_REQ_free>;
using Resp = Owned<TS_RESP, TS_RESP_free>;
using Imprint = Owned<TS_MSG_IMPRINT, TS_MSG_IMPRINT_free>;
using Algor = Owned<X509_ALGOR, X509_ALGOR_free>;
using Integer = Owned<ASN1_INTEGER, ASN1_INTEGER_free>;
using VerifyCtx = Owned<TS_VERIFY_CTX, TS_VERIFY_CTX_free>;
using Store = Owned<X509_STORE, X509_STORE_free>;
using Pkcs7 = Owned<PKCS7, PKCS7_free>;
using Curl = Owned<CURL, curl_easy_cleanup>;
using Headers = Owned<curl_slist, curl_slist_free_all>;

// Reports the oldest queued OpenSSL error, then empties the thread's queue so that a later failure
// does not pick up a stale reason.
std::string OpenSslError(std::string_view what) {
    std::string out(what);
    if (unsigned long e = ERR_get_error(); e != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        out += ": ";
        out += buf;
    }
    ERR_clear_error();
    return out;
}

Result<Store> LoadStore(const std::string& ca_file) {
    Store store(X509_STORE_new());
    if (!store || X509_STORE_load_file(store.get(), ca_file.c_str()) != 1) {
        return Fail(OpenSslError("cannot read the time-stamping CA file " + ca_file));
    }
    return store;
}

// A verification context whose imprint is the hash and whose store is the CA's; the caller adds
// what else to check.
Result<VerifyCtx> VerifierFor(const std::string& ca_file, const Digest& hash, int flags) {
    auto store = LoadStore(ca_file);
    if (!store) return Fail(store.error());
    VerifyCtx ctx(TS_VERIFY_CTX_new());
    if (!ctx) return Fail(OpenSslError("cannot make a verification context"));
    // The context frees its imprint with OPENSSL_free, so it needs its own copy from OpenSSL's
    // allocator and not a pointer into hash.
    auto* imprint = static_cast<unsigned char*>(OPENSSL_malloc(hash.size()));
    if (imprint == nullptr) return Fail(Error::Internal("out of memory"));
    std::copy(hash.begin(), hash.end(), imprint);
    TS_VERIFY_CTX_set_imprint(ctx.get(), imprint, static_cast<long>(hash.size()));  // takes ownership
    // The store is released only now that the context exists; on the earlier returns its owner
    // still frees it.
    TS_VERIFY_CTX_set_store(ctx.get(), store->release());                           // takes ownership
    TS_VERIFY_CTX_set_flags(ctx.get(), flags);
    return ctx;
}

// curl aborts the transfer when the returned count differs from the bytes it handed over.
size_t Collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

}  // namespace

// False means the token is malformed or fails verification; an error means the check could not be
// set up, for instance because the CA file cannot be read.
Result<bool> TimestampMatches(const std::string& ca_file, const std::string& token, const Digest& hash) {
    const auto* p = reinterpret_cast<const unsigned char*>(token.data());
    Pkcs7 pkcs7(d2i_PKCS7(nullptr, &p, static_cast<long>(token.size())));
    // Parsing moves p past what it consumed, so the token must end exactly there: a 2000-byte
    // token with one byte appended leaves p at 2000 of 2001 and gives false.
    if (!pkcs7 || p != reinterpret_cast<const unsigned char*>(token.data()) + token.size()) {
        ERR_clear_error();
        return false;
    }
    // No nonce is checked here, since the request that carried it is not at hand.
    auto ctx = VerifierFor(ca_file, hash, TS_VFY_VERSION | TS_VFY_SIGNATURE | TS_VFY_IMPRINT);
    if (!ctx) return Fail(ctx.error());
    const bool ok = TS_RESP_verify_token(ctx->get(), pkcs7.get()) == 1;
    ERR_clear_error();
    return ok;
}

// Cancellation is looked at only on entry; from then on timeout_ bounds the HTTP exchange.
Result<std::string> TimestampClientImpl::Stamp(const Context& ctx, const Digest& hash) const {
    if (ctx.Cancelled()) return Fail(Error::Internal("cancelled"));
    // The request: SHA-256 imprint, a random 64-bit nonce, the signer's certificate wanted in the reply.
    Req req(TS_REQ_new());
    Imprint imprint(TS_MSG_IMPRINT_new());
    Algor algorithm(X509_ALGOR_new());
    unsigned char nonce_bytes[8];
    if (!req || !imprint || !algorithm || RAND_bytes(nonce_bytes, sizeof nonce_bytes) != 1) {
        return Fail(OpenSslError("cannot build a time-stamp request"));
    }
    X509_ALGOR_set0(algorithm.get(), OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr);
    Owned<BIGNUM, BN_free> nonce_bn(BN_bin2bn(nonce_bytes, sizeof nonce_bytes, nullptr));
    // A failed BIGNUM becomes a null nonce, which the next test catches.
    Integer nonce(nonce_bn ? BN_to_ASN1_INTEGER(nonce_bn.get(), nullptr) : nullptr);
    // The request setters store copies, so the locals still own and free their parts.
    if (!nonce || TS_REQ_set_version(req.get(), 1) != 1 ||
        TS_MSG_IMPRINT_set_algo(imprint.get(), algorithm.get()) != 1 ||
        TS_MSG_IMPRINT_set_msg(imprint.get(), const_cast<unsigned char*>(hash.data()), static_cast<int>(hash.size())) !=
            1 ||
        TS_REQ_set_msg_imprint(req.get(), imprint.get()) != 1 || TS_REQ_set_nonce(req.get(), nonce.get()) != 1 ||
        TS_REQ_set_cert_req(req.get(), 1) != 1) {
        return Fail(OpenSslError("cannot build a time-stamp request"));
    }
    // A null der makes OpenSSL allocate the buffer, which is freed once body has copied it.
    unsigned char* der = nullptr;
    const int der_len = i2d_TS_REQ(req.get(), &der);
    if (der_len <= 0) return Fail(OpenSslError("cannot encode a time-stamp request"));
    const std::string body(reinterpret_cast<char*>(der), static_cast<std::size_t>(der_len));
    OPENSSL_free(der);

    Curl curl(curl_easy_init());
    if (!curl) return Fail(Error::Internal("cannot start an HTTP request"));
    Headers headers(curl_slist_append(nullptr, "Content-Type: application/timestamp-query"));
    std::string reply;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
    // curl keeps this pointer without copying, so body must outlive the transfer. The explicit
    // size matters because DER may contain zero bytes.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    // Keeps curl from using signals for timeouts, which is unsuitable in a process with several
    // threads.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    blocking::AssertMayBlock("the time-stamping client");
    if (CURLcode rc = curl_easy_perform(curl.get()); rc != CURLE_OK) {
        return Fail(Error::Internal(std::string("time-stamping authority unreachable: ") + curl_easy_strerror(rc)));
    }
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    // curl reports success for HTTP error answers too, so the status needs its own test.
    if (status != 200) {
        return Fail(Error::Internal("time-stamping authority answered HTTP " + std::to_string(status)));
    }

    const auto* p = reinterpret_cast<const unsigned char*>(reply.data());
    Resp resp(d2i_TS_RESP(nullptr, &p, static_cast<long>(reply.size())));
    if (!resp) return Fail(OpenSslError("time-stamping authority sent no RFC 3161 reply"));
    // Granted, for this imprint and this nonce, signed by a signer the CA vouches for.
    VerifyCtx verify(TS_REQ_to_TS_VERIFY_CTX(req.get(), nullptr));
    if (!verify) return Fail(OpenSslError("cannot make a verification context"));
    auto store = LoadStore(ca_file_);
    if (!store) return Fail(store.error());
    TS_VERIFY_CTX_set_store(verify.get(), store->release());  // takes ownership
    TS_VERIFY_CTX_add_flags(verify.get(), TS_VFY_SIGNATURE);
    if (TS_RESP_verify_response(verify.get(), resp.get()) != 1) {
        return Fail(Error::Internal(OpenSslError("time-stamp reply refused")));
    }
    // The token still belongs to resp, so it is not wrapped in an owner and must be encoded before
    // resp goes.
    PKCS7* token = TS_RESP_get_token(resp.get());
    unsigned char* token_der = nullptr;
    const int token_len = i2d_PKCS7(token, &token_der);
    if (token_len <= 0) return Fail(OpenSslError("cannot encode the time-stamp token"));
    std::string out(reinterpret_cast<char*>(token_der), static_cast<std::size_t>(token_len));
    OPENSSL_free(token_der);
    return out;
}

}  // namespace kelvora
