// What the server's parts do at their edges in time: work done once at start, work folded together, and
// what stops before what.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "internal/app/memory_trim.hpp"
#include "internal/handler/api_docs_handler.hpp"
#include "internal/processor/bcrypt_pool.hpp"
#include "internal/util/fiber.hpp"
#include "internal/util/password.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class Predicate>
bool WaitUntil(Predicate done, std::chrono::milliseconds limit = 10s) {
    for (const auto deadline = std::chrono::steady_clock::now() + limit; !done();) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(ServerLifetimes, TheReferencePageIsReadOnceAtStart) {
    const auto dir = std::filesystem::temp_directory_path() / ("docs-" + UuidText(NewUuid()));
    std::filesystem::create_directories(dir);
    for (const char* name : {"index.html", "openapi.yaml", "redoc.standalone.js"}) {
        std::ofstream(dir / name) << "content of " << name;
    }
    ApiDocsHandlerImpl docs(dir);
    EXPECT_EQ(docs.Load(), std::nullopt);
    // Requests read no file: the page is served as loaded, whatever happens to the files later.
    std::filesystem::remove_all(dir);
    struct Route {
        void (ApiDocsHandlerImpl::*serve)(HttpContext&);
        std::string body;
    };
    for (const Route& r : {Route{&ApiDocsHandlerImpl::Page, "content of index.html"},
                           Route{&ApiDocsHandlerImpl::Document, "content of openapi.yaml"},
                           Route{&ApiDocsHandlerImpl::Viewer, "content of redoc.standalone.js"}}) {
        HttpContext c(HttpRequest{.method = "GET"}, Context());
        (docs.*r.serve)(c);
        EXPECT_EQ(c.StatusCode(), 200) << r.body;
        EXPECT_EQ(c.Response().body, r.body);
    }
    ApiDocsHandlerImpl missing(dir);
    EXPECT_EQ(missing.Load(), dir / "index.html");
}

TEST(ServerLifetimes, MemoryTrimsRequestedMeanwhileFoldIntoOneLaterTrim) {
    MemoryTrimmer trimmer(1h);
    trimmer.Request();
    ASSERT_TRUE(WaitUntil([&] { return trimmer.Trims() == 1; }));
    for (int i = 0; i < 10000; ++i) trimmer.Request();
    EXPECT_EQ(trimmer.Trims(), 1u) << "requests within the interval wait for one trim after it";
    // Destroyed with a trim pending: it stops without waiting out the interval.
}

// The pool ends before the event loops its callers wait on: queued checks are dropped and their fibers
// woken on a loop that still exists; the process then takes the loop down.
TEST(ServerLifetimes, StoppingThePasswordPoolWakesItsQueuedCallersUnchecked) {
    const auto hash = HashPassword("correct horse");
    ASSERT_TRUE(hash.has_value());
    BcryptPool pool(1, 16);
    auto io = std::make_unique<asio::io_context>(1);
    constexpr int kCallers = 8;
    int waiting = 0, finished = 0, checked = 0;
    asio::post(*io, [&] {
        for (int i = 0; i < kCallers; ++i) {
            fiber::Start(*io, [&] {
                auto ticket = pool.TryAcquire();
                ++waiting;
                if (ticket && ticket->Check(Context(), *hash, "correct horse")) ++checked;
                ++finished;
            });
        }
    });
    io->run_one();  // every caller starts and waits for its check
    ASSERT_EQ(waiting, kCallers);
    const std::size_t dropped = pool.Stop();
    EXPECT_GE(dropped, static_cast<std::size_t>(kCallers - 1)) << "at most the check running went on";
    EXPECT_FALSE(pool.TryAcquire().has_value()) << "a stopped pool takes no more checks";
    io->restart();
    io->run();
    EXPECT_EQ(finished, kCallers);
    EXPECT_LE(checked, 1);
    io.reset();
}

}  // namespace
}  // namespace kelvora
