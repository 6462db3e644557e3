#include "internal/db/conninfo.hpp"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal/util/blocking.hpp"
#include "internal/util/fiber.hpp"

namespace kelvora {

namespace {

// `options` splits its value at white space; a backslash keeps the next character.
std::string OptionValue(std::string_view value) {
    std::string out;
    for (char c : value) {
        if (c == ' ' || c == '\t' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::vector<std::string> SplitList(std::string_view text) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t comma = text.find(',', pos);
        out.emplace_back(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
        if (comma == std::string_view::npos) return out;
        pos = comma + 1;
    }
}

std::string JoinList(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        out += items[i];
    }
    return out;
}

bool IsNumericAddress(const std::string& host) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// A Unix socket directory (or an abstract socket), a numeric address or libpq's default need no look-up.
bool IsName(const std::string& host) {
    return !host.empty() && host.front() != '/' && host.front() != '@' && !IsNumericAddress(host);
}

// Slice in which a wait for a look-up looks at the cancellation flag.
constexpr std::chrono::milliseconds kWaitSlice{20};
// Addresses per host name, enough for the usual few records of a service behind one name.
constexpr std::size_t kAddressesPerName = 8;

}  // namespace

// ---- Connection string ----

std::string LibpqConninfo(std::string_view host, std::string_view port, std::string_view dbname, std::string_view user,
                          std::string_view password, std::string_view sslmode, std::string_view timezone) {
    std::string out;
    db_detail::AppendConninfoValue(out, "host", host);
    db_detail::AppendConninfoValue(out, "port", port);
    db_detail::AppendConninfoValue(out, "dbname", dbname);
    db_detail::AppendConninfoValue(out, "user", user);
    db_detail::AppendConninfoValue(out, "password", password);
    db_detail::AppendConninfoValue(out, "sslmode", sslmode);
    if (!timezone.empty()) db_detail::AppendConninfoValue(out, "options", "-c TimeZone=" + OptionValue(timezone));
    return out;
}

namespace db_detail {

void AppendConninfoValue(std::string& out, std::string_view key, std::string_view value) {
    if (value.empty()) return;
    if (!out.empty()) out += ' ';
    out += key;
    out += "='";
    for (char c : value) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    out += '\'';
}

// The hosts of the connection string, and which of them are names.
struct Resolver::Hosts {
    std::vector<std::string> names;
    std::vector<std::string> ports;  // one per host, or empty when one port (or the default) serves all
};

// One look-up on its way, shared with the thread that makes it.
struct Resolver::Lookup {
    std::mutex mu;
    bool done = false;
    std::optional<Result<std::string>> result;
    std::vector<std::shared_ptr<fiber::Signal>> waiters;
};

namespace {

// The connection string with every host name replaced by its addresses: host='db,db' hostaddr='a1,a2'.
Result<std::string> Resolve(const std::string& conninfo, const Resolver::Hosts& hosts) {
    blocking::AssertMayBlock("getaddrinfo");
    std::vector<std::string> names;
    std::vector<std::string> addresses;
    std::vector<std::string> ports;
    std::string failure;
    for (std::size_t i = 0; i < hosts.names.size(); ++i) {
        const std::string& name = hosts.names[i];
        const std::string port = hosts.ports.empty() ? std::string() : hosts.ports[i];
        if (!IsName(name)) {
            names.push_back(name);
            addresses.emplace_back();
            ports.push_back(port);
            continue;
        }
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &found);
        if (rc != 0) {
            // libpq's own words, so the error reads as if it had looked the name up itself.
            if (failure.empty()) {
                failure = "could not translate host name \"" + name + "\" to address: " + gai_strerror(rc);
            }
            continue;
        }
        std::vector<std::string> seen;
        for (const addrinfo* a = found; a != nullptr && seen.size() < kAddressesPerName; a = a->ai_next) {
            char text[INET6_ADDRSTRLEN] = {};
            const void* raw =
                a->ai_family == AF_INET
                    ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr)
                    : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr);
            if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) ||
                inet_ntop(a->ai_family, raw, text, sizeof text) == nullptr) {
                continue;
            }
            if (std::find(seen.begin(), seen.end(), text) != seen.end()) continue;
            seen.emplace_back(text);
            names.push_back(name);
            addresses.emplace_back(text);
            ports.push_back(port);
        }
        freeaddrinfo(found);
    }
    if (names.empty()) return Fail(Error::Database(failure, "08001"));
    std::string out = conninfo;
    AppendConninfoValue(out, "host", JoinList(names));
    // An empty item in the list makes libpq use its host as it is (a socket directory, a numeric address).
    out += " hostaddr='" + JoinList(addresses) + "'";
    if (!hosts.ports.empty()) AppendConninfoValue(out, "port", JoinList(ports));
    return out;
}

