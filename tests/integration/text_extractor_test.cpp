// The child process that reads an attachment: its plumbing, its output cap, and its time limits, with
// stand-in programs for the helper.
#include "internal/client/text_extractor.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace kelvora {
namespace {

class TextExtractorTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = (std::filesystem::temp_directory_path() / "kelvora-extractor-XXXXXX").string();
        ASSERT_NE(::mkdtemp(dir_.data()), nullptr);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // An extractor whose helper is this shell script.
    TextExtractorImpl With(const std::string& script) {
        const std::string path = dir_ + "/helper-" + std::to_string(scripts_++);
        std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
        ::chmod(path.c_str(), 0700);
        return TextExtractorImpl({.helper = path,
                                  .max_file_bytes = 1 << 20,
                                  .max_pages = 10,
                                  .max_text_bytes = 1024,
                                  .time_limit = std::chrono::seconds(1),
                                  .max_memory_bytes = 256u << 20,
                                  .ocr_languages = "eng"});
    }

    std::string dir_;
    int scripts_ = 0;
};

TEST_F(TextExtractorTest, OutcomesOfTheChildProcess) {
    struct Case {
        const char* script;
        bool ok;
        std::string text_or_reason;
    };
    const Case cases[] = {
        {"exec cat", true, "the file's bytes\n"},
        {"cat; exit 4", true, "the file's bytes\n"},
        {"cat >/dev/null; printf 'unreadable PDF'; exit 3", false, "unreadable PDF"},
        {"exec yes", false, "text over the limit"},
        {"while :; do :; done", false, "time limit exceeded"},  // the CPU limit
        {"exec sleep 60", false, "time limit exceeded"},        // the wall-clock limit
        {"kill -SEGV $$", false, "memory limit exceeded or malformed file"},
        // No descriptor of this process but the pipes and standard error reaches the child.
        {"ls /proc/self/fd | tr '\\n' ' '", true, "0 1 2 3 "},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.script);
        auto extractor = With(tc.script);
        auto got = extractor.Extract(Context::Background(), "the file's bytes\n", "text/plain", "a.txt");
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->ok, tc.ok);
        EXPECT_EQ(tc.ok ? got->text : got->reason, tc.text_or_reason);
    }
    // A helper that refuses a file without reading it closes the pipe under a write that cannot fit its
    // buffer: the write fails, the process stays, and the refusal is the answer.
    auto refused =
        With("printf 'not a document'; exit 3").Extract(Context::Background(), std::string(512 << 10, 'x'), "", "");
    ASSERT_TRUE(refused) << refused.error().message();
    EXPECT_FALSE(refused->ok);
    EXPECT_EQ(refused->reason, "not a document");
    // A file over the limit is not handed over at all; a helper that is not there is no file's fault.
    auto big = With("exec cat").Extract(Context::Background(), std::string((1 << 20) + 1, 'x'), "", "");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->reason, "file too large");
    TextExtractorImpl missing({.helper = dir_ + "/absent"});
    auto absent = missing.Extract(Context::Background(), "x", "", "");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().kind(), ErrorKind::kUnavailable);
}

}  // namespace
}  // namespace kelvora
