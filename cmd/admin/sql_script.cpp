/*
 * Cuts SQL text into statements and classifies single statements by their opening words. A Scanner
 * moves a position and a line counter forward one lexical element at a time, so a semicolon inside
 * a string, quoted name, dollar body or comment is passed over with its element. SplitStatements
 * drives it over a whole script, while FirstSignificant and LeadingTokens use it to reach and read
 * a statement's first tokens. Callers must check AtEnd before they ask about the current character
 * or move on.
 */
#include "cmd/admin/sql_script.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace kelvora::admin {

namespace {

// Bytes from 0x80 up count as word characters, so a UTF-8 name stays one word without being
// decoded. The cast is needed because std::isalnum is undefined for negative char values.
bool WordChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) != 0 || c == '_' || c == '$' || u >= 0x80;
}

// A digit cannot start a tag, which tells the parameter $1 from an opening such as $fn$.
bool TagStart(char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalpha(u) != 0 || c == '_' || u >= 0x80;
}

bool TagChar(char c) { return TagStart(c) || std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Walks a script one lexical element at a time, the way the server reads it.
class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    bool AtEnd() const { return pos_ >= text_.size(); }
    std::size_t pos() const { return pos_; }
    std::size_t line() const { return line_; }

    // Skips one element that is not a statement's end: a comment, a quoted text, a body, a word or a
    // single character. Returns false with `error` set when the element is never closed.
    bool Skip(std::string& error) {
        const char c = text_[pos_];
        if (c == '-' && Peek(1) == '-') {
            while (!AtEnd() && text_[pos_] != '\n') ++pos_;
            // Stops on the newline, not past it, so that the caller's Advance counts the line.
            return true;
        }
        if (c == '/' && Peek(1) == '*') return SkipBlockComment(error);
        if (c == '\'') return SkipQuoted('\'', false, error);
        if (c == '"') return SkipQuoted('"', false, error);
        // Backslashes escape only with the E prefix: 'a\' is complete, while E'a\' is still open.
        // This test precedes the word test, which would take the E for a word.
        if ((c == 'E' || c == 'e') && Peek(1) == '\'' && !PrecededByWord()) {
            ++pos_;
            return SkipQuoted('\'', true, error);
        }
        if (c == '$' && !PrecededByWord()) {
            if (auto tag = DollarTag(); !tag.empty()) return SkipDollarBody(tag, error);
        }
        // A word is taken whole, so the dollars in a name such as a$b$c are not tried as a tag. A
        // parameter like $1 also ends up here.
        if (WordChar(c)) {
            while (!AtEnd() && WordChar(text_[pos_])) ++pos_;
            return true;
        }
        Advance();
        return true;
    }

    // Steps over the statement's end.
    void Advance() {
        // Newlines are counted here; code that moves pos_ directly must pass none or count them
        // itself, as SkipDollarBody does.
        if (text_[pos_] == '\n') ++line_;
        ++pos_;
    }

    bool AtSemicolon() const { return text_[pos_] == ';'; }
    bool AtSpace() const { return std::isspace(static_cast<unsigned char>(text_[pos_])) != 0; }
    bool AtComment() const { return (text_[pos_] == '-' && Peek(1) == '-') || (text_[pos_] == '/' && Peek(1) == '*'); }

private:
    char Peek(std::size_t ahead) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
    bool PrecededByWord() const { return pos_ > 0 && WordChar(text_[pos_ - 1]); }

    // "$tag$" (or "$$") at the position; empty when it is a parameter ($1) or a lone dollar.
    std::string_view DollarTag() const {
        // For $fn$ the scan stops on the second dollar and the view covers four characters; for $$
        // the name is skipped and it covers two.
        std::size_t end = pos_ + 1;
        if (end < text_.size() && text_[end] != '$') {
            if (!TagStart(text_[end])) return {};
            while (end < text_.size() && TagChar(text_[end])) ++end;
        }
        if (end >= text_.size() || text_[end] != '$') return {};
        return text_.substr(pos_, end + 1 - pos_);
    }

    bool Unclosed(std::string_view what, std::size_t from_line, std::string& error) {
        error = fmt::format("{} opened on line {} is never closed", what, from_line);
        return false;
    }

    bool SkipBlockComment(std::string& error) {
        const std::size_t from = line_;
        int depth = 0;
        while (!AtEnd()) {
            if (text_[pos_] == '/' && Peek(1) == '*') {
                ++depth;
                pos_ += 2;
            } else if (text_[pos_] == '*' && Peek(1) == '/') {
                pos_ += 2;
                if (--depth == 0) return true;
            } else {
                Advance();
            }
        }
        return Unclosed("a comment", from, error);
    }

    bool SkipQuoted(char quote, bool backslashes, std::string& error) {
        const std::size_t from = line_;
        ++pos_;
        while (!AtEnd()) {
            const char c = text_[pos_];
            // The backslash and the byte after it go together, so an escaped quote cannot close
            // the string.
            if (backslashes && c == '\\' && pos_ + 1 < text_.size()) {
                Advance();
                Advance();
                continue;
            }
            Advance();
            if (c != quote) continue;
            if (!AtEnd() && text_[pos_] == quote) {  // a doubled quote stands for itself
                ++pos_;
                continue;
            }
            return true;
        }
        return Unclosed(quote == '"' ? "a quoted name" : "a quoted string", from, error);
    }

    bool SkipDollarBody(std::string_view tag, std::string& error) {
        const std::size_t from = line_;
        pos_ += tag.size();
        // The close must repeat the opening tag exactly, so $$ inside a $fn$ body is plain text.
        // The search jumps the body in one go; its newlines are counted afterwards.
        const std::size_t close = text_.find(tag, pos_);
        if (close == std::string_view::npos) {
            pos_ = text_.size();
            return Unclosed(fmt::format("the body {}", tag), from, error);
        }
        line_ += static_cast<std::size_t>(std::count(text_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                                     text_.begin() + static_cast<std::ptrdiff_t>(close), '\n'));
        pos_ = close + tag.size();
        return true;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
};

// The position of the first character that is neither space nor comment.
std::size_t FirstSignificant(std::string_view text) {
    Scanner s(text);
    std::string ignored;
    while (!s.AtEnd() && (s.AtSpace() || s.AtComment())) {
        if (s.AtSpace()) {
            s.Advance();
        } else if (!s.Skip(ignored)) {
            // An unclosed comment leaves the position at the end, so the result is then the text's
            // size.
            break;
        }
    }
    return s.pos();
}

// The statement's first words (or quoted names) as written, comments and spacing skipped.
std::vector<std::string_view> LeadingTokens(std::string_view statement, std::size_t count) {
    std::vector<std::string_view> out;
    std::size_t pos = FirstSignificant(statement);
    while (out.size() < count && pos < statement.size()) {
        const std::size_t begin = pos;
        if (statement[pos] == '"') {
            Scanner s(statement.substr(pos));
            std::string error;
            if (!s.Skip(error)) break;
            pos += s.pos();
        } else {
            while (pos < statement.size() && WordChar(statement[pos])) ++pos;
        }
        // Punctuation ends the list: CREATE TABLE a(b) gives CREATE, TABLE and a, even when eight
        // tokens were asked for.
        if (pos == begin) break;
        out.push_back(statement.substr(begin, pos - begin));
        pos += FirstSignificant(statement.substr(pos));
    }
    return out;
}

}  // namespace