// The hosts to resolve; null when none is a name, the string already gives `hostaddr`, or it does not parse
// (libpq then reports it when connecting).
std::shared_ptr<const Resolver::Hosts> ParseHosts(const std::string& conninfo) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
    if (error != nullptr) PQfreemem(error);
    if (options == nullptr) return nullptr;
    std::string host;
    std::string hostaddr;
    std::string port;
    for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        if (o->val == nullptr) continue;
        const std::string_view key = o->keyword;
        if (key == "host") host = o->val;
        if (key == "hostaddr") hostaddr = o->val;
        if (key == "port") port = o->val;
    }
    PQconninfoFree(options);
    if (!hostaddr.empty()) return nullptr;
    auto hosts = std::make_shared<Resolver::Hosts>();
    hosts->names = SplitList(host);
    if (std::none_of(hosts->names.begin(), hosts->names.end(), IsName)) return nullptr;
    auto ports = SplitList(port);
    if (ports.size() > 1) {
        if (ports.size() != hosts->names.size()) return nullptr;
        hosts->ports = std::move(ports);
    }
    return hosts;
}

}  // namespace

Resolver::Resolver(std::string conninfo) : conninfo_(std::move(conninfo)), hosts_(ParseHosts(conninfo_)) {}

Resolver::~Resolver() = default;

std::shared_ptr<Resolver::Lookup> Resolver::StartLookup() {
    if (lookup_ != nullptr) return lookup_;
    auto lookup = std::make_shared<Lookup>();
    try {
        std::thread([lookup, hosts = hosts_, conninfo = conninfo_] {
            auto result = Resolve(conninfo, *hosts);
            std::vector<std::shared_ptr<fiber::Signal>> waiters;
            {
                std::lock_guard lock(lookup->mu);
                lookup->result = std::move(result);
                lookup->done = true;
                waiters.swap(lookup->waiters);
            }
            for (auto& w : waiters) w->Set();
        }).detach();
    } catch (const std::system_error& e) {
        lookup->result =
            Fail(Error::Database(std::string("could not look up the database host: ") + e.what(), "08001"));
        lookup->done = true;
    }
    lookup_ = lookup;
    return lookup_;
}

void Resolver::Collect(const std::shared_ptr<Lookup>& lookup) {
    if (lookup == nullptr || lookup != lookup_) return;
    std::lock_guard lock(lookup->mu);
    if (!lookup->done) return;
    lookup_.reset();
    refresh_at_ = Clock::now() + kRefresh;
    if (*lookup->result) {
        resolved_ = **lookup->result;
        must_wait_ = false;
    }
}

Result<std::string> Resolver::Conninfo(const Context& ctx, Clock::time_point deadline) {
    if (hosts_ == nullptr) return conninfo_;
    std::shared_ptr<Lookup> lookup;
    {
        std::lock_guard lock(mu_);
        Collect(lookup_);
        if (!resolved_.empty() && !must_wait_) {
            if (Clock::now() >= refresh_at_) (void)StartLookup();
            return resolved_;
        }
        lookup = StartLookup();
    }
    auto woken = std::make_shared<fiber::Signal>();
    bool registered = false;
    for (;;) {
        {
            std::lock_guard lock(lookup->mu);
            if (lookup->done) break;
            if (!registered) lookup->waiters.push_back(woken);
            registered = true;
        }
        if (ctx.Cancelled()) return Fail(Error::Cancelled());
        const auto now = Clock::now();
        if (now >= deadline) {
            return Fail(Error::Database("could not connect to the database: looking up its host timed out", "08001"));
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        (void)woken->WaitFor(std::clamp(left, std::chrono::milliseconds(1), kWaitSlice));
    }
    std::lock_guard lock(mu_);
    Collect(lookup);
    const Result<std::string>& result = *lookup->result;  // done: no longer written
    if (result) return *result;
    // A failed look-up leaves the last addresses in use, should there be any.
    if (!resolved_.empty()) return resolved_;
    return Fail(result.error());
}

void Resolver::Failed() {
    if (hosts_ == nullptr) return;
    std::lock_guard lock(mu_);
    must_wait_ = true;
}

}  // namespace db_detail
}  // namespace kelvora
