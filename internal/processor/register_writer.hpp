#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/entities/register_export.hpp"
#include "internal/util/byte_sink.hpp"
#include "internal/util/time.hpp"

// The documents a register export makes, a row at a time, and the columns both show.
namespace kelvora {

// One cell: a text, or a time that each document writes in its own way.
struct RegisterCell {
    std::optional<std::string_view> Text;
    std::optional<Time> At;
    bool IsTime = false;
};

struct RegisterColumn {
    std::string_view Title;
    double Width;  // share of the printed table's width
    RegisterCell (*Of)(const RegisterRow& row);
};

// The columns of a register, in order.
std::span<const RegisterColumn> RegisterColumns(LetterKind kind);

// What the document says of itself: the register and the period it covers ([From, To)).
struct RegisterHeading {
    LetterKind Kind = LetterKind::kIncoming;
    std::optional<Time> From;
    std::optional<Time> To;
};

enum class RegisterFormat { kCsv, kPdf };

// Writes one document into a sink. Row adds a letter; Flush hands over what is made so far (after each
// batch); End finishes the document. Each returns false once the sink took no more.
class RegisterWriter {
public:
    virtual ~RegisterWriter() = default;
    virtual bool Row(const RegisterRow& row) = 0;
    virtual bool Flush() = 0;
    virtual bool End() = 0;
};

// CSV (RFC 4180: CRLF line ends, fields quoted when they hold a quote, comma or line break), UTF-8 with a
// byte-order mark, a title row first.
std::unique_ptr<RegisterWriter> NewRegisterCsv(ByteSink& sink, const RegisterHeading& heading);
// A PDF register book: one table row per letter, the register, the period and the page number atop every
// page; each page goes to the sink when it is full.
std::unique_ptr<RegisterWriter> NewRegisterBook(ByteSink& sink, const RegisterHeading& heading);

// "2026-01-15 09:30" in the service's time zone.
std::string BookTime(const Time& t);

}  // namespace kelvora
