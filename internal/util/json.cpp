#include "internal/util/json.hpp"

#include <algorithm>
#include <boost/json/src.hpp>
#include <cmath>
#include <cstring>

#include "internal/util/ascii.hpp"

namespace kelvora {

void EscapeHtmlChars(std::string& s) {
    std::size_t extra = 0;
    for (char c : s) {
        // Six characters replace one, so each adds 5 and the reserve below is exact.
        if (c == '<' || c == '>' || c == '&') extra += 5;
    }
    if (extra == 0) return;
    std::string out;
    out.reserve(s.size() + extra);
    for (char c : s) {
        switch (c) {
            case '<':
                out += "\\u003c";
                break;
            case '>':
                out += "\\u003e";
                break;
            case '&':
                out += "\\u0026";
                break;
            default:
                out += c;
        }
    }
    s.swap(out);
}

void AppendJson(std::string& out, const json::value& value) {
    // Serialised straight into out, then escaped in place when needed: no copy of the whole text.
    const std::size_t start = out.size();
    json::serializer sr;
    sr.reset(&value);
    while (!sr.done()) {
        const std::size_t used = out.size();
        // Offers the serializer all spare capacity, or 512 bytes if that is more: with 100 used of
        // a capacity of 4096 it may write 3996. The resize after the read cuts off what stayed
        // unfilled.
        out.resize(std::max(out.capacity(), used + 512));
        const std::string_view chunk = sr.read(out.data() + used, out.size() - used);
        out.resize(used + chunk.size());
    }
    std::size_t specials = 0;
    for (std::size_t i = start; i < out.size(); ++i) {
        const char c = out[i];
        specials += (c == '<') | (c == '>') | (c == '&');
    }
    if (specials == 0) return;
    // Each of < > & becomes six characters; rewrite from the back so nothing is moved twice.
    std::size_t from = out.size();
    // With its quotes, "a<b" is 5 characters and grows to 10. Going backwards, to starts 5 ahead
    // of from, and the gap closes when the escape lands on indexes 2 to 7, so unread text is never
    // overwritten.
    out.resize(out.size() + specials * 5);
    std::size_t to = out.size();
    while (from > start) {
        const char c = out[--from];
        const char* esc = c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : c == '&' ? "\\u0026" : nullptr;
        if (esc == nullptr) {
            out[--to] = c;
        } else {
            to -= 6;
            std::memcpy(out.data() + to, esc, 6);
        }
    }
}

std::string EncodeJson(const json::value& value) {
    std::string s = json::serialize(value);
    EscapeHtmlChars(s);
    return s;
}

namespace {
// Boost.JSON reads a number beyond the range of a double as an infinity, which it would write back as
// "Infinity", no JSON at all; such a number is refused, as other JSON decoders do. Iterative, so that
// depth costs no stack.
bool HoldsNonFinite(const json::value& root) {
    std::vector<const json::value*> pending{&root};
    while (!pending.empty()) {
        const json::value* v = pending.back();
        pending.pop_back();
        if (v->is_double()) {
            if (!std::isfinite(v->get_double())) return true;
        } else if (v->is_array()) {
            for (const auto& e : v->get_array()) pending.push_back(&e);
        } else if (v->is_object()) {
            for (const auto& kv : v->get_object()) pending.push_back(&kv.value());
        }
    }
    return false;
}
}  // namespace

namespace {
// The tree of one parsed text lives in an arena of its own, bounded in proportion to the text: a body
// cannot unfold into a tree many times its size (an array of zeros takes about 12 bytes per byte). The
// arena goes with the last value that uses it.
class BoundedArena final : public json::memory_resource {
public:
    explicit BoundedArena(std::size_t limit) : limit_(limit) {}

private:
    void* do_allocate(std::size_t n, std::size_t align) override {
        // used_ never exceeds limit_, so the subtraction cannot wrap, as used_ + n could for a
        // huge n. ParseJson turns the bad_alloc into a validation error.
        if (n > limit_ - used_) throw std::bad_alloc();
        used_ += n;
        return arena_.allocate(n, align);
    }
    // Nothing is taken off used_ here, so the limit counts all bytes ever handed out, buffers
    // outgrown during the parse included.
    void do_deallocate(void*, std::size_t, std::size_t) override {}
    bool do_is_equal(const json::memory_resource& other) const noexcept override { return this == &other; }

