#pragma once

// The record layer: the one place that turns stored records into SQL. A repository describes its
// record once with a Table and then inserts, updates, reads and loads relations through the
// functions below, handing them its DbExecutor (which joins the transaction the context carries).
//
// Example: the `labels` table. The stored record (internal/entities/master.hpp):
//
//   struct Label {
//       Uuid ID{};
//       std::string Name;
//       std::optional<std::string> Color;
//       Time CreatedAt = kZeroTime;
//       Time UpdatedAt = kZeroTime;
//   };
//
// its table (tables::Labels() in tables.cpp, where every table is described):
//
//   static const record::Table<Label> table("labels", {"id"}, {
//       Col<&Label::ID>("id", record::kDbId),
//       Col<&Label::Name>("name"),
//       Col<&Label::Color>("color"),
//       Col<&Label::CreatedAt>("created_at", record::kCreatedAt),
//       Col<&Label::UpdatedAt>("updated_at", record::kUpdatedAt),
//   });
//
// and the repository's statements (label_repository.cpp):
//
//   record::Insert(db_, ctx, tables::Labels(), record);                       // id and times read back
//   record::UpdateColumns(db_, ctx, tables::Labels(), id, values);           // named columns, updated_at
//   record::First(db_, ctx, tables::Labels(), "id = $1", {Param(id)});       // or "record not found"
//   record::Find(db_, ctx, tables::Labels(), query);                         // query.order_by = "name ASC"
//
// Conditions, orderings and column names are SQL text written in code; values always travel as
// parameters ($1, $2, ... in the order given; a list binds as one array: "id = ANY($1)").
// Member types: std::string, std::int64_t, int, bool, Uuid, Time, JSONB and std::optional of them.

#include <bit>
#include <boost/container_hash/hash.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/db/db.hpp"

namespace kelvora::record {

// Column flags.
enum : unsigned {
    kNone = 0,
    kServiceId = 1u << 0,   // the program makes a random id when the record's is nil (BeforeCreate)
    kDbId = 1u << 1,        // a nil id is left out of the insert; the database's default is read back
    kCreatedAt = 1u << 2,   // set to the service clock at insert
    kUpdatedAt = 1u << 3,   // set to the service clock at insert and at every update
    kUploadedAt = 1u << 4,  // set at insert
    kOccurredAt = 1u << 5,  // set at insert
    kDbDefault = 1u << 6,   // std::optional member: nullopt is left out of the insert so the column default
                            // applies (and left unchanged by Save); a value, false or "" too, is written
};
inline constexpr unsigned kInsertTime = kCreatedAt | kUpdatedAt | kUploadedAt | kOccurredAt;

// The names and flags of a table, and the statement texts built from them (cached: they are made
// from these constants only, never from input).
class TableInfo {
public:
    TableInfo(std::string_view name, const std::vector<std::string_view>& key,
              const std::vector<std::pair<std::string_view, unsigned>>& columns);
    TableInfo(const TableInfo&) = delete;
    TableInfo& operator=(const TableInfo&) = delete;

    std::string_view name() const { return name_; }
    std::size_t size() const { return columns_.size(); }
    std::string_view column(std::size_t i) const { return columns_[i].first; }
    unsigned flags(std::size_t i) const { return columns_[i].second; }
    // Index of the named column, -1 when the table has none.
    int Index(std::string_view column) const;
    const std::vector<std::size_t>& key() const { return key_; }
    bool IsKey(std::size_t i) const;
    // Index of the updated_at column, -1 when the table has none.
    int updated_at() const { return updated_at_; }

    // "id", "name", ... in declared order (every column of the record).
    const std::string& SelectList() const { return select_list_; }
    // The list qualified by a table alias: a."id", a."name", ...
    std::string SelectList(std::string_view alias) const;

