/*
 * Builds the SQL text for stored records and runs the parts that need no record type. A TableInfo
 * checks its names when constructed and then produces statements, with a 64-bit mask choosing the
 * columns of an insert or update: bit i stands for column i in declared order. Callers must supply
 * parameters in that same order, followed by the key values for an update. Insert and update texts
 * are cached by mask under a mutex, while the other texts are built on each call.
 */
#include "internal/repository/record.hpp"

namespace kelvora::record {

namespace {

// Identifiers come from code only; quoting keeps words such as "key" or "type" plain column names.
void AppendIdent(std::string& out, std::string_view name) {
    out += '"';
    out += name;
    out += '"';
}

// Accepts lower-case letters, digits and underscores only, so a name that passes cannot hold a
// double quote and AppendIdent needs no escaping.
bool PlainIdent(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

// An empty condition adds nothing, so the statement covers the whole table; Delete refuses that
// case before it gets here.
void AppendWhere(std::string& out, std::string_view where) {
    if (where.empty()) return;
    out += " WHERE ";
    out += where;
}

}  // namespace

TableInfo::TableInfo(std::string_view name, const std::vector<std::string_view>& key,
                     const std::vector<std::pair<std::string_view, unsigned>>& columns)
    : name_(name) {
    if (!PlainIdent(name)) throw std::logic_error("bad table name: " + std::string(name));
    // A column mask is a 64-bit integer with one bit per column, so a 65th column could not be
    // selected.
    if (columns.empty() || columns.size() > 64) throw std::logic_error(name_ + ": a table has 1 to 64 columns");
    for (const auto& [column, flags] : columns) {
        if (!PlainIdent(column)) throw std::logic_error(name_ + ": bad column name: " + std::string(column));
        // Index searches the columns added so far, so the second use of a name is caught before it
        // is stored.
        if (Index(column) >= 0) throw std::logic_error(name_ + ": column twice: " + std::string(column));
        // The size before the column is appended is the index it is about to get.
        if (flags & kUpdatedAt) updated_at_ = static_cast<int>(columns_.size());
        columns_.emplace_back(std::string(column), flags);
    }
    if (key.empty()) throw std::logic_error(name_ + ": a table needs a key");
    for (std::string_view k : key) {
        int i = Index(k);
        if (i < 0) throw std::logic_error(name_ + ": key is not a column: " + std::string(k));
        // Key positions keep the order of the key list, which may differ from the column order.
        // The WHERE of updates and the ORDER BY of FirstSql follow it.
        key_.push_back(static_cast<std::size_t>(i));
    }
    // The order here is a contract: ReadRow takes values by position, so result column i must be
    // table column i.
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (i > 0) select_list_ += ", ";
        AppendIdent(select_list_, columns_[i].first);
    }
    select_from_ = "SELECT " + select_list_ + " FROM ";
    AppendIdent(select_from_, name_);
}

int TableInfo::Index(std::string_view column) const {
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (columns_[i].first == column) return static_cast<int>(i);
    }
    return -1;
}

bool TableInfo::IsKey(std::size_t i) const {
    for (std::size_t k : key_) {
        if (k == i) return true;
    }
    return false;
}

std::string TableInfo::SelectList(std::string_view alias) const {
    std::string out;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (i > 0) out += ", ";
        out += alias;
        out += '.';
        AppendIdent(out, columns_[i].first);
    }
    return out;
}

// The reference stays valid after the lock is released, because entries are never erased and an
// unordered_map does not move its elements when it grows.
const std::string& TableInfo::InsertSql(std::uint64_t mask) const {
    std::lock_guard lock(mu_);
    auto [it, made] = insert_sql_.try_emplace(mask);
    if (!made) return it->second;
    std::string sql = "INSERT INTO ";
    AppendIdent(sql, name_);
    std::string values;
    std::size_t n = 0;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        // Placeholders count the chosen columns, not their positions. With columns id, name, color
        // and mask 5 (bits 0 and 2), the text lists "id" and "color" with the values $1 and $2.
        if (!(mask & (std::uint64_t{1} << i))) continue;
        sql += n == 0 ? " (" : ", ";
        AppendIdent(sql, columns_[i].first);
        values += n == 0 ? "$" : ", $";
        values += std::to_string(++n);
    }
    if (n == 0) {
        // With no column chosen the parenthesis was never opened, so the row is made from the
        // column defaults alone.
        sql += " DEFAULT VALUES";
    } else {
        sql += ") VALUES (" + values + ")";
    }
    sql += " RETURNING " + select_list_;
    it->second = std::move(sql);
    return it->second;
}