    json::monotonic_resource arena_;
    std::size_t limit_;
    std::size_t used_ = 0;
};

// The fixed 64 KiB gives short texts room that 16 times their size would not: 2 bytes of text get
// 32 + 65536 = 65568.
std::size_t ArenaLimit(std::size_t text_size) { return 16 * text_size + (64u << 10); }
}  // namespace

Result<json::value> ParseJson(std::string_view text) {
    json::parse_options options;
    options.max_depth = kMaxJsonDepth;
    json::error_code ec;
    json::value v;
    try {
        // The parser's own stack stays on the heap: it is freed when the parse ends.
        json::parser p(json::storage_ptr(), options);
        p.reset(json::make_shared_resource<BoundedArena>(ArenaLimit(text.size())));
        // The whole text is passed at once, so a truncated document or trailing characters end up
        // in ec; release needs a complete parse and is skipped on an error.
        p.write(text.data(), text.size(), ec);
        if (!ec) v = p.release();
    } catch (const std::bad_alloc&) {
        return Fail(Error::Validation("request body too complex", kCodeInvalidRequest));
    }
    if (ec) return Fail(Error::Validation(ec.message(), kCodeInvalidRequest));
    if (HoldsNonFinite(v)) return Fail(Error::Validation("number out of range", kCodeInvalidRequest));
    return v;
}

Result<json::object> DecodeBody(std::string_view body) {
    auto v = ParseJson(body);
    if (!v) return Fail(v.error());
    // A body of just null counts as an object without members; an empty body has already failed in
    // ParseJson.
    if (v->is_null()) return json::object{};
    if (!v->is_object()) return Fail(Error::Validation("request body is not a JSON object", kCodeInvalidRequest));
    return std::move(v->as_object());
}

// An exact key wins; otherwise the last member equal apart from case does: asked for name, an
// object with Name and then NAME yields NAME. An exact member holding null hides such variants and
// is reported as absent.
const json::value* JsonFields::Find(std::string_view key) const {
    const json::value* found = nullptr;
    if (auto it = object_.find(json::string_view(key.data(), key.size())); it != object_.end()) {
        found = &it->value();
    } else {
        for (const auto& kv : object_) {
            if (EqualsIgnoreCase(std::string_view(kv.key().data(), kv.key().size()), key)) found = &kv.value();
        }
    }
    if (found != nullptr && found->is_null()) return nullptr;
    return found;
}

// Later mismatches are ignored, so the error names the first one. Inside the class this name hides
// the free Fail that builds a Result.
void JsonFields::Fail(std::string_view key, std::string_view expected) {
    if (!ok_) return;
    ok_ = false;
    error_ = "json: cannot unmarshal into field " + std::string(key) + " of type " + std::string(expected);
}

namespace {

// The converters of the readers below: the member's value, or nullopt for a value of another type.
std::string_view View(const json::string& s) { return {s.data(), s.size()}; }

std::optional<std::string> AsString(const json::value& v) {
    if (!v.is_string()) return std::nullopt;
    return std::string(View(v.as_string()));
}

// Whole numbers only, as an integer field accepts: 3 and 3.0e0 are fine if exact, 3.5 is not.
std::optional<std::int64_t> AsInt(const json::value& v) {
    if (v.is_int64()) return v.as_int64();
    if (v.is_uint64()) {
        // 9223372036854775808, one above INT64_MAX, is refused instead of turning negative in the
        // cast.
        if (v.as_uint64() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(v.as_uint64());
    }
    return std::nullopt;
}

std::optional<bool> AsBool(const json::value& v) {
    if (!v.is_bool()) return std::nullopt;
    return v.as_bool();
}

std::optional<Uuid> AsUuid(const json::value& v) {
    if (!v.is_string()) return std::nullopt;
    return ParseUuid(View(v.as_string()));
}

std::optional<Time> AsTime(const json::value& v) {
    if (!v.is_string()) return std::nullopt;
    return ParseRfc3339(View(v.as_string()));
}

// A list of texts; a null element counts as the empty text.
std::optional<std::vector<std::string>> AsStringList(const json::value& v) {
    if (!v.is_array()) return std::nullopt;
    // An empty array gives an empty list, not nullopt, so an optional target can tell it from an
    // absent member.
    std::vector<std::string> list;
    for (const auto& e : v.as_array()) {
        if (e.is_string())
            list.emplace_back(View(e.as_string()));
        else if (e.is_null())
            list.emplace_back();
        else
            return std::nullopt;
    }
    return list;
}

std::optional<std::vector<Uuid>> AsUuidList(const json::value& v) {
    if (!v.is_array()) return std::nullopt;
    std::vector<Uuid> list;
    for (const auto& e : v.as_array()) {
        auto id = AsUuid(e);
        // Unlike in a list of texts, a null element refuses the whole list.
        if (!id) return std::nullopt;
        list.push_back(*id);
    }
    return list;
}

}  // namespace

// An absent or null member leaves out as the caller set it, so a default survives and an optional
// stays empty. A mismatch leaves it too, but records the failure; chained reads after that still
// run and may fill their targets.
template <class T, class Convert>
JsonFields& JsonFields::Read(std::string_view key, T& out, Convert convert, std::string_view expected) {
    if (const auto* v = Find(key)) {
        if (auto value = convert(*v))
            out = std::move(*value);
        else
            Fail(key, expected);
    }
    return *this;
}

JsonFields& JsonFields::Str(std::string_view key, std::string& out) { return Read(key, out, AsString, "string"); }
JsonFields& JsonFields::Str(std::string_view key, std::optional<std::string>& out) {
    return Read(key, out, AsString, "string");
}
JsonFields& JsonFields::Int(std::string_view key, std::int64_t& out) { return Read(key, out, AsInt, "int64"); }
JsonFields& JsonFields::Int(std::string_view key, std::optional<std::int64_t>& out) {
    return Read(key, out, AsInt, "int64");
}
JsonFields& JsonFields::Bool(std::string_view key, bool& out) { return Read(key, out, AsBool, "bool"); }
JsonFields& JsonFields::Bool(std::string_view key, std::optional<bool>& out) { return Read(key, out, AsBool, "bool"); }
JsonFields& JsonFields::Id(std::string_view key, Uuid& out) { return Read(key, out, AsUuid, "uuid.UUID"); }
JsonFields& JsonFields::Id(std::string_view key, std::optional<Uuid>& out) {
    return Read(key, out, AsUuid, "uuid.UUID");
}
JsonFields& JsonFields::TimeField(std::string_view key, Time& out) { return Read(key, out, AsTime, "time.Time"); }
JsonFields& JsonFields::TimeField(std::string_view key, std::optional<Time>& out) {
    return Read(key, out, AsTime, "time.Time");
}
JsonFields& JsonFields::StrList(std::string_view key, std::vector<std::string>& out) {
    return Read(key, out, AsStringList, "[]string");
}
JsonFields& JsonFields::StrList(std::string_view key, std::optional<std::vector<std::string>>& out) {
    return Read(key, out, AsStringList, "[]string");
}
JsonFields& JsonFields::IdList(std::string_view key, std::vector<Uuid>& out) {
    return Read(key, out, AsUuidList, "[]uuid.UUID");
}

// Follows the same rules as Read, but copies the object directly, without a converter.
JsonFields& JsonFields::Map(std::string_view key, std::optional<json::object>& out) {
    if (const auto* v = Find(key)) {
        if (v->is_object())
            out = v->as_object();
        else
            Fail(key, "map[string]interface {}");
    }
    return *this;
}

// Accepts a value of whatever type, so it records no failure; a null member leaves out untouched,
// just like an absent one.
JsonFields& JsonFields::Any(std::string_view key, std::optional<json::value>& out) {
    if (const auto* v = Find(key)) out = *v;
    return *this;
}

json::value UuidJson(const Uuid& id) { return json::value(UuidText(id)); }
json::value TimeJson(const Time& t) {
    char buf[kMaxTimeText];
    // The formatter fills buf and returns the length used; the value copies those characters, so
    // buf may go out of scope.
    return json::value(json::string_view(buf, FormatRfc3339To(buf, t)));
}
// An unset time is written as an explicit null, while EmplaceIfSet leaves the key out altogether.
json::value TimeJson(const std::optional<Time>& t) { return t ? TimeJson(*t) : json::value(nullptr); }

// emplace does not replace: if the object already has the key, its present value stays.
void EmplaceIfSet(json::object& o, std::string_view key, const std::optional<std::string>& v) {
    if (v) o.emplace(key, *v);
}
void EmplaceIfSet(json::object& o, std::string_view key, const std::optional<Time>& v) {
    if (v) o.emplace(key, TimeJson(*v));
}
void EmplaceIfSet(json::object& o, std::string_view key, const std::optional<Uuid>& v) {
    if (v) o.emplace(key, UuidText(*v));
}

}  // namespace kelvora