Result<std::vector<SqlStatement>> SplitStatements(std::string_view script) {
    std::vector<SqlStatement> out;
    Scanner s(script);
    std::string error;
    std::size_t start = 0, start_line = 1;
    bool significant = false;
    auto close = [&](std::size_t end) {
        if (significant) out.push_back({std::string(script.substr(start, end - start)), start_line});
        significant = false;
    };
    while (!s.AtEnd()) {
        if (s.AtSemicolon()) {
            close(s.pos());
            s.Advance();
            start = s.pos();
            continue;
        }
        if (s.AtSpace()) {
            s.Advance();
            continue;
        }
        const bool comment = s.AtComment();
        if (!comment && !significant) {
            significant = true;
            start = s.pos();
            start_line = s.line();
        }
        if (!s.Skip(error)) return Fail(error);
    }
    close(script.size());
    return out;
}

std::string LeadingWords(std::string_view statement, std::size_t count) {
    std::string out;
    for (std::string_view token : LeadingTokens(statement, count)) {
        if (!out.empty()) out += ' ';
        // A quoted name keeps its quotes here, so "begin" does not compare equal to the keyword
        // BEGIN.
        for (const char c : token) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

bool IsTransactionControl(std::string_view statement) {
    static constexpr std::array<std::string_view, 8> kFirst = {"BEGIN",    "START", "COMMIT",    "END",
                                                               "ROLLBACK", "ABORT", "SAVEPOINT", "RELEASE"};
    // The first word decides for the listed keywords, which covers COMMIT PREPARED too. PREPARE
    // needs its second word, since a plain PREPARE defines a prepared statement.
    const std::string words = LeadingWords(statement, 2);
    const std::string first = words.substr(0, words.find(' '));
    if (std::find(kFirst.begin(), kFirst.end(), first) != kFirst.end()) return true;
    return words == "PREPARE TRANSACTION";
}

bool RunsOutsideTransaction(std::string_view script) {
    // Just the text before the first statement is searched. Its lines are trimmed at both ends,
    // carriage returns included, and must then equal the mark exactly.
    const std::size_t first = FirstSignificant(script);
    std::string_view head = script.substr(0, first);
    while (!head.empty()) {
        const std::size_t end = head.find('\n');
        std::string_view line = head.substr(0, end);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())) != 0) line.remove_suffix(1);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front())) != 0) line.remove_prefix(1);
        if (line == kOutsideTransactionMark) return true;
        if (end == std::string_view::npos) break;
        head.remove_prefix(end + 1);
    }
    return false;
}

std::string ConcurrentIndexName(std::string_view statement) {
    // Eight tokens reach the name in the longest form, CREATE UNIQUE INDEX CONCURRENTLY IF NOT
    // EXISTS name. Once UNIQUE is erased, the name sits at index 6 in both forms.
    std::vector<std::string_view> tokens = LeadingTokens(statement, 8);
    auto is = [&](std::size_t i, std::string_view word) {
        return i < tokens.size() && LeadingWords(tokens[i], 1) == word;
    };
    if (is(1, "UNIQUE")) tokens.erase(tokens.begin() + 1);
    constexpr std::array<std::string_view, 6> kHead = {"CREATE", "INDEX", "CONCURRENTLY", "IF", "NOT", "EXISTS"};
    for (std::size_t i = 0; i < kHead.size(); ++i) {
        if (!is(i, kHead[i])) return {};
    }
    return tokens.size() > kHead.size() ? std::string(tokens[kHead.size()]) : std::string();
}

}  // namespace kelvora::admin