// For columns id and name with key id, mask 2 gives SET "name" = $1 WHERE "id" = $2. The mask must
// not be 0, which would leave out SET; the callers return before that.
const std::string& TableInfo::UpdateSql(std::uint64_t mask) const {
    std::lock_guard lock(mu_);
    auto [it, made] = update_sql_.try_emplace(mask);
    if (!made) return it->second;
    std::string sql = "UPDATE ";
    AppendIdent(sql, name_);
    std::size_t n = 0;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (!(mask & (std::uint64_t{1} << i))) continue;
        sql += n == 0 ? " SET " : ", ";
        AppendIdent(sql, columns_[i].first);
        sql += " = $" + std::to_string(++n);
    }
    // Numbering runs on from the SET values, so key values must come last in the parameters, in
    // the order of key().
    for (std::size_t k = 0; k < key_.size(); ++k) {
        sql += k == 0 ? " WHERE " : " AND ";
        AppendIdent(sql, columns_[key_[k]].first);
        sql += " = $" + std::to_string(++n);
    }
    it->second = std::move(sql);
    return it->second;
}

std::string TableInfo::FirstSql(std::string_view where) const {
    std::string sql = select_from_;
    AppendWhere(sql, where);
    // Sorting by the key makes the chosen row predictable when several match.
    for (std::size_t k = 0; k < key_.size(); ++k) {
        sql += k == 0 ? " ORDER BY " : ", ";
        AppendIdent(sql, columns_[key_[k]].first);
    }
    sql += " LIMIT 1";
    return sql;
}

std::string TableInfo::FindSql(std::string_view where, std::string_view order_by, bool limit, bool offset,
                               std::size_t first_param) const {
    std::string sql = select_from_;
    AppendWhere(sql, where);
    if (!order_by.empty()) {
        sql += " ORDER BY ";
        sql += order_by;
    }
    // The number advances only when LIMIT is present. With first_param 3, both together give LIMIT
    // $3 OFFSET $4, while an offset alone takes $3.
    if (limit) sql += " LIMIT $" + std::to_string(first_param++);
    if (offset) sql += " OFFSET $" + std::to_string(first_param);
    return sql;
}

std::string TableInfo::CountSql(std::string_view where) const {
    std::string sql = "SELECT count(*) FROM ";
    AppendIdent(sql, name_);
    AppendWhere(sql, where);
    return sql;
}

std::string TableInfo::DeleteSql(std::string_view where) const {
    std::string sql = "DELETE FROM ";
    AppendIdent(sql, name_);
    AppendWhere(sql, where);
    return sql;
}

// The keys travel as one array, so the text is the same for any number of them. The index is not
// checked here; callers get it from Index and reject -1 first.
std::string TableInfo::AnySql(std::size_t column) const {
    std::string sql = select_from_ + " WHERE ";
    AppendIdent(sql, columns_[column].first);
    sql += " = ANY($1)";
    return sql;
}

namespace detail {

Result<std::uint64_t> ColumnMask(const TableInfo& table, const std::vector<std::string_view>& columns) {
    std::uint64_t mask = 0;
    for (std::string_view name : columns) {
        int i = table.Index(name);
        // An unknown name is an error, not skipped, so a misspelt column cannot pass as a
        // successful update.
        if (i < 0) {
            return Fail(Error::Internal("table " + std::string(table.name()) + " has no column " + std::string(name)));
        }
        if (table.IsKey(static_cast<std::size_t>(i)) || i == table.updated_at()) {
            return Fail(Error::Internal("column " + std::string(name) + " of " + std::string(table.name()) +
                                        " is not updated by name"));
        }
        // Naming a column twice sets the same bit again and leaves no trace in the mask;
        // UpdateColumns detects that by counting bits.
        mask |= std::uint64_t{1} << i;
    }
    return mask;
}

Status ExecUpdate(const DbExecutor& db, const Context& ctx, const TableInfo& table, std::uint64_t mask,
                  const Params& params, std::string_view guard) {
    const std::string& keyed = table.UpdateSql(mask);
    // The guard is added to a copy of the text, so the cached statement stays the same for callers
    // without one.
    auto rows =
        guard.empty() ? db.Exec(ctx, keyed, params) : db.Exec(ctx, keyed + " AND " + std::string(guard), params);
    if (!rows) return Fail(rows.error());
    return {};
}

}  // namespace detail

// Empty conditions are skipped: "a = 1 OR b = 2", "" and "c = 3" give "(a = 1 OR b = 2) AND (c =
// 3)". If all are empty the result is empty, which means no condition at all.
std::string And(const std::vector<std::string_view>& conditions) {
    std::string out;
    for (std::string_view c : conditions) {
        if (c.empty()) continue;
        if (!out.empty()) out += " AND ";
        out += '(';
        out += c;
        out += ')';
    }
    return out;
}

