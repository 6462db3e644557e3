/*
 * Builds the caller record and the log fields from a Context through one shared text lookup.
 */
#include "internal/appcontext/context_info.hpp"

namespace kelvora {

namespace appcontext {

std::string Lookup(const Context& ctx, std::string_view name) {
    if (const auto* v = ctx.Find<key, std::string>(name)) return *v;
    return {};
}

}  // namespace appcontext

ContextInfo FromGinContext(const Context& ctx) {
    // A user or department id that does not parse becomes kNilUuid, not an error.
    return BuildContextInfo([&ctx](std::string_view name) { return appcontext::Lookup(ctx, name); });
}

LogFieldList LogFields(const Context& ctx) {
    // An absent value still keeps its field, with empty text.
    return BuildLogFields([&ctx](std::string_view name) { return appcontext::Lookup(ctx, name); });
}

}  // namespace kelvora
