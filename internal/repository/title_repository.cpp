/*
 * Reads the whole titles table through the shared record helper and leaves the sorting by name to
 * the database.
 */
#include "internal/repository/title_repository.hpp"

#include <string_view>

#include "internal/repository/record.hpp"
#include "internal/repository/tables.hpp"

namespace kelvora {

namespace {
constexpr std::string_view kOrderByName = "name ASC";
}  // namespace

Result<std::vector<Title>> TitleRepositoryImpl::ListAll(const Context& ctx) const {
    return record::Find(db_, ctx, tables::Titles(), {.order_by = kOrderByName});
}

}  // namespace kelvora
