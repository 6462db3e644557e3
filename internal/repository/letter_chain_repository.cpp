/*
 * Stores the hash chain of letters and its seals in PostgreSQL, and reads back what is needed to
 * extend or recompute them. A writer calls Open, which locks the letter's chain and returns its
 * last row with the letter's present state, then inserts the next row in the same transaction,
 * alone or joined to a log row. Sealing stamps unsealed rows with an id from NextSealID and
 * records the last row of each letter. ReadHistories gathers letters, files, logs, chain rows and
 * sealed rows by letter. The SQL for both registers comes from one set of templates, and digests
 * travel as hex.
 */
#include "internal/repository/letter_chain_repository.hpp"

#include <map>

#include "internal/repository/record.hpp"
#include "internal/repository/tables.hpp"
#include "internal/util/hex.hpp"

namespace kelvora {

namespace {

// Times in the chains' text form, whatever the session's zone.
#define KELVORA_CHAIN_TIME(col) "to_char(" col " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"')"

// Writers of one letter's chain queue on this lock; the key space is apart from the sealing lock's.
constexpr std::string_view kLockChain = "SELECT pg_advisory_xact_lock(1702, hashtext($1::text || ':' || $2::text))";
// The try form answers false at once instead of waiting when another transaction holds the lock.
// Like kLockChain, it is let go when the transaction ends.
constexpr std::string_view kTryLockSealing = "SELECT pg_try_advisory_xact_lock(1703, 1)";

// The tables of one register and its letters' register fields in state encoding order (text, or null).
struct Register {
    std::string_view letters;
    std::string_view attachments;
    std::string_view logs;
    std::string_view fields;  // over the letters' alias l
    // Must equal the number of expressions in `fields`: ReadState reads this many columns, and
    // Open looks for the attachments right after them.
    int count;                // of fields
};

// The fields reach LetterState by position, without their names, so moving, adding or dropping one
// shifts the values after it and needs a matching count.
const Register kIncomingRegister{
    "letters_incoming", "letter_incoming_attachments", "letter_incoming_activity_logs",
    "l.letter_number, l.subject, l.description, l.reference_number, " KELVORA_CHAIN_TIME(
        "l.received_date") ", " KELVORA_CHAIN_TIME("l.due_date") ", l.status, l.sender_institution_id::text, "
                                                                 "l.priority_id::text, l.created_by::text, " KELVORA_CHAIN_TIME(
                                                                     "l.deleted_at"),
    11};
const Register kOutgoingRegister{
    "letters_outgoing", "letter_outgoing_attachments", "letter_outgoing_activity_logs",
    "l.letter_number, l.subject, l.description, l.recipient_institution_id::text, l.recipient_name, "
    "l.recipient_address, l.priority_id::text, l.department_id::text, l.status, l.created_by::text, "
    "l.approved_by::text, " KELVORA_CHAIN_TIME("l.approved_at") ", " KELVORA_CHAIN_TIME(
        "l.sent_at") ", l.sent_via, l.cancel_reason, " KELVORA_CHAIN_TIME("l.deleted_at"),
    16};

// Any kind other than outgoing is taken as incoming. SqlOf and LogTableOf choose the same way, so
// the three agree on one register.
const Register& RegisterOf(std::string_view kind) {
    return kind == letter_kind::kOutgoing ? kOutgoingRegister : kIncomingRegister;
}

// The statements over one register, made once from the constants above.
struct RegisterSql {
    // Gives seq and hash of the last chain row, whether the letter exists, the register's fields,
    // then the attachments as JSON.
    std::string open;         // $1 letter, $2 kind
    std::string letters;      // '?' takes the letter condition
    std::string attachments;  // '?' likewise
    std::string logs;         // '?' likewise
};

// Both registers get the same column layout around their own fields, which lets the readers below
// work from positions and reg.count alone.
RegisterSql MakeSql(const Register& r) {
    RegisterSql sql;
    // The FROM starts at a one-row subquery holding the id and joins outward from it, so one row
    // comes back even when the letter is gone or has no chain yet; the parts not found are null.
    sql.open = "SELECT h.seq, encode(h.row_hash, 'hex'), l.id IS NOT NULL, " + std::string(r.fields) +
               ", (SELECT json_agg(json_build_array(a.file_url, a.file_name, a.file_type)) FROM " +
               std::string(r.attachments) + " a WHERE a.letter_id = k.id) FROM (SELECT $1::uuid AS id) k LEFT JOIN " +
               std::string(r.letters) +
               " l ON l.id = k.id LEFT JOIN LATERAL (SELECT seq, row_hash FROM letter_chain c WHERE "
               "c.letter_kind = $2 AND c.letter_id = k.id ORDER BY seq DESC LIMIT 1) h ON true";
    // The existence test is true for each row found here. It stands in the list so that ReadState
    // meets the same layout as in `open`: existence first, then the fields.
    sql.letters = "SELECT l.id, l.id IS NOT NULL, " + std::string(r.fields) + " FROM " + std::string(r.letters) +
                  " l WHERE l.id ? ORDER BY l.id";
    // No order is asked for within one letter, here or in the json_agg of `open`, so a user of the
    // attachments cannot count on one.
    sql.attachments = "SELECT letter_id, file_url, file_name, file_type FROM " + std::string(r.attachments) +
                      " WHERE letter_id ? ORDER BY letter_id";
    // The time goes out in the chains' text form while the sorting uses the column itself; the id
    // settles equal times.
    sql.logs =
        "SELECT id, letter_id, action_type, actor_user_id, actor_department_id, target_type, target_id, from_status, "
        "to_status, context, " KELVORA_CHAIN_TIME("occurred_at") " FROM " +
        std::string(r.logs) + " WHERE letter_id ? ORDER BY letter_id, occurred_at, id";
    return sql;
}

// The statics are built at the first call, which C++ makes safe across threads, and live until
// exit, so the returned reference stays valid.
const RegisterSql& SqlOf(std::string_view kind) {
    static const RegisterSql incoming = MakeSql(kIncomingRegister);
    static const RegisterSql outgoing = MakeSql(kOutgoingRegister);
    return kind == letter_kind::kOutgoing ? outgoing : incoming;
}

const record::Table<LetterIncomingActivityLog>& LogTableOf(std::string_view kind) {
    return kind == letter_kind::kOutgoing ? tables::OutgoingActivityLogs() : tables::ActivityLogs();
}

// The order must match ChainParams. seal_id is left out, so a row inserted through this list
// carries no seal given by the caller, while kInsertMany does write one.
constexpr std::string_view kChainColumns =
    "letter_kind, letter_id, seq, log_id, log_hash, state_hash, prev_hash, row_hash, recorded_at";
// One chain row; its parameters start at $1 (InsertChainSql renumbers them).
constexpr int kChainParams = 9;
// One array per column keeps the statement at ten parameters however many rows there are. unnest
// pairs the arrays by position and would pad a shorter one with nulls, so they must be equally
// long. decode of a null hash stays null.
constexpr std::string_view kInsertMany =
    "INSERT INTO letter_chain (letter_kind, letter_id, seq, log_id, log_hash, state_hash, prev_hash, row_hash, "
    "recorded_at, seal_id) SELECT k, id, seq, log, decode(lh, 'hex'), decode(sh, 'hex'), decode(ph, 'hex'), "
    "decode(rh, 'hex'), at, seal FROM unnest($1::text[], $2::uuid[], $3::bigint[], $4::uuid[], $5::text[], "
    "$6::text[], $7::text[], $8::text[], $9::timestamptz[], $10::bigint[]) AS t(k, id, seq, log, lh, sh, ph, rh, at, "
    "seal)";

// The history reads of the chain tables; each gets its letter condition (by range or by list) at '?'.
constexpr std::string_view kHistoryChain =
    "SELECT letter_id, seq, log_id, encode(log_hash, 'hex'), encode(state_hash, 'hex'), encode(prev_hash, 'hex'), "
    "encode(row_hash, 'hex'), recorded_at, seal_id, letter_kind FROM letter_chain WHERE letter_kind = $3 AND "
    "letter_id ? ORDER BY letter_id, seq";
constexpr std::string_view kHistorySealed =
    "SELECT seal_id, letter_id, seq, encode(row_hash, 'hex') FROM letter_chain_seal_letters WHERE letter_kind = $3 "
    "AND letter_id ? ORDER BY letter_id, seal_id";
// Both ends are included, so neighbouring ranges must not share a boundary id or its letter is
// read twice.
constexpr std::string_view kByRange = "BETWEEN $1 AND $2";
// The list needs one parameter and the range two. Testing $2 for null uses it up and gives it a
// type, so both forms take two parameters and the kind stays at $3 in the chain reads.
constexpr std::string_view kByList = "= ANY($1::uuid[]) AND $2::text IS NULL";

// PostgreSQL accepts this only before the first query of a transaction. The snapshot is then taken
// by the first query and kept for the later ones.
constexpr std::string_view kOneSnapshot = "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY";

// reltuples is the planner's estimate, not a count, and can be -1 for a table not yet analyzed,
// which greatest turns into 0. to_regclass gives null for an unknown name, so no row matches then.
constexpr std::string_view kEstimatedLetters =
    "SELECT greatest(reltuples, 0)::bigint FROM pg_class WHERE oid = to_regclass($1)";

constexpr std::string_view kChangedSince =
    "SELECT DISTINCT letter_id FROM letter_chain WHERE letter_kind = $1 AND recorded_at >= $2 ORDER BY letter_id";

// ReadSeal reads these columns by position; kLastSeal has the same list and must change with it.
constexpr std::string_view kListSeals =
    "SELECT id, name, period_start, period_end, encode(prev_seal_hash, 'hex'), letters, encode(seal_hash, 'hex'), "
    "encode(tsa_token, 'hex'), created_at FROM letter_chain_seals ORDER BY id";
constexpr std::string_view kLastSeal =
    "SELECT id, name, period_start, period_end, encode(prev_seal_hash, 'hex'), letters, encode(seal_hash, 'hex'), "
    "encode(tsa_token, 'hex'), created_at FROM letter_chain_seals ORDER BY id DESC LIMIT 1";
constexpr std::string_view kSealedLetters =
    "SELECT seal_id, letter_kind, letter_id, seq, encode(row_hash, 'hex') FROM letter_chain_seal_letters "
    "WHERE seal_id = $1";
// Collects the seal ids that chain rows and sealed letters refer to, without looking at
// letter_chain_seals, so an id whose seal row is absent shows up too. UNION drops the duplicates
// and the ORDER BY covers the whole union.
constexpr std::string_view kNamedSealIDs =
    "SELECT DISTINCT seal_id FROM letter_chain WHERE seal_id IS NOT NULL UNION "
    "SELECT DISTINCT seal_id FROM letter_chain_seal_letters ORDER BY 1";
constexpr std::string_view kNextSealID = "SELECT nextval('letter_chain_seals_id_seq')";
// Stamping and recording happen in one statement, so the recorded letters come from exactly the
// rows it stamped. DISTINCT ON with seq DESC keeps the last one per letter: with rows 4, 5 and 6
// unsealed, all three get the seal id and one sealed letter with seq 6 is written.
constexpr std::string_view kClaimUnsealed =
    "WITH claimed AS (UPDATE letter_chain SET seal_id = $1 WHERE seal_id IS NULL "
    "RETURNING letter_kind, letter_id, seq, row_hash) "
    "INSERT INTO letter_chain_seal_letters (seal_id, letter_kind, letter_id, seq, row_hash) "
    "SELECT DISTINCT ON (letter_kind, letter_id) $1, letter_kind, letter_id, seq, row_hash FROM claimed "
    "ORDER BY letter_kind, letter_id, seq DESC "
    "RETURNING seal_id, letter_kind, letter_id, seq, encode(row_hash, 'hex')";
constexpr std::string_view kInsertSealedLetters =
    "INSERT INTO letter_chain_seal_letters (seal_id, letter_kind, letter_id, seq, row_hash) "
    "SELECT s, k, id, seq, decode(rh, 'hex') FROM unnest($1::bigint[], $2::text[], $3::uuid[], $4::bigint[], "
    "$5::text[]) AS t(s, k, id, seq, rh)";
// tsa_token is not among the columns; kSetTimestamp fills it later by the seal's id.
constexpr std::string_view kInsertSeal =
    "INSERT INTO letter_chain_seals (id, name, period_start, period_end, prev_seal_hash, letters, seal_hash, "
    "created_at) VALUES ($1, $2, $3, $4, decode($5, 'hex'), $6, decode($7, 'hex'), $8)";
constexpr std::string_view kSetTimestamp = "UPDATE letter_chain_seals SET tsa_token = decode($2, 'hex') WHERE id = $1";

#undef KELVORA_CHAIN_TIME

// Replaces the first '?' alone, so a template must hold its condition mark once and no other
// question mark before it. Without any mark, replace throws std::out_of_range.
std::string WithCondition(std::string_view sql, const HistoryRange& range) {
    std::string out(sql);
    const auto at = out.find('?');
    out.replace(at, 1, range.ids ? kByList : kByRange);
    return out;
}

// A digest column written as hex; anything else reads as zero bytes, which no hash matches.
Digest DigestAt(const Rows& rows, int r, int c) { return ParseDigestHex(rows.Text(r, c)).value_or(Digest{}); }
// A null stays nullopt, apart from an unreadable digest, which becomes zero bytes as in DigestAt.
std::optional<Digest> OptionalDigestAt(const Rows& rows, int r, int c) {
    if (rows.IsNull(r, c)) return std::nullopt;
    return DigestAt(rows, r, c);
}

// Keeps null apart from empty text, a difference that Rows::Text alone does not carry to the
// caller here.
std::optional<std::string> TextAt(const Rows& rows, int r, int c) {
    if (rows.IsNull(r, c)) return std::nullopt;
    return std::string(rows.Text(r, c));
}

// The letter's existence at column c, then its register's fields.
void ReadState(const Rows& rows, int r, int c, const Register& reg, LetterState& s) {
    // PostgreSQL writes a boolean as "t" or "f" in its text form.
    s.Exists = rows.Text(r, c) == "t";
    // A missing letter leaves Fields as they were; its columns would be nulls from the outer join,
    // not values of a letter.
    if (!s.Exists) return;
    s.Fields.clear();
    s.Fields.reserve(static_cast<std::size_t>(reg.count));
    for (int i = 1; i <= reg.count; ++i) s.Fields.push_back(TextAt(rows, r, c + i));
}

// Values stand in the order of kChainColumns, kChainParams of them. Digests use the bytea input
// form, a \x before the hex, because this INSERT has no decode call as kInsertMany has.
Params ChainParams(const LetterChainRow& row) {
    return {Param(row.LetterKind),
            Param(row.LetterID),
            Param(row.Seq),
            Param(row.LogID),
            row.LogHash ? Param("\\x" + DigestHex(*row.LogHash)) : NullParam(),
            Param("\\x" + DigestHex(row.StateHash)),
            Param("\\x" + DigestHex(row.PrevHash)),
            Param("\\x" + DigestHex(row.RowHash)),
            Param(row.RecordedAt)};
}

// INSERT of one chain row whose parameters start at $first.
std::string InsertChainSql(std::size_t first) {
    // With first = 12 the nine placeholders run from $12 to $20, which leaves $1 to $11 to the
    // statement it is joined to.
    std::string sql = "INSERT INTO letter_chain (";
    sql += kChainColumns;
    sql += ") VALUES (";
    for (int i = 0; i < kChainParams; ++i) {
        if (i > 0) sql += ", ";
        sql += "$" + std::to_string(first + static_cast<std::size_t>(i));
    }
    sql += ")";
    return sql;
}

// The log row's insert with its chain row in one statement; `row` makes the chain row from the log row once
// its id and time are set.
Statement LogWithChainStatement(std::string_view kind, LetterIncomingActivityLog& log,
                                const std::function<LetterChainRow(const LetterIncomingActivityLog&)>& row) {
    // This must come before `row` is called: it gives the log its id and time, and the chain row
    // is made from them.
    Statement st = record::InsertStatement(LogTableOf(kind), log);
    const LetterChainRow chain = row(log);
    // The chain insert goes in as a WITH part, which PostgreSQL runs to its end even though the
    // main query does not read it. The log insert stays the main query, so what it returns is the
    // result. The parameter count is taken here, before the parameters are moved out below.
    std::string sql = "WITH chained AS (" + InsertChainSql(st.params.size() + 1) + ") " + st.sql;
    Params params = std::move(st.params);
    // Appended after the log's own parameters, matching the numbers given to InsertChainSql.
    for (auto& p : ChainParams(chain)) params.push_back(std::move(p));
    return {std::move(sql), std::move(params)};
}

// Takes a row with the columns of kListSeals or kLastSeal. An unreadable number or time fails the
// seal, while an unreadable digest becomes zeros and is left for the hash comparison to show.
Result<LetterChainSeal> ReadSeal(const Rows& rows, int r) {
    LetterChainSeal s;
    auto id = rows.Get<std::int64_t>(r, 0);
    if (!id) return Fail(id.error());
    s.ID = *id;
    s.Name = rows.Text(r, 1);
    // The start may be null and is read as optional; a null end is not provided for in the same
    // way.
    auto start = rows.Get<std::optional<Time>>(r, 2);
    if (!start) return Fail(start.error());
    s.PeriodStart = *start;
    auto end = rows.Get<Time>(r, 3);
    if (!end) return Fail(end.error());
    s.PeriodEnd = *end;
    s.PrevSealHash = DigestAt(rows, r, 4);
    auto letters = rows.Get<std::int64_t>(r, 5);
    if (!letters) return Fail(letters.error());
    s.Letters = *letters;
    s.SealHash = DigestAt(rows, r, 6);
    // A null token leaves TsaToken as constructed, while text that is not hex gives an empty
    // string.
    if (!rows.IsNull(r, 7)) s.TsaToken = HexDecode(rows.Text(r, 7)).value_or(std::string());
    auto created = rows.Get<Time>(r, 8);
    if (!created) return Fail(created.error());
    s.CreatedAt = *created;
    return s;
}

// Serves kSealedLetters and the RETURNING list of kClaimUnsealed, which must keep the same five
// columns in the same order. One unreadable row fails the whole read.
Result<std::vector<SealedLetter>> ReadSealedLetters(const Rows& rows) {
    std::vector<SealedLetter> out;
    out.reserve(static_cast<std::size_t>(rows.size()));
    for (int r = 0; r < rows.size(); ++r) {
        SealedLetter l;
        auto seal = rows.Get<std::int64_t>(r, 0);
        auto id = rows.Get<Uuid>(r, 2);
        auto seq = rows.Get<std::int64_t>(r, 3);
        if (!seal || !id || !seq) return Fail(Error::Internal("unreadable sealed letter row"));
        l.SealID = *seal;
        l.LetterKind = rows.Text(r, 1);
        l.LetterID = *id;
        l.Seq = *seq;
        l.RowHash = DigestAt(rows, r, 4);
        out.push_back(std::move(l));
    }
    return out;
}

}  // namespace

Result<ChainHead> LetterChainRepositoryImpl::Open(const Context& ctx, std::string_view kind,
                                                  const Uuid& letter_id) const {
    // The lock lasts until the transaction ends, so Open and the insert that follows must share
    // one transaction. It is a statement of its own because, under read committed, the next
    // statement takes a new snapshot and sees the row that the previous holder committed while
    // this one waited.
    if (auto locked = db_.Exec(ctx, kLockChain, {Param(kind), Param(letter_id)}); !locked) {
        return Fail(locked.error());
    }
    const Register& reg = RegisterOf(kind);
    auto rows = db_.Exec(ctx, SqlOf(kind).open, {Param(letter_id), Param(kind)});
    if (!rows) return Fail(rows.error());
    if (rows->size() != 1) return Fail(Error::Internal("letter chain head: no row"));
    ChainHead head;
    // A null seq means the letter has no chain row yet; the head then keeps its default Seq and
    // RowHash.
    if (!rows->IsNull(0, 0)) {
        auto seq = rows->Get<std::int64_t>(0, 0);
        if (!seq) return Fail(seq.error());
        head.Seq = *seq;
        head.RowHash = DigestAt(*rows, 0, 1);
    }
    ReadState(*rows, 0, 2, reg, head.State);
    // Columns 0 and 1 are the chain head, 2 is existence and the fields start at 3, so the files
    // stand at 14 for incoming letters (11 fields) and at 19 for outgoing ones (16 fields).
    const int files_at = 3 + reg.count;
    // json_agg over no rows gives null, not an empty array, so null here means a letter without
    // attachments.
    if (head.State.Exists && !rows->IsNull(0, files_at)) {
        auto files = ParseJson(rows->Text(0, files_at));
        if (!files || !files->is_array()) return Fail(Error::Internal("letter chain head: unreadable attachments"));
        for (const auto& f : files->get_array()) {
            const auto& a = f.as_array();
            head.State.Attachments.push_back(
                {std::string(a.at(0).as_string()), std::string(a.at(1).as_string()), std::string(a.at(2).as_string())});
        }
    }
    return head;
}

// For a chain row written without a log insert beside it. Seq and PrevHash are taken as given, so
// they should come from the head that Open returned in this transaction.
Status LetterChainRepositoryImpl::Insert(const Context& ctx, const LetterChainRow& row) const {
    auto rows = db_.Exec(ctx, InsertChainSql(1), ChainParams(row));
    if (!rows) return Fail(rows.error());
    return {};
}

Status LetterChainRepositoryImpl::InsertWithLog(
    const Context& ctx, std::string_view kind, LetterIncomingActivityLog& log,
    const std::function<LetterChainRow(const LetterIncomingActivityLog&)>& row) const {
    // `row` runs here, before anything is sent. Log and chain row are one statement, so neither is
    // stored without the other.
    Statement st = LogWithChainStatement(kind, log, row);
    // The result is handed over unchecked, so a database error comes back through ReadInserted's
    // status.
    return record::ReadInserted(LogTableOf(kind), db_.Exec(ctx, st.sql, st.params), log);
}

void LetterChainRepositoryImpl::InsertWithLog(
    std::string_view kind, LetterIncomingActivityLog& log,
    const std::function<LetterChainRow(const LetterIncomingActivityLog&)>& row, WriteBatch& batch) const {
    // The callback is called while the statement is built and is not kept, so what it captures
    // need not outlive this call. What the insert returns is not read back into `log` here.
    batch.Add(LogWithChainStatement(kind, log, row));
}

Status LetterChainRepositoryImpl::InsertMany(const Context& ctx, const std::vector<LetterChainRow>& rows) const {
    // No rows is success, without a round trip.
    if (rows.empty()) return {};
    // One array per column, in kInsertMany's order. Each pass of the loop adds one element to all
    // ten, nullopt standing for null, which keeps them equally long.
    std::vector<std::optional<std::string>> kinds, ids, seqs, logs, log_hashes, states, prevs, hashes, times, seals;
    for (const auto& r : rows) {
        kinds.push_back(r.LetterKind);
        ids.push_back(UuidText(r.LetterID));
        seqs.push_back(std::to_string(r.Seq));
        logs.push_back(r.LogID ? std::optional<std::string>(UuidText(*r.LogID)) : std::nullopt);
        log_hashes.push_back(r.LogHash ? std::optional<std::string>(DigestHex(*r.LogHash)) : std::nullopt);
        states.push_back(DigestHex(r.StateHash));
        prevs.push_back(DigestHex(r.PrevHash));
        hashes.push_back(DigestHex(r.RowHash));
        times.push_back(Param(r.RecordedAt));
        seals.push_back(r.SealID ? std::optional<std::string>(std::to_string(*r.SealID)) : std::nullopt);
    }
    auto done =
        db_.Exec(ctx, kInsertMany,
                 {ArrayParam(kinds), ArrayParam(ids), ArrayParam(seqs), ArrayParam(logs), ArrayParam(log_hashes),
                  ArrayParam(states), ArrayParam(prevs), ArrayParam(hashes), ArrayParam(times), ArrayParam(seals)});
    if (!done) return Fail(done.error());
    return {};
}

// Call it first in a transaction that ctx carries; outside one, SET TRANSACTION has no effect on
// later statements. It also makes the transaction read-only, so nothing can be written in it
// afterwards.
Status LetterChainRepositoryImpl::ReadOneSnapshot(const Context& ctx) const {
    auto done = db_.Exec(ctx, kOneSnapshot);
    if (!done) return Fail(done.error());
    return {};
}

// Runs five queries and merges their rows by letter. They agree with each other only if they share
// a snapshot, so call ReadOneSnapshot first where other writers may be active.
Result<std::vector<LetterHistory>> LetterChainRepositoryImpl::ReadHistories(const Context& ctx, std::string_view kind,
                                                                            const HistoryRange& range) const {
    Params params;
    // A list of ids takes precedence over low and high, which are then not read. WithCondition
    // makes the same choice, so the parameters fit the condition.
    if (range.ids) {
        params = {ArrayParam(*range.ids), NullParam()};
    } else {
        params = {Param(range.low), Param(range.high)};
    }
    // The chain tables hold both registers and need the kind as $3. The letter, file and log
    // tables are already separate per register, and their statements have no third parameter.
    Params with_kind = params;
    with_kind.push_back(Param(kind));
    const RegisterSql& sql = SqlOf(kind);
    auto letters = db_.Exec(ctx, WithCondition(sql.letters, range), params);
    if (!letters) return Fail(letters.error());
    auto files = db_.Exec(ctx, WithCondition(sql.attachments, range), params);
    if (!files) return Fail(files.error());
    auto logs = db_.Exec(ctx, WithCondition(sql.logs, range), params);
    if (!logs) return Fail(logs.error());
    auto chain = db_.Exec(ctx, WithCondition(kHistoryChain, range), with_kind);
    if (!chain) return Fail(chain.error());
    auto sealed = db_.Exec(ctx, WithCondition(kHistorySealed, range), with_kind);
    if (!sealed) return Fail(sealed.error());

    // Any of the five reads can create an entry, so a letter whose own row is gone but which still
    // has chain rows, logs or sealed rows is reported too, with its State not filled from a letter
    // row. The ordered map also gives the result its order by id.
    std::map<Uuid, LetterHistory> by_id;
    auto at = [&](const Uuid& id) -> LetterHistory& {
        auto [it, added] = by_id.try_emplace(id);
        if (added) {
            it->second.LetterKind = std::string(kind);
            it->second.LetterID = id;
        }
        return it->second;
    };
    auto uuid = [](const Rows& rows, int r, int c) { return rows.Get<Uuid>(r, c); };

    for (int r = 0; r < letters->size(); ++r) {
        auto id = uuid(*letters, r, 0);
        if (!id) return Fail(id.error());
        // Existence is column 1 here, after the id, where Open has it at column 2.
        ReadState(*letters, r, 1, RegisterOf(kind), at(*id).State);
    }
    for (int r = 0; r < files->size(); ++r) {
        auto id = uuid(*files, r, 0);
        if (!id) return Fail(id.error());
        at(*id).State.Attachments.push_back(
            {std::string(files->Text(r, 1)), std::string(files->Text(r, 2)), std::string(files->Text(r, 3))});
    }
    // Rows arrive ordered by time and id within a letter and are appended in turn, so Logs keeps
    // that order.
    for (int r = 0; r < logs->size(); ++r) {
        ChainLogRow l;
        auto id = uuid(*logs, r, 0);
        auto letter = uuid(*logs, r, 1);
        if (!id || !letter) return Fail(Error::Internal("unreadable log row"));
        l.ID = *id;
        l.LetterID = *letter;
        l.ActionType = logs->Text(r, 2);
        // The outer test is whether the column could be read; a null actor is a good read and
        // gives an empty optional.
        if (auto v = logs->Get<std::optional<Uuid>>(r, 3))
            l.ActorUserID = *v;
        else
            return Fail(v.error());
        if (auto v = logs->Get<std::optional<Uuid>>(r, 4))
            l.ActorDepartmentID = *v;
        else
            return Fail(v.error());
        l.TargetType = TextAt(*logs, r, 5);
        if (auto v = logs->Get<std::optional<Uuid>>(r, 6))
            l.TargetID = *v;
        else
            return Fail(v.error());
        l.FromStatus = TextAt(*logs, r, 7);
        l.ToStatus = TextAt(*logs, r, 8);
        // A null context leaves the field as constructed, while text that does not parse fails the
        // whole read.
        if (!logs->IsNull(r, 9)) {
            auto context = ParseJson(logs->Text(r, 9));
            if (!context) return Fail(context.error());
            l.Context = std::move(*context);
        }
        // Kept as the text the database formatted, in UTC with six decimals, not turned into a
        // Time and back.
        l.OccurredAt = TextAt(*logs, r, 10);
        at(*letter).Logs.push_back(std::move(l));
    }
    for (int r = 0; r < chain->size(); ++r) {
        LetterChainRow c;
        auto letter = uuid(*chain, r, 0);
        auto seq = chain->Get<std::int64_t>(r, 1);
        auto log = chain->Get<std::optional<Uuid>>(r, 2);
        auto recorded = chain->Get<Time>(r, 7);
        auto seal = chain->Get<std::optional<std::int64_t>>(r, 8);
        // These test the reads, not the values: a null log_id or seal_id passes as an empty
        // optional, and only a value that cannot be read fails.
        if (!letter || !seq || !log || !recorded || !seal) return Fail(Error::Internal("unreadable chain row"));
        c.LetterKind = chain->Text(r, 9);
        c.LetterID = *letter;
        c.Seq = *seq;
        c.LogID = *log;
        c.LogHash = OptionalDigestAt(*chain, r, 3);
        c.StateHash = DigestAt(*chain, r, 4);
        c.PrevHash = DigestAt(*chain, r, 5);
        c.RowHash = DigestAt(*chain, r, 6);
        c.RecordedAt = *recorded;
        c.SealID = *seal;
        at(*letter).Chain.push_back(std::move(c));
    }
    for (int r = 0; r < sealed->size(); ++r) {
        SealedLetter s;
        auto seal = sealed->Get<std::int64_t>(r, 0);
        auto letter = uuid(*sealed, r, 1);
        auto seq = sealed->Get<std::int64_t>(r, 2);
        if (!seal || !letter || !seq) return Fail(Error::Internal("unreadable sealed letter row"));
        s.SealID = *seal;
        // The query filters on the kind without selecting it, so it is taken from the argument.
        s.LetterKind = std::string(kind);
        s.LetterID = *letter;
        s.Seq = *seq;
        s.RowHash = DigestAt(*sealed, r, 3);
        at(*letter).Sealed.push_back(std::move(s));
    }
    std::vector<LetterHistory> out;
    out.reserve(by_id.size());
    // The histories are moved out of the map, which is not used again.
    for (auto& [id, h] : by_id) out.push_back(std::move(h));
    return out;
}

Result<std::int64_t> LetterChainRepositoryImpl::EstimatedLetters(const Context& ctx, std::string_view kind) const {
    auto rows = db_.Exec(ctx, kEstimatedLetters, {Param(RegisterOf(kind).letters)});
    if (!rows) return Fail(rows.error());
    // No row means the table name was not resolved; it counts as 0, the same as a table without
    // statistics.
    if (rows->empty()) return std::int64_t{0};
    return rows->Get<std::int64_t>(0, 0);
}

// `since` itself is included, and a letter with several new rows is listed once, by id. The list
// can go to ReadHistories as its ids.
Result<std::vector<Uuid>> LetterChainRepositoryImpl::ChangedSince(const Context& ctx, std::string_view kind,
                                                                  const Time& since) const {
    auto rows = db_.Exec(ctx, kChangedSince, {Param(kind), Param(since)});
    if (!rows) return Fail(rows.error());
    std::vector<Uuid> out;
    for (int r = 0; r < rows->size(); ++r) {
        auto id = rows->Get<Uuid>(r, 0);
        if (!id) return Fail(id.error());
        out.push_back(*id);
    }
    return out;
}

Result<std::vector<LetterChainSeal>> LetterChainRepositoryImpl::ListSeals(const Context& ctx) const {
    auto rows = db_.Exec(ctx, kListSeals);
    if (!rows) return Fail(rows.error());
    std::vector<LetterChainSeal> out;
    for (int r = 0; r < rows->size(); ++r) {
        // One seal that cannot be read fails the whole list, so a caller does not mistake a
        // partial list for the full one.
        auto s = ReadSeal(*rows, r);
        if (!s) return Fail(s.error());
        out.push_back(std::move(*s));
    }
    return out;
}

Result<std::vector<SealedLetter>> LetterChainRepositoryImpl::SealedLetters(const Context& ctx,
                                                                           std::int64_t seal_id) const {
    auto rows = db_.Exec(ctx, kSealedLetters, {Param(seal_id)});
    if (!rows) return Fail(rows.error());
    return ReadSealedLetters(*rows);
}

Result<std::vector<std::int64_t>> LetterChainRepositoryImpl::NamedSealIDs(const Context& ctx) const {
    auto rows = db_.Exec(ctx, kNamedSealIDs);
    if (!rows) return Fail(rows.error());
    std::vector<std::int64_t> out;
    for (int r = 0; r < rows->size(); ++r) {
        auto id = rows->Get<std::int64_t>(r, 0);
        if (!id) return Fail(id.error());
        out.push_back(*id);
    }
    return out;
}

// False is an answer, not an error: another transaction is holding the lock. Call it inside the
// transaction that does the sealing, since the lock ends with the transaction.
Result<bool> LetterChainRepositoryImpl::TryLockSealing(const Context& ctx) const {
    auto rows = db_.Exec(ctx, kTryLockSealing);
    if (!rows) return Fail(rows.error());
    return rows->size() == 1 && rows->Text(0, 0) == "t";
}

Result<std::optional<LetterChainSeal>> LetterChainRepositoryImpl::LastSeal(const Context& ctx) const {
    auto rows = db_.Exec(ctx, kLastSeal);
    if (!rows) return Fail(rows.error());
    // No seal yet is success with an empty optional, kept apart from a failed query.
    if (rows->empty()) return std::optional<LetterChainSeal>();
    auto s = ReadSeal(*rows, 0);
    if (!s) return Fail(s.error());
    return std::optional<LetterChainSeal>(std::move(*s));
}

// The id is drawn before the seal row exists because ClaimUnsealed has to stamp it on the chain
// rows. A sequence does not roll back, so a transaction that fails leaves a gap in the ids.
Result<std::int64_t> LetterChainRepositoryImpl::NextSealID(const Context& ctx) const {
    auto rows = db_.Exec(ctx, kNextSealID);
    if (!rows) return Fail(rows.error());
    return rows->Get<std::int64_t>(0, 0);
}

// Gives one entry per letter, not per stamped row, in no promised order. It is empty when no row
// was unsealed, and a repeat finds just the rows added since.
Result<std::vector<SealedLetter>> LetterChainRepositoryImpl::ClaimUnsealed(const Context& ctx,
                                                                           std::int64_t seal_id) const {
    auto rows = db_.Exec(ctx, kClaimUnsealed, {Param(seal_id)});
    if (!rows) return Fail(rows.error());
    return ReadSealedLetters(*rows);
}

// Each entry carries its own seal id, so one call can write the letters of several seals. Unlike
// ClaimUnsealed it leaves the chain rows' seal_id alone.
Status LetterChainRepositoryImpl::InsertSealedLetters(const Context& ctx,
                                                      const std::vector<SealedLetter>& letters) const {
    if (letters.empty()) return {};
    std::vector<std::optional<std::string>> seals, kinds, ids, seqs, hashes;
    for (const auto& l : letters) {
        seals.push_back(std::to_string(l.SealID));
        kinds.push_back(l.LetterKind);
        ids.push_back(UuidText(l.LetterID));
        seqs.push_back(std::to_string(l.Seq));
        hashes.push_back(DigestHex(l.RowHash));
    }
    auto done = db_.Exec(ctx, kInsertSealedLetters,
                         {ArrayParam(seals), ArrayParam(kinds), ArrayParam(ids), ArrayParam(seqs), ArrayParam(hashes)});
    if (!done) return Fail(done.error());
    return {};
}

// The id is written as given, not drawn by the insert, so it must be the one the chain rows were
// stamped with.
Status LetterChainRepositoryImpl::InsertSeal(const Context& ctx, const LetterChainSeal& seal) const {
    auto done = db_.Exec(ctx, kInsertSeal,
                         {Param(seal.ID), Param(seal.Name), Param(seal.PeriodStart), Param(seal.PeriodEnd),
                          Param(DigestHex(seal.PrevSealHash)), Param(seal.Letters), Param(DigestHex(seal.SealHash)),
                          Param(seal.CreatedAt)});
    if (!done) return Fail(done.error());
    return {};
}

// The token is raw bytes and goes as hex for decode; ReadSeal turns it back. An earlier token is
// overwritten, and an id that matches no seal changes nothing and still reports success.
Status LetterChainRepositoryImpl::SetTimestamp(const Context& ctx, std::int64_t seal_id,
                                               const std::string& token) const {
    auto done = db_.Exec(ctx, kSetTimestamp, {Param(seal_id), Param(HexEncode(token))});
    if (!done) return Fail(done.error());
    return {};
}

}  // namespace kelvora