    // INSERT of the columns in mask, RETURNING every column.
    const std::string& InsertSql(std::uint64_t mask) const;
    // UPDATE of the columns in mask WHERE the key; the key's parameters follow the values.
    const std::string& UpdateSql(std::uint64_t mask) const;
    std::string FirstSql(std::string_view where) const;
    // Parameters of LIMIT and OFFSET (when wanted) are numbered from first_param.
    std::string FindSql(std::string_view where, std::string_view order_by, bool limit, bool offset,
                        std::size_t first_param) const;
    std::string CountSql(std::string_view where) const;
    std::string DeleteSql(std::string_view where) const;
    std::string AnySql(std::size_t column) const;

private:
    std::string name_;
    std::vector<std::pair<std::string, unsigned>> columns_;
    std::vector<std::size_t> key_;
    int updated_at_ = -1;
    std::string select_list_;
    std::string select_from_;
    mutable std::mutex mu_;
    mutable std::unordered_map<std::uint64_t, std::string> insert_sql_;
    mutable std::unordered_map<std::uint64_t, std::string> update_sql_;
};

// How one column maps onto a member of T.
template <class T>
struct Column {
    std::string_view name;
    unsigned flags = kNone;
    ParamValue (*write)(const T&) = nullptr;
    Status (*read)(T&, RawValue) = nullptr;
    bool (*absent)(const T&) = nullptr;  // optional member without value, or nil id
    void (*stamp)(T&, Time) = nullptr;   // time members
    void (*assign_id)(T&) = nullptr;     // Uuid members: a new id when nil
    bool optional = false;
};

namespace detail {
template <class>
struct MemberTraits;
template <class C, class M>
struct MemberTraits<M C::*> {
    using Class = C;
    using Type = M;
};
template <class>
inline constexpr bool kIsOptional = false;
template <class U>
inline constexpr bool kIsOptional<std::optional<U>> = true;
}  // namespace detail

template <auto Member>
Column<typename detail::MemberTraits<decltype(Member)>::Class> Col(std::string_view name, unsigned flags = kNone) {
    using C = typename detail::MemberTraits<decltype(Member)>::Class;
    using M = typename detail::MemberTraits<decltype(Member)>::Type;
    Column<C> c;
    c.name = name;
    c.flags = flags;
    c.write = [](const C& r) -> ParamValue { return Param(r.*Member); };
    c.read = [](C& r, RawValue raw) -> Status { return ReadValue(raw, r.*Member); };
    if constexpr (detail::kIsOptional<M>) {
        c.optional = true;
        c.absent = [](const C& r) { return !(r.*Member).has_value(); };
    } else if constexpr (std::is_same_v<M, Uuid>) {
        c.absent = [](const C& r) { return IsNil(r.*Member); };
        c.assign_id = [](C& r) {
            if (IsNil(r.*Member)) r.*Member = NewUuid();
        };
    }
    if constexpr (std::is_same_v<M, Time> || std::is_same_v<M, std::optional<Time>>) {
        c.stamp = [](C& r, Time t) { r.*Member = t; };
    }
    return c;
}

namespace detail {
template <class T>
std::vector<std::pair<std::string_view, unsigned>> Names(const std::vector<Column<T>>& columns) {
    std::vector<std::pair<std::string_view, unsigned>> out;
    out.reserve(columns.size());
    for (const auto& c : columns) out.emplace_back(c.name, c.flags);
    return out;
}
}  // namespace detail

// The description of one stored record: table, key columns and every column in declared order.
// Build it once (a function-local static) and share it; it is safe for concurrent use.
template <class T>
class Table : public TableInfo {
public:
    Table(std::string_view name, const std::vector<std::string_view>& key, std::vector<Column<T>> columns)
        : TableInfo(name, key, detail::Names(columns)), columns_(std::move(columns)) {
        for (const auto& c : columns_) {
            const std::string what = std::string(name) + "." + std::string(c.name);
            if ((c.flags & (kServiceId | kDbId)) && c.assign_id == nullptr) {
                throw std::logic_error(what + ": an id column needs a Uuid member");
            }
            if ((c.flags & kInsertTime) && c.stamp == nullptr) {
                throw std::logic_error(what + ": a time column needs a Time member");
            }
            if ((c.flags & kDbDefault) && !c.optional) {
                throw std::logic_error(what + ": a column with a default needs an optional member");
            }
        }
    }
    const Column<T>& col(std::size_t i) const { return columns_[i]; }

private:
    std::vector<Column<T>> columns_;
};

// ---- Reading rows into records ----

// Reads row r of a result whose columns are the table's, in declared order (SelectList, RETURNING).
template <class T>
Status ReadRow(const Table<T>& table, const Rows& rows, int r, T& out) {
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (auto s = table.col(i).read(out, rows.Raw(r, static_cast<int>(i))); !s) {
            return Fail(s.error().Wrap(std::string(table.name()) + "." + std::string(table.column(i))));
        }
    }
    return {};
}

