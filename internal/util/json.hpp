#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/error.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

namespace json = boost::json;

// Deepest nesting a request body may have.
inline constexpr std::size_t kMaxJsonDepth = 1000;

// Serialises with the service's escaping rule: <, > and & inside strings become \u003c, \u003e, \u0026.
std::string EncodeJson(const json::value& value);
void AppendJson(std::string& out, const json::value& value);
// Applies the escaping rule to already serialised JSON (those characters occur only inside strings).
void EscapeHtmlChars(std::string& serialized);

// Parses JSON text with the service's depth limit.
Result<json::value> ParseJson(std::string_view text);

// Parses a request body that must hold a JSON object; a JSON null is an empty object.
Result<json::object> DecodeBody(std::string_view body);

// Reads the members of a request object into fields. A missing key or a null leaves the field as it is
// (optional fields stay nullopt); a value of the wrong type marks the decoding failed. Keys are matched
// exactly first, then without regard to case. Unknown keys are ignored.
class JsonFields {
public:
    explicit JsonFields(const json::object& object) : object_(object) {}

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }

    // The member under the key, or null when absent or JSON null.
    const json::value* Find(std::string_view key) const;

    JsonFields& Str(std::string_view key, std::string& out);
    JsonFields& Str(std::string_view key, std::optional<std::string>& out);
    JsonFields& Int(std::string_view key, std::int64_t& out);
    JsonFields& Int(std::string_view key, std::optional<std::int64_t>& out);
    JsonFields& Bool(std::string_view key, bool& out);
    JsonFields& Bool(std::string_view key, std::optional<bool>& out);
    JsonFields& Id(std::string_view key, Uuid& out);
    JsonFields& Id(std::string_view key, std::optional<Uuid>& out);
    JsonFields& TimeField(std::string_view key, Time& out);
    JsonFields& TimeField(std::string_view key, std::optional<Time>& out);
    JsonFields& StrList(std::string_view key, std::vector<std::string>& out);
    JsonFields& StrList(std::string_view key, std::optional<std::vector<std::string>>& out);
    JsonFields& IdList(std::string_view key, std::vector<Uuid>& out);
    // A free-form map: an object, or null for absent.
    JsonFields& Map(std::string_view key, std::optional<json::object>& out);
    // Any JSON value, kept as it is.
    JsonFields& Any(std::string_view key, std::optional<json::value>& out);

    void Fail(std::string_view key, std::string_view expected);

private:
    // The member under the key through `convert` into `out`; a member of another type fails the record
    // with `expected` named. An absent or null member leaves `out` as it is.
    template <class T, class Convert>
    JsonFields& Read(std::string_view key, T& out, Convert convert, std::string_view expected);

    const json::object& object_;
    bool ok_ = true;
    std::string error_;
};

// Small builders for answer records.
inline json::value JsonOrNull(const std::optional<std::string>& v) {
    return v ? json::value(*v) : json::value(nullptr);
}
json::value UuidJson(const Uuid& id);
json::value TimeJson(const Time& t);
json::value TimeJson(const std::optional<Time>& t);

// Members that are left out of an answer when absent.
void EmplaceIfSet(json::object& o, std::string_view key, const std::optional<std::string>& v);
void EmplaceIfSet(json::object& o, std::string_view key, const std::optional<Time>& v);
void EmplaceIfSet(json::object& o, std::string_view key, const std::optional<Uuid>& v);

// Records with `ToJson()` as an array, in their order.
template <class T>
json::array ToJsonArray(const std::vector<T>& items) {
    json::array out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(item.ToJson());
    return out;
}

}  // namespace kelvora
