#pragma once

#include <boost/json.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelvora::itest {

namespace json = boost::json;

// A JSON log line as an object, or nullopt when the line is not one.
std::optional<json::object> ParseJsonLine(std::string_view line);

// A text log line's name=value pairs; quoted values are unescaped.
std::map<std::string, std::string> ParseTextLine(std::string_view line);

// The member as text: strings as they are, null as "<null>", absent as "<absent>", others serialised.
std::string Field(const json::object& line, std::string_view name);

inline constexpr std::string_view kStatPrefix = "CompletedHTTPRequest ";

// Whether the line is a request statistics line.
bool IsStatLine(const json::object& line);

// The six named values of "CompletedHTTPRequest map[RequestMethod:GET ...]". Values may be empty; keys are
// the six known names, so a value holding spaces still splits right.
std::map<std::string, std::string> ParseStatMessage(std::string_view msg);

}  // namespace kelvora::itest