template <class T>
Result<std::vector<T>> ReadAll(const Table<T>& table, const Rows& rows) {
    if (rows.columns() != static_cast<int>(table.size())) {
        return Fail(Error::Internal("result columns do not match table " + std::string(table.name())));
    }
    std::vector<T> out(static_cast<std::size_t>(rows.size()));
    for (int r = 0; r < rows.size(); ++r) {
        if (auto s = ReadRow(table, rows, r, out[static_cast<std::size_t>(r)]); !s) return Fail(s.error());
    }
    return out;
}

// Reads a result of hand-written SQL: columns are matched by name (the first of that name); those it
// lacks keep their values.
template <class T>
Result<std::vector<T>> ReadAllByName(const Table<T>& table, const Rows& rows) {
    std::vector<std::pair<std::size_t, int>> map;
    for (std::size_t i = 0; i < table.size(); ++i) {
        int c = rows.Column(table.column(i));
        if (c >= 0) map.emplace_back(i, c);
    }
    std::vector<T> out(static_cast<std::size_t>(rows.size()));
    for (int r = 0; r < rows.size(); ++r) {
        for (auto [i, c] : map) {
            if (auto s = table.col(i).read(out[static_cast<std::size_t>(r)], rows.Raw(r, c)); !s) {
                return Fail(s.error().Wrap(std::string(table.name()) + "." + std::string(table.column(i))));
            }
        }
    }
    return out;
}

// ---- Writes ----

// The statement of Insert, with the record's service ids and insert times set in it: run it alone or as
// part of a larger statement whose result is its RETURNING row, then read that row with ReadInserted.
template <class T>
Statement InsertStatement(const Table<T>& table, T& record) {
    const Time now = Now();
    std::uint64_t mask = 0;
    Params params;
    params.reserve(table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Column<T>& c = table.col(i);
        if (c.flags & kServiceId) c.assign_id(record);
        if (c.flags & kInsertTime) c.stamp(record, now);
        if ((c.flags & (kDbId | kDbDefault)) && c.absent(record)) continue;
        mask |= std::uint64_t{1} << i;
        params.push_back(c.write(record));
    }
    return {table.InsertSql(mask), std::move(params)};
}

template <class T>
Status ReadInserted(const Table<T>& table, const Result<Rows>& rows, T& record) {
    if (!rows) return Fail(rows.error());
    if (rows->size() != 1)
        return Fail(Error::Internal("insert into " + std::string(table.name()) + " returned no row"));
    return ReadRow(table, *rows, 0, record);
}

// Insert (BeforeCreate ids, insert times, defaults); the record then holds the stored row.
template <class T>
Status Insert(const DbExecutor& db, const Context& ctx, const Table<T>& table, T& record) {
    Statement st = InsertStatement(table, record);
    return ReadInserted(table, db.Exec(ctx, st.sql, st.params), record);
}

namespace detail {
// Mask of the named columns; key columns and updated_at are refused (the layer sets updated_at).
Result<std::uint64_t> ColumnMask(const TableInfo& table, const std::vector<std::string_view>& columns);
// `guard` is ANDed to the key's condition as written (no parameters of its own); empty adds nothing.
Status ExecUpdate(const DbExecutor& db, const Context& ctx, const TableInfo& table, std::uint64_t mask,
                  const Params& params, std::string_view guard = {});
}  // namespace detail

// Update from a record: writes the named columns with the record's values (false, 0, "" and the zero
// time included), sets updated_at (also in the record); other columns keep their stored values. A
// guard (SQL text without parameters, such as "deleted_at IS NULL") narrows the key's row further: a
// row it excludes is left alone, which is no error.
template <class T>
Status Update(const DbExecutor& db, const Context& ctx, const Table<T>& table, T& record,
              const std::vector<std::string_view>& columns, std::string_view guard = {}) {
    auto mask = detail::ColumnMask(table, columns);
    if (!mask) return Fail(mask.error());
    if (table.updated_at() >= 0) {
        table.col(static_cast<std::size_t>(table.updated_at())).stamp(record, Now());
        *mask |= std::uint64_t{1} << table.updated_at();
    }
    if (*mask == 0) return {};
    Params params;
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (*mask & (std::uint64_t{1} << i)) params.push_back(table.col(i).write(record));
    }
    for (std::size_t k : table.key()) params.push_back(table.col(k).write(record));
    return detail::ExecUpdate(db, ctx, table, *mask, params, guard);
}

