/*
 * Obtains a new password, from a terminal by two hidden prompts or from piped input as one line,
 * and checks it before handing it out. ReadLine does the reading in both cases; PromptNoEcho wraps
 * it with the change of terminal settings and with signal handlers that undo the change. The saved
 * settings and the echo flag are globals because a signal handler can reach nothing else, so only
 * one prompt may run at a time. Passwords travel as Secret, which can be moved but not copied.
 */
#include "cmd/admin/password_input.hpp"

#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include "internal/util/password.hpp"

namespace kelvora::admin {

namespace {

// Anything longer cannot be a usable password; stops an endless stream from filling memory.
constexpr std::size_t kMaxLineBytes = 1024;

// Continues after partial writes and interrupted calls. Any other failure ends it silently, since
// a prompt that cannot be shown is no reason to stop reading.
void WriteErr(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// One line from the descriptor, without its line break (a "\r" before it dropped too). Bytes after the
// line stay unread. Fails at end of input before any byte and on overlong lines.
Result<Secret> ReadLine(int fd) {
    std::string line;
    // Tells an input that ended at once from one holding an empty line: the first fails here, the
    // second returns an empty Secret that CheckRules refuses.
    bool any = false;
    for (;;) {
        // One byte per call is what leaves the rest of the input unread; a larger buffer would
        // swallow part of it.
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because the calls that follow may change errno.
            const int err = errno;
            Secret wipe(std::move(line));
            return Fail(std::string("cannot read the password: ") + std::strerror(err));
        }
        if (n == 0) {
            if (!any) return Fail(std::string("no password given on standard input"));
            break;
        }
        any = true;
        if (c == '\n') break;
        // A bound on memory, not the password rule: a line of 1024 bytes still gets through here
        // and is refused by CheckRules, while byte 1025 stops the reading. The message names the
        // limit that matters to the user.
        if (line.size() >= kMaxLineBytes) {
            Secret wipe(std::move(line));
            return Fail(std::string("the password is longer than 72 bytes"));
        }
        line.push_back(c);
    }
    if (line.ends_with('\r')) line.pop_back();
    return Secret(std::move(line));
}

// The terminal settings to restore when a signal ends the process during the prompt.
struct termios g_saved_termios;
volatile std::sig_atomic_t g_echo_off = 0;

// Puts the terminal back, then raises the same signal with its default action, so the parent
// process sees the tool ended by that signal and not by a normal exit.
extern "C" void RestoreAndReraise(int sig) {
    if (g_echo_off) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_termios);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Reads one line from the terminal with echo switched off.
Result<Secret> PromptNoEcho(std::string_view prompt) {
    if (::tcgetattr(STDIN_FILENO, &g_saved_termios) != 0) {
        return Fail(std::string("cannot read the terminal settings: ") + std::strerror(errno));
    }
    struct sigaction previous[std::size(kPromptSignals)];
    struct sigaction restore {};
    restore.sa_handler = RestoreAndReraise;
    sigemptyset(&restore.sa_mask);
    // The handlers go in before the echo is switched off and the old ones are kept, to be put back
    // at the end.
    for (std::size_t i = 0; i < std::size(kPromptSignals); ++i) ::sigaction(kPromptSignals[i], &restore, &previous[i]);

    struct termios quiet = g_saved_termios;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL still echoes the line break, so the cursor moves to a new line although the typed
    // characters stay hidden.
    quiet.c_lflag |= ECHONL;
    WriteErr(prompt);
    // Holds the failure in advance; it is returned only if the settings cannot be changed, and is
    // overwritten otherwise.
    Result<Secret> line = Fail(std::string("cannot switch off the terminal echo"));
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0) {
        g_echo_off = 1;
        line = ReadLine(STDIN_FILENO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_termios);
        g_echo_off = 0;
    }
    for (std::size_t i = 0; i < std::size(kPromptSignals); ++i) ::sigaction(kPromptSignals[i], &previous[i], nullptr);
    return line;
}

// Lengths count bytes, not characters: four letters of two bytes each in UTF-8 reach the minimum
// of 8.
Status CheckRules(std::string_view password) {
    if (password.empty()) return Fail(std::string("the password is empty"));
    if (password.find('\0') != std::string_view::npos) return Fail(std::string("the password contains a NUL byte"));
    if (password.size() < kMinPasswordBytes) return Fail(std::string("the password is shorter than 8 bytes"));
    // bcrypt would silently ignore the rest.
    if (password.size() > kMaxPasswordBytes) return Fail(std::string("the password is longer than 72 bytes"));
    return {};
}

}  // namespace

Secret::~Secret() { Wipe(); }

Secret::Secret(Secret&& other) noexcept : text_(std::move(other.text_)) { other.Wipe(); }

Secret& Secret::operator=(Secret&& other) noexcept {
    // Without this test a self-move would wipe the very text it is meant to keep.
    if (this != &other) {
        Wipe();
        text_ = std::move(other.text_);
        other.Wipe();
    }
    return *this;
}

void Secret::Wipe() {
    // A plain memset before the memory is given up may be optimised away; OPENSSL_cleanse is made
    // not to be.
    if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
    text_.clear();
}

Result<Secret> ReadNewPassword() {
    if (!::isatty(STDIN_FILENO)) {
        auto line = ReadLine(STDIN_FILENO);
        if (!line) return line;
        if (auto ok = CheckRules(line->view()); !ok) return Fail(ok.error());
        return line;
    }
    auto first = PromptNoEcho("New password: ");
    if (!first) return first;
    // Checked before the second prompt, so nobody has to repeat a password that would be refused
    // anyway.
    if (auto ok = CheckRules(first->view()); !ok) return Fail(ok.error());
    auto second = PromptNoEcho("Repeat the password: ");
    if (!second) return second;
    // The sizes are compared first because CRYPTO_memcmp reads the given length from both buffers.
    if (first->view().size() != second->view().size() ||
        CRYPTO_memcmp(first->view().data(), second->view().data(), first->view().size()) != 0) {
        return Fail(std::string("the two passwords differ"));
    }
    return first;
}

}  // namespace kelvora::admin