Result<Time> UpdateColumns(const DbExecutor& db, const Context& ctx, const TableInfo& table, const Params& key,
                           const Assignments& values) {
    // A key of several columns needs a value for each one, or the placeholders of the WHERE would
    // not match the parameters.
    if (key.size() != table.key().size()) {
        return Fail(Error::Internal("wrong number of key values for table " + std::string(table.name())));
    }
    std::vector<std::string_view> names;
    names.reserve(values.size());
    for (const auto& v : values) names.push_back(v.first);
    auto mask = detail::ColumnMask(table, names);
    if (!mask) return Fail(mask.error());
    // Two values for "name" set one bit, and 1 differs from 2, so the update is refused. The check
    // must come before the updated_at bit is added, since that bit has no entry in values.
    if (static_cast<std::size_t>(std::popcount(*mask)) != values.size()) {
        return Fail(Error::Internal("a column is named twice in an update of " + std::string(table.name())));
    }
    Time now = kZeroTime;
    if (table.updated_at() >= 0) {
        now = Now();
        *mask |= std::uint64_t{1} << table.updated_at();
    }
    // Reached with 0 only when no column was named and the table has no updated_at; no statement
    // is run then. Where updated_at exists, even an empty list of values writes the new time.
    if (*mask == 0) return now;
    // Values in declared column order, as UpdateSql numbers them.
    Params params;
    params.reserve(table.size() + key.size());
    // The assignments may come in any order. For columns id, name, level, updated_at, giving level
    // before name still yields name, level, time.
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (!(*mask & (std::uint64_t{1} << i))) continue;
        if (static_cast<int>(i) == table.updated_at()) {
            params.push_back(Param(now));
            continue;
        }
        for (const auto& v : values) {
            if (v.first == table.column(i)) {
                params.push_back(v.second);
                break;
            }
        }
    }
    params.insert(params.end(), key.begin(), key.end());
    if (auto s = detail::ExecUpdate(db, ctx, table, *mask, params); !s) return Fail(s.error());
    return now;
}

Result<Time> UpdateColumns(const DbExecutor& db, const Context& ctx, const TableInfo& table, const Uuid& id,
                           const Assignments& values) {
    // Wraps the id as a one-value key, so a table whose key has more columns is refused by the
    // size check.
    return UpdateColumns(db, ctx, table, Params{Param(id)}, values);
}

Status Delete(const DbExecutor& db, const Context& ctx, const TableInfo& table, std::string_view where,
              const Params& params) {
    // A forgotten condition must not empty the table.
    if (where.empty())
        return Fail(Error::Internal("delete from " + std::string(table.name()) + " without a condition"));
    auto rows = db.Exec(ctx, table.DeleteSql(where), params);
    if (!rows) return Fail(rows.error());
    return {};
}

Statement FindStatement(const TableInfo& table, const Query& query) {
    Statement st{.sql = {}, .params = query.params};
    // Taken before LIMIT and OFFSET are appended: with two condition parameters it is 3, the
    // number of the next placeholder.
    const std::size_t first = st.params.size() + 1;
    // The limit must be pushed before the offset, as FindSql numbers them in that order.
    if (query.limit > 0) st.params.push_back(Param(query.limit));
    if (query.offset > 0) st.params.push_back(Param(query.offset));
    st.sql = table.FindSql(query.where, query.order_by, query.limit > 0, query.offset > 0, first);
    return st;
}

Statement CountStatement(const TableInfo& table, std::string_view where, const Params& params) {
    return Statement{.sql = table.CountSql(where), .params = params};
}

// Takes the whole Result so that the outcome of a statement can be passed in directly, its error
// included.
Result<std::int64_t> ReadCount(const Result<Rows>& rows) {
    if (!rows) return Fail(rows.error());
    // count(*) yields one row even for an empty table, so a result without rows is an error and
    // not a count of 0.
    if (rows->empty()) return Fail(Error::Internal("count returned no row"));
    return rows->Get<std::int64_t>(0, 0);
}

Result<std::int64_t> Count(const DbExecutor& db, const Context& ctx, const TableInfo& table, std::string_view where,
                           const Params& params) {
    return ReadCount(db.Read(ctx, table.CountSql(where), params));
}

Result<Statement> FindByKeysStatement(const TableInfo& table, std::string_view column, const std::vector<Uuid>& keys) {
    const int c = table.Index(column);
    if (c < 0) {
        return Fail(Error::Internal("table " + std::string(table.name()) + " has no column " + std::string(column)));
    }
    // All keys bind as the single array $1. An empty array is not treated specially and matches no
    // row.
    return Statement{.sql = table.AnySql(static_cast<std::size_t>(c)), .params = {ArrayParam(keys)}};
}

}  // namespace kelvora::record