// The columns an Update writes, named as a request's optional members are taken into the record: a
// member the request leaves out keeps the record's value and its column is not written.
class ChangedColumns {
public:
    template <class Member, class V>
    ChangedColumns& Take(std::string_view column, Member& member, const std::optional<V>& value) {
        if (!value) return *this;
        member = *value;
        columns_.push_back(column);
        return *this;
    }
    const std::vector<std::string_view>& columns() const { return columns_; }

private:
    std::vector<std::string_view> columns_;
};

// Full save: every column from the record, empty values included, with updated_at set now. A column
// with a default whose member holds no value keeps its stored value.
template <class T>
Status Save(const DbExecutor& db, const Context& ctx, const Table<T>& table, T& record) {
    if (table.updated_at() >= 0) table.col(static_cast<std::size_t>(table.updated_at())).stamp(record, Now());
    std::uint64_t mask = 0;
    Params params;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Column<T>& c = table.col(i);
        if (table.IsKey(i) || ((c.flags & kDbDefault) && c.absent(record))) continue;
        mask |= std::uint64_t{1} << i;
        params.push_back(c.write(record));
    }
    if (mask == 0) return {};
    for (std::size_t k : table.key()) params.push_back(table.col(k).write(record));
    return detail::ExecUpdate(db, ctx, table, mask, params);
}

using Assignments = std::vector<std::pair<std::string_view, ParamValue>>;

// Joins conditions with AND, each in parentheses so that one holding OR keeps its meaning.
std::string And(const std::vector<std::string_view>& conditions);

// Update of named columns of the row with that key (one value per key column): writes exactly those,
// plus updated_at where the table has it; returns the updated_at written (the zero time when none).
Result<Time> UpdateColumns(const DbExecutor& db, const Context& ctx, const TableInfo& table, const Params& key,
                           const Assignments& values);
Result<Time> UpdateColumns(const DbExecutor& db, const Context& ctx, const TableInfo& table, const Uuid& id,
                           const Assignments& values);

// DELETE of the rows matching the condition (which must not be empty). Matching nothing is success.
Status Delete(const DbExecutor& db, const Context& ctx, const TableInfo& table, std::string_view where,
              const Params& params = {});

// ---- Reads ----

// The row matching the condition with the lowest key, or Error::NotFound ("record not found").
// An empty condition matches every row.
template <class T>
Result<T> First(const DbExecutor& db, const Context& ctx, const Table<T>& table, std::string_view where,
                const Params& params = {}) {
    auto rows = db.Read(ctx, table.FirstSql(where), params);
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return Fail(Error::NotFound());
    T out{};
    if (auto s = ReadRow(table, *rows, 0, out); !s) return Fail(s.error());
    return out;
}

// The same row locked until the transaction ends (SELECT ... FOR UPDATE): changes of one record take
// turns. "record not found" when none matches.
template <class T>
Result<T> FirstForUpdate(const DbExecutor& db, const Context& ctx, const Table<T>& table, std::string_view where,
                         const Params& params = {}) {
    auto rows = db.Exec(ctx, table.FirstSql(where) + " FOR UPDATE", params);
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return Fail(Error::NotFound());
    T out{};
    if (auto s = ReadRow(table, *rows, 0, out); !s) return Fail(s.error());
    return out;
}

struct Query {
    std::string_view where = {};  // condition with $1.. placeholders; empty for all rows
    Params params = {};
    std::string_view order_by = {};  // e.g. "created_at DESC"; empty for the database's order
    std::int64_t limit = 0;          // <= 0: no limit
    std::int64_t offset = 0;         // <= 0: no offset
};

// The statement of Find, to run together with others (Db::ExecAll); its rows are read with ReadAll.
Statement FindStatement(const TableInfo& table, const Query& query);

// The rows matching the query; none is an empty list.
template <class T>
Result<std::vector<T>> Find(const DbExecutor& db, const Context& ctx, const Table<T>& table, const Query& query = {}) {
    Statement st = FindStatement(table, query);
    auto rows = db.Read(ctx, st.sql, st.params);
    if (!rows) return Fail(rows.error());
    return ReadAll(table, *rows);
}

// The statement of Count, and the reading of its result.
Statement CountStatement(const TableInfo& table, std::string_view where = {}, const Params& params = {});
Result<std::int64_t> ReadCount(const Result<Rows>& rows);

// count(*) over the table and condition.
Result<std::int64_t> Count(const DbExecutor& db, const Context& ctx, const TableInfo& table,
                           std::string_view where = {}, const Params& params = {});

template <class T>
struct CountedPage {
    std::vector<T> rows;
    std::int64_t total = 0;
};

// count(*) under the query's condition and the page the query names, in one round trip; a failed count
// fails first.
template <class T>
Result<CountedPage<T>> FindCounted(const DbExecutor& db, const Context& ctx, const Table<T>& table,
                                   const Query& query) {
    const Statement statements[] = {CountStatement(table, query.where, query.params), FindStatement(table, query)};
    auto results = db.ExecAll(ctx, statements);
    auto total = ReadCount(results[0]);
    if (!total) return Fail(total.error());
    if (!results[1]) return Fail(results[1].error());
    auto rows = ReadAll(table, *results[1]);
    if (!rows) return Fail(rows.error());
    return CountedPage<T>{std::move(*rows), *total};
}

// Hand-written SELECT whose columns are matched to the record by name; like every read here it must have
// no effects and lock nothing (it may run ahead of the guard's verdict, see DbExecutor::Read).
template <class T>
Result<std::vector<T>> Select(const DbExecutor& db, const Context& ctx, const Table<T>& table, std::string_view sql,
                              const Params& params = {}) {
    auto rows = db.Read(ctx, sql, params);
    if (!rows) return Fail(rows.error());
    return ReadAllByName(table, *rows);
}

// ---- Relations ----

// The rows whose `column` holds one of the keys, in one statement, unordered; no keys, no statement.
template <class T>
Result<std::vector<T>> FindByKeys(const DbExecutor& db, const Context& ctx, const Table<T>& table,
                                  std::string_view column, const std::vector<Uuid>& keys) {
    int c = table.Index(column);
    if (c < 0)
        return Fail(Error::Internal("table " + std::string(table.name()) + " has no column " + std::string(column)));
    if (keys.empty()) return std::vector<T>{};
    auto rows = db.Read(ctx, table.AnySql(static_cast<std::size_t>(c)), {ArrayParam(keys)});
    if (!rows) return Fail(rows.error());
    return ReadAll(table, *rows);
}

// The statement of FindByKeys for keys that are not empty (FindByKeys reads nothing for none).
Result<Statement> FindByKeysStatement(const TableInfo& table, std::string_view column, const std::vector<Uuid>& keys);

namespace detail {
inline std::optional<Uuid> KeyOf(const Uuid& id) { return IsNil(id) ? std::nullopt : std::optional<Uuid>(id); }
inline std::optional<Uuid> KeyOf(const std::optional<Uuid>& id) { return id && !IsNil(*id) ? id : std::nullopt; }
using UuidHash = boost::hash<Uuid>;
}  // namespace detail

// Loads a relation of all owners with ONE further statement: the rows of `table` whose `column`
// holds one of the owners' keys. Then attach(owner, std::vector<R>) runs for every owner with the rows
// whose row_key equals its owner_key, in the database's order (an empty list when none or when the
// owner has no key). Keys are Uuid or std::optional<Uuid>; nil counts as none. Covers both directions:
//   has many:   column "letter_id", owner_key = owner.id,          row_key = row.letter_id
//   belongs to: column "id",        owner_key = owner.priority_id, row_key = row.id
template <class R, class Owners, class OwnerKey, class RowKey, class Attach>
Status LoadRelation(const DbExecutor& db, const Context& ctx, const Table<R>& table, std::string_view column,
                    Owners& owners, OwnerKey owner_key, RowKey row_key, Attach attach) {
    std::vector<Uuid> keys;
    std::unordered_map<Uuid, int, detail::UuidHash> owners_per_key;
    for (auto& owner : owners) {
        if (auto k = detail::KeyOf(owner_key(owner))) {
            if (owners_per_key[*k]++ == 0) keys.push_back(*k);
        }
    }
    auto rows = FindByKeys(db, ctx, table, column, keys);
    if (!rows) return Fail(rows.error());
    std::unordered_map<Uuid, std::vector<R>, detail::UuidHash> groups;
    for (auto& row : *rows) {
        if (auto k = detail::KeyOf(row_key(row))) groups[*k].push_back(std::move(row));
    }
    for (auto& owner : owners) {
        auto k = detail::KeyOf(owner_key(owner));
        auto it = k ? groups.find(*k) : groups.end();
        if (it == groups.end()) {
            attach(owner, std::vector<R>{});
        } else if (--owners_per_key[*k] == 0) {
            attach(owner, std::move(it->second));  // the last owner of this key takes the rows
        } else {
            attach(owner, std::vector<R>(it->second));
        }
    }
    return {};
}

}  // namespace kelvora::record
