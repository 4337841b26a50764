// The consolidated series: what a batch of records adds to them, summed in
// memory and written with one upsert per step touched; the steps a file
// keeps; the fill from the records a file holds; the readers.
#include "services/sqlite/series.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "services/counter_fall.h"
#include "services/counter_fields.h"
#include "services/record_layout.h"
#include "services/sqlite/reader.h"
#include "services/sqlite/schema.h"
#include "services/sqlite/sql_util.h"
#include "services/traffic.h"

namespace svc::sqlite {

using namespace sql;

namespace {

constexpr uint32_t kMinute = 60, kHour = 3600, kDay = 86400;

// The fields of one port group that the series sum, each discard with its
// column in discard_columns().
struct GroupFields {
    std::vector<const layout::Field*> forwarded, bytes;
    // The second member is an index into discard_columns(), which is also the index into
    // Row::by_reason, so a record's discards are added without looking up names.
    std::vector<std::pair<const layout::Field*, size_t>> discards;
};

// One series table serves both kinds. A two-port reason names its column alone; a multiport one
// gets its direction in front, so the same reason in two directions keeps two columns.
std::string column_of(db::Kind kind, const counters::CounterField& c) {
    if (kind == db::Kind::TwoPort) return c.reason;
    return std::string(c.direction) + "_" + c.reason;
}

// The order built here, two-port columns first and then multiport, is the order of Row::by_reason,
// of the upsert's parameters from ?13 on and of the result columns from 9 on in read_series. These
// places index by position, so they must keep taking the order from this one list.
std::vector<DiscardColumn> make_columns() {
    std::vector<DiscardColumn> out;
    for (db::Kind kind : {db::Kind::TwoPort, db::Kind::MultiPort})
        for (const counters::CounterField& c : counters::counter_fields(kind)) {
            // Group 0 alone gives the columns. Both groups of a two-port record share them, and
            // the grp key of the row tells the groups apart.
            if (c.what != counters::Class::FramesDiscarded || c.group != 0) continue;
            // The readers' name for a multiport reason joins its parts with a colon, the column
            // name with an underscore, which SQL takes unquoted.
            std::string reason = kind == db::Kind::TwoPort
                                     ? std::string(c.reason)
                                     : std::string(c.direction) + ":" + c.reason;
            out.push_back({kind, column_of(kind, c), std::move(reason)});
        }
    return out;
}

// Sorts one port group's counter fields by what they count, and ties each discard field to its
// column by the name column_of gives. A discard field without a column of that name is not summed,
// so group 1 must use the reason names of group 0.
GroupFields resolve(db::Kind kind, unsigned group) {
    GroupFields g;
    const auto& columns = discard_columns();
    for (const counters::CounterField& c : counters::counter_fields(kind)) {
        if (c.group != group) continue;
        if (c.what == counters::Class::FramesForwarded) g.forwarded.push_back(c.field);
        if (c.what == counters::Class::BytesForwarded) g.bytes.push_back(c.field);
        if (c.what != counters::Class::FramesDiscarded) continue;
        const std::string name = column_of(kind, c);
        for (size_t i = 0; i < columns.size(); i++)
            if (columns[i].kind == kind && columns[i].column == name)
                g.discards.push_back({c.field, i});
    }
    return g;
}

// The field lists are worked out once, at the first call, since add() asks for them for every
// record. The group is taken modulo 2 to stay within the array; a multiport port has one list
// whatever the group.
const GroupFields& group_fields(db::Kind kind, unsigned group) {
    static const GroupFields two[2] = {resolve(db::Kind::TwoPort, 0),
                                       resolve(db::Kind::TwoPort, 1)};
    static const GroupFields multi = resolve(db::Kind::MultiPort, 0);
    return kind == db::Kind::TwoPort ? two[group % 2] : multi;
}

// A byte counter as a whole number (the library stores whole numbers; what
// is no number counts nothing).
uint64_t whole_bytes(double v) {
    // Written as a negated comparison so that NaN is caught as well as negative values. The upper
    // bound, as a double, is 2^64: converting a value that large to uint64_t would be undefined. A
    // fraction is cut off, 1500.7 giving 1500.
    if (!(v >= 0) || v >= 18446744073709551615.0) return 0;
    return uint64_t(v);
}

// The columns of the series table after the key, in the order every
// statement here names them.
std::string value_columns(const std::string& prefix = "") {
    // prepare() binds parameters, and read_series() reads result columns, by position in this
    // list, so a name added or moved here must be matched there, in write() and in kValueColumns.
    // The prefix, such as "s.", qualifies the names in a join.
    std::string s;
    for (const char* c : {"intervals", "seconds", "forwarded", "discarded", "bytes",
                          "peak_forwarded", "peak_discarded", "peak_bytes"})
        s += (s.empty() ? "" : ", ") + prefix + c;
    for (const DiscardColumn& c : discard_columns()) s += ", " + prefix + c.column;
    return s;
}

// The number of fixed names in value_columns(); the discard columns follow them. The upsert has 4
// key parameters, so these take ?5 to ?12 and the discards start at ?13.
constexpr int kValueColumns = 8;

}  // namespace

// Step and keep are both in seconds. Trimming keeps a step that starts exactly keep before the
// newest, so a series without gaps holds at most 14 * 48 + 1 = 673 half-hour rows, 745 two-hour
// rows and 801 day rows. The schema script writes this list into the history table of a new or
// upgraded file.
const std::vector<HistoryStep>& default_history() {
    static const std::vector<HistoryStep> steps = {
        {30 * kMinute, 14 * kDay}, {2 * kHour, 62 * kDay}, {kDay, 800 * kDay}};
    return steps;
}

// Rounds down to a multiple of step, also before 1970, where C++ division rounds towards zero.
// With step 1800, time 5000 gives 3600; time -1 gives quotient 0 and remainder -1, so the quotient
// drops to -1 and the start is -1800. Step must not be 0.
int64_t step_start(int64_t time, uint32_t step) {
    int64_t q = time / int64_t(step);
    if (time % int64_t(step) < 0) q--;
    return q * int64_t(step);
}

const std::vector<DiscardColumn>& discard_columns() {
    static const std::vector<DiscardColumn> columns = make_columns();
    return columns;
}

size_t SeriesBatch::KeyHash::operator()(const Key& k) const {
    uint64_t h = uint64_t(k.log) * 0x9E3779B97F4A7C15ull;
    h ^= uint64_t(k.start) + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
    // Group is 0 or 1, so it fits in the bit that the shift of step frees, and step and group
    // pairs stay distinct before mixing.
    h ^= (uint64_t(k.step) << 1 | k.group) + (h << 6) + (h >> 2);
    return size_t(h);
}

// Finds or adds the row of one step of one series. The map holds indices into rows_, which stay
// good when rows_ grows; a returned reference holds just until the next row is added.
SeriesBatch::Row& SeriesBatch::row(int64_t log, unsigned group, uint32_t step, int64_t start) {
    auto [it, added] = at_.try_emplace(Key{log, start, step, group}, rows_.size());
    if (!added) return rows_[it->second];
    Row& r = rows_.emplace_back();
    r.log = log;
    r.group = group;
    r.step = step;
    r.start = start;
    // One slot for each discard column of both kinds. Those of the other kind stay 0, so write()
    // can bind every parameter of the upsert for any row.
    r.by_reason.assign(discard_columns().size(), 0);
    return r;
}

// Adds one record to each step of each of its port groups. The group's counters are read once and
// then added to the row of every step length. The row cache goes by position in steps, so the same
// list, in the same order, must be passed until clear(). A null mbit leaves the speeds alone; a
// null from takes records of any time.
void SeriesBatch::add(int64_t log_row, db::Kind kind, const uint8_t* rec, uint8_t falls,
                      const uint16_t* mbit, const std::vector<HistoryStep>& steps,
                      const From* from) {
    const int64_t time = layout::unix_time(kind, rec);
    const uint32_t seconds = layout::interval(kind, rec);
    for (unsigned g = 0; g < port_groups(kind); g++) {
        if (mbit) {
            // One speed per log and port group, keyed by the log's row with the group in the
            // lowest bit. A later record overwrites an earlier one, so the speed written is that
            // of the record added last. This comes before the test for a fall: a fallen group
            // still reports its speed.
            auto [it, added] = speed_at_.try_emplace(uint64_t(log_row) << 1 | g, speeds_.size());
            if (added)
                speeds_.push_back({log_row, g, mbit[g]});
            else
                speeds_[it->second].mbit = mbit[g];
        }
        // After a counter fall the group's numbers are no traffic, so it adds nothing, not even an
        // interval or its seconds. The record's other group is still counted.
        if (falls & (1u << g)) continue;
        const GroupFields& f = group_fields(kind, g);
        uint64_t forwarded = 0, discarded = 0, bytes = 0;
        // A fixed array, filled once per group and reused for each step; it bounds the discard
        // fields summed for a group at 32.
        uint32_t reasons[32];
        const size_t n_reasons = std::min<size_t>(f.discards.size(), 32);
        // The cast to 32 bits comes before the widening, so a counter read as negative adds its
        // unsigned value: -1 counts as 4294967295 rather than lowering the sum.
        for (const layout::Field* x : f.forwarded) forwarded += uint32_t(layout::integer(*x, rec));
        for (const layout::Field* x : f.bytes) bytes += whole_bytes(layout::real(*x, rec));
        for (size_t i = 0; i < n_reasons; i++) {
            reasons[i] = uint32_t(layout::integer(*f.discards[i].first, rec));
            discarded += reasons[i];
        }
        // Remembers, for each step length, the row this log's group last went into. Successive
        // records of a log mostly fall into the same step, and then the hash lookup is skipped.
        // Logs with a high row id, or lists of more than 8 steps, do without it and get the same
        // sums.
        Last* last = nullptr;
        if (log_row >= 0 && log_row < kDenseLogs && steps.size() <= 8) {
            const size_t at = size_t(log_row) * 2 + g;
            if (last_.size() <= at) {
                Last none;
                // SIZE_MAX marks a step length that has no remembered row yet; start alone could
                // not, since 0 is a valid start.
                std::fill(std::begin(none.row), std::end(none.row), SIZE_MAX);
                std::fill(std::begin(none.start), std::end(none.start), 0);
                last_.resize(at + 1, none);
            }
            last = &last_[at];
        }
        for (size_t si = 0; si < steps.size(); si++) {
            const HistoryStep& s = steps[si];
            // When a series is being continued, records before its resume time are already in the
            // file or given up, and are passed over for this step length alone. A series without
            // an entry takes every record.
            if (from) {
                auto it = from->find({log_row, g, s.step});
                if (it != from->end() && time < it->second) continue;
            }
            const int64_t start = step_start(time, s.step);
            size_t at;
            if (last && last->row[si] != SIZE_MAX && last->start[si] == start) {
                at = last->row[si];
            } else {
                at = size_t(&row(log_row, g, s.step, start) - rows_.data());
                if (last) {
                    last->row[si] = at;
                    last->start[si] = start;
                }
            }
            Row& r = rows_[at];
            r.sums.intervals++;
            r.sums.seconds += seconds;
            r.sums.forwarded += forwarded;
            r.sums.discarded += discarded;
            r.sums.bytes += bytes;
            // The second member turns the field's place in this group into its place among the
            // columns of both kinds.
            for (size_t i = 0; i < n_reasons; i++) r.by_reason[f.discards[i].second] += reasons[i];
            // An interval of no length has no rate, and dividing by it would give infinity or NaN,
            // so it adds to the sums but not to the peaks. A peak is the highest rate of a single
            // interval: 3600 frames in 900 seconds offer 4.0.
            if (seconds != 0) {
                r.sums.peak_forwarded =
                    std::max(r.sums.peak_forwarded, double(forwarded) / seconds);
                r.sums.peak_discarded =
                    std::max(r.sums.peak_discarded, double(discarded) / seconds);
                r.sums.peak_bytes = std::max(r.sums.peak_bytes, double(bytes) / seconds);
            }
        }
    }
}

// The maps and the cache hold indices into rows_ and speeds_, so they must be emptied together
// with them; a leftover index would point at a row that is gone or belongs to another step.
void SeriesBatch::clear() {
    rows_.clear();
    speeds_.clear();
    at_.clear();
    speed_at_.clear();
    last_.clear();
}

// Prepares the three statements that write() reuses. The tables must exist by now, so a file is
// created or upgraded first. The first failure stops the rest, and finalize() can still be called
// after it.
bool SeriesWriter::prepare(sqlite3* db) {
    db_ = db;
    const size_t reasons = discard_columns().size();
    std::string upsert = "INSERT INTO series (log, grp, step, start, " + value_columns() +
                         ") VALUES (?1, ?2, ?3, ?4";
    for (size_t i = 0; i < kValueColumns + reasons; i++) upsert += ", ?" + std::to_string(5 + i);
    // In the update part a bare column is the stored value and excluded the new one. Sums add and
    // peaks take the larger, so a step may be written in several batches: 3 stored intervals and 2
    // new give 5, peaks 4.0 and 2.5 give 4.0.
    upsert +=
        ") ON CONFLICT (log, grp, step, start) DO UPDATE SET intervals = intervals + "
        "excluded.intervals, seconds = seconds + excluded.seconds, forwarded = forwarded + "
        "excluded.forwarded, discarded = discarded + excluded.discarded, bytes = bytes + "
        "excluded.bytes, peak_forwarded = max(peak_forwarded, excluded.peak_forwarded), "
        "peak_discarded = max(peak_discarded, excluded.peak_discarded), peak_bytes = "
        "max(peak_bytes, excluded.peak_bytes)";
    // The names on both sides come from discard_columns(), so a new reason needs no change here.
    for (const DiscardColumn& c : discard_columns())
        upsert += ", " + c.column + " = " + c.column + " + excluded." + c.column;
    auto prepare = [&](const std::string& sql, sqlite3_stmt** st) {
        return sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, st, nullptr) ==
               SQLITE_OK;
    };
    return prepare(upsert, &upsert_) &&
           // The steps older than keep before the series' newest.
           prepare(
               "DELETE FROM series WHERE log = ?1 AND grp = ?2 AND step = ?3 AND start < "
               "(SELECT max(start) FROM series WHERE log = ?1 AND grp = ?2 AND step = ?3) - ?4",
               &trim_) &&
           prepare(
               "INSERT INTO series_speeds (log, grp, mbit) VALUES (?1, ?2, ?3) ON CONFLICT "
               "(log, grp) DO UPDATE SET mbit = excluded.mbit WHERE mbit <> excluded.mbit",
               &speed_);
}

// SQLite ignores a null statement, and each pointer is cleared, so calling this twice or after a
// partly failed prepare() does no harm.
void SeriesWriter::finalize() {
    for (sqlite3_stmt** st : {&upsert_, &trim_, &speed_}) {
        sqlite3_finalize(*st);
        *st = nullptr;
    }
}

// Runs a bound statement that gives no rows. The reset comes at once, success or not, since a
// statement must be reset before it can be bound again for the next row.
bool SeriesWriter::step(sqlite3_stmt* st, std::string& error) {
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) error = sqlite3_errmsg(db_);
    return rc == SQLITE_DONE;
}

// Writes the rows, trims each series touched, then stores the speeds. It opens no transaction and
// stops at the first error with the earlier statements done, so undoing them is up to the caller's
// transaction. The rows add to what is stored: writing the same batch twice counts it twice.
bool SeriesWriter::write(const SeriesBatch& batch, const std::vector<HistoryStep>& steps,
                         std::string& error) {
    // A batch may hold many steps of one series. Sorting these keys and dropping repeats leaves
    // one trim per log, group and step length.
    struct Touched {
        int64_t log;
        unsigned group;
        uint32_t step;
        bool operator<(const Touched& o) const {
            return std::tie(log, group, step) < std::tie(o.log, o.group, o.step);
        }
        bool operator==(const Touched& o) const = default;
    };
    std::vector<Touched> touched;
    touched.reserve(batch.rows().size());
    for (const SeriesBatch::Row& r : batch.rows()) {
        sqlite3_stmt* st = upsert_;
        sqlite3_bind_int64(st, 1, r.log);
        sqlite3_bind_int64(st, 2, r.group);
        sqlite3_bind_int64(st, 3, r.step);
        sqlite3_bind_int64(st, 4, r.start);
        // SQLite integers are signed 64-bit, so the unsigned sums are cast here and cast back in
        // read_series().
        sqlite3_bind_int64(st, 5, int64_t(r.sums.intervals));
        sqlite3_bind_int64(st, 6, int64_t(r.sums.seconds));
        sqlite3_bind_int64(st, 7, int64_t(r.sums.forwarded));
        sqlite3_bind_int64(st, 8, int64_t(r.sums.discarded));
        sqlite3_bind_int64(st, 9, int64_t(r.sums.bytes));
        sqlite3_bind_double(st, 10, r.sums.peak_forwarded);
        sqlite3_bind_double(st, 11, r.sums.peak_discarded);
        sqlite3_bind_double(st, 12, r.sums.peak_bytes);
        for (size_t i = 0; i < r.by_reason.size(); i++)
            sqlite3_bind_int64(st, int(13 + i), int64_t(r.by_reason[i]));
        if (!step(st, error)) return false;
        touched.push_back({r.log, r.group, r.step});
    }
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    // Trimming waits until the rows are in, because the delete measures from the newest start now
    // stored. With step 1800 and keep 1209600, a newest start of 1800000000 removes rows that
    // start before 1798790400. A log that gets no more records is not trimmed further, however old
    // it grows.
    for (const Touched& t : touched) {
        uint32_t keep = 0;
        for (const HistoryStep& s : steps)
            if (s.step == t.step) keep = s.keep;
        // A step length missing from steps has no limit known here, so its rows are left as they
        // are.
        if (keep == 0) continue;
        sqlite3_bind_int64(trim_, 1, t.log);
        sqlite3_bind_int64(trim_, 2, t.group);
        sqlite3_bind_int64(trim_, 3, t.step);
        sqlite3_bind_int64(trim_, 4, keep);
        if (!step(trim_, error)) return false;
    }
    for (const SeriesBatch::Speed& s : batch.speeds()) {
        sqlite3_bind_int64(speed_, 1, s.log);
        sqlite3_bind_int64(speed_, 2, s.group);
        sqlite3_bind_int64(speed_, 3, s.mbit);
        if (!step(speed_, error)) return false;
    }
    return true;
}

// Reads every record the file holds and adds it to the given steps. Since write() adds to stored
// sums, each of these steps must either have no rows yet or have its resume times in from;
// otherwise records would be counted twice.
bool fill_series(sqlite3* db, Reader& reader, SeriesWriter& writer,
                 const std::vector<HistoryStep>& steps, std::string& error,
                 const SeriesBatch::From* from) {
    if (steps.empty()) return true;
    // Each log's row by its name.
    std::unordered_map<std::string, int64_t> rows;
    std::string key;
    {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT id, kind, bridge, port FROM logs", -1, &st, nullptr) !=
            SQLITE_OK) {
            error = sqlite3_errmsg(db);
            return false;
        }
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            db::Kind kind;
            if (!layout::kind_from_name(column_text(st, 1), kind)) continue;
            // The same function makes the key here and for each record below, so the two match
            // exactly.
            db::log_key(key, kind, column_text(st, 2), column_text(st, 3));
            rows[key] = sqlite3_column_int64(st, 0);
        }
        if (rc != SQLITE_DONE) error = sqlite3_errmsg(db);
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE) return false;
    }
    // Summed a bounded number of rows at a time: a large file's steps do not
    // all sit in memory at once.
    constexpr size_t kRowsAtOnce = 65536;
    SeriesBatch batch;
    // Kept apart from the result of rows(): a failed write ends the reading from inside the
    // callback, and must be reported whatever rows() then returns.
    bool written = true;
    const bool read = reader.rows(
        Filter{},
        [&](int64_t, db::Kind kind, const uint8_t* raw, uint8_t falls) {
            const db::RecordKey k = db::record_key(kind, raw);
            db::log_key(key, kind, k.bridge, k.port);
            auto it = rows.find(key);
            // A record whose log has no row in logs has no id to be stored under, so it is passed
            // over and the reading goes on.
            if (it == rows.end()) return true;
            // Bits 0 and 1 are the port groups' falls; others are masked off. No speed is passed,
            // so the fill leaves series_speeds as it is.
            batch.add(it->second, kind, raw, uint8_t(falls & 3), nullptr, steps, from);
            if (batch.size() < kRowsAtOnce) return true;
            written = writer.write(batch, steps, error);
            batch.clear();
            return written;
        },
        error);
    if (!written) return false;
    if (!read) return false;
    // The last rows, fewer than kRowsAtOnce, are still in the batch when the reading ends.
    return writer.write(batch, steps, error);
}

// Lists the file's step lengths, shortest first. A file before version 7 has no history table: the
// list is then empty and the call succeeds. Without written_only it also gives the steps that are
// still held but no longer written.
bool read_history(sqlite3* db, int version, bool written_only, std::vector<HistoryStep>& out,
                  std::string& error) {
    out.clear();
    if (version < 7) return true;
    sqlite3_stmt* st = nullptr;
    const char* sql = written_only ? "SELECT step, keep FROM history WHERE written ORDER BY step"
                                   : "SELECT step, keep FROM history ORDER BY step";
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
        return false;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        // Both values must fit the uint32_t members of HistoryStep, a step of 0 would divide by
        // zero in step_start(), and a keep shorter than one step is refused.
        const int64_t step = sqlite3_column_int64(st, 0), keep = sqlite3_column_int64(st, 1);
        // A row no writer makes is left out rather than trusted.
        if (step <= 0 || step > UINT32_MAX || keep < step || keep > UINT32_MAX) continue;
        out.push_back({uint32_t(step), uint32_t(keep)});
    }
    if (rc != SQLITE_DONE) error = sqlite3_errmsg(db);
    sqlite3_finalize(st);
    return rc == SQLITE_DONE;
}

// Makes the file keep exactly the steps asked for from now on, and fills in what those lack. Say
// it writes 1800, 7200 and 86400 and is given 1800 and 3600: 1800 goes on as it is, 3600 is filled
// from all records, and the other two are marked unwritten but stay while they have rows. If 7200
// is named again later, it resumes after its newest row.
bool write_history(sqlite3* db, Reader& reader, SeriesWriter& writer,
                   const std::vector<HistoryStep>& steps, std::string& error) {
    std::vector<HistoryStep> kept, written;
    if (!read_history(db, 7, false, kept, error) || !read_history(db, 7, true, written, error))
        return false;
    auto has = [](const std::vector<HistoryStep>& in, uint32_t step) {
        return std::any_of(in.begin(), in.end(),
                           [&](const HistoryStep& k) { return k.step == step; });
    };
    // The steps to fill: those the file lacks, and those it no longer wrote,
    // each series of these from the step after its newest on.
    std::vector<HistoryStep> fresh;
    SeriesBatch::From from;
    for (const HistoryStep& s : steps) {
        // The last writer kept this step up to date, so filling it again would double its sums.
        // The comparison is by step length alone: a changed keep needs no fill and takes effect at
        // later trims.
        if (has(written, s.step)) continue;
        fresh.push_back(s);
        // A step new to the file gets no resume times, so its fill starts from the oldest record.
        if (!has(kept, s.step)) continue;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db,
                               "SELECT log, grp, max(start) FROM series WHERE step = ?1 GROUP BY "
                               "log, grp",
                               -1, &st, nullptr) != SQLITE_OK) {
            error = sqlite3_errmsg(db);
            return false;
        }
        // Each series resumes one step after its newest row, so nothing already in that row is
        // added again. With step 7200 and a newest start of 7200, records from time 14400 on are
        // taken.
        sqlite3_bind_int64(st, 1, s.step);
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW)
            from[{sqlite3_column_int64(st, 0), unsigned(sqlite3_column_int64(st, 1)), s.step}] =
                sqlite3_column_int64(st, 2) + int64_t(s.step);
        if (rc != SQLITE_DONE) error = sqlite3_errmsg(db);
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE) return false;
    }
    // A step no longer named that holds nothing (the default steps of a file
    // just made, say) is not kept at all.
    std::string sql = "UPDATE history SET written = 0;\n";
    for (const HistoryStep& k : kept)
        if (!has(steps, k.step))
            sql += "DELETE FROM history WHERE step = " + std::to_string(k.step) +
                   " AND NOT EXISTS (SELECT 1 FROM series WHERE step = " + std::to_string(k.step) +
                   ");\n";
    // The first statement cleared every mark, so after these inserts exactly the steps named are
    // marked written. The values are integers and need no quoting.
    for (const HistoryStep& s : steps)
        sql += "INSERT INTO history (step, keep, written) VALUES (" + std::to_string(s.step) +
               ", " + std::to_string(s.keep) +
               ", 1) ON CONFLICT (step) DO UPDATE SET keep = excluded.keep, written = 1;\n";
    // The marks are set before the fill, so both belong in one transaction of the caller's. If the
    // marks stayed after a failed fill, the next call would take these steps as up to date and not
    // fill them.
    return exec(db, sql, error) && fill_series(db, reader, writer, fresh, error, &from);
}

// Visits the steps of one port group in order of time. Both limits are inclusive and compare the
// step's start: with step 1800 and since 2000, the step from 1800 is left out and the first is
// 3600. The same point object is refilled for each row, so visit must copy what it wants to keep.
// A file before version 7 gives no points and no error.
bool read_series(sqlite3* db, int version, const SeriesSelection& sel,
                 const std::function<bool(const SeriesPoint&)>& visit, std::string& error) {
    if (version < 7) return true;
    const std::string sql =
        "SELECT s.start, " + value_columns("s.") +
        " FROM logs l JOIN series s ON s.log = l.id WHERE l.bridge = ?1 AND l.kind = ?2 AND "
        "l.port = ?3 AND s.grp = ?4 AND s.step = ?5 AND s.start >= ?6 AND s.start <= ?7 "
        "ORDER BY s.start";
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
        return false;
    }
    sqlite3_bind_text(st, 1, sel.bridge.data(), int(sel.bridge.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 2, layout::kind_name(sel.kind), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, sel.port.data(), int(sel.port.size()), SQLITE_STATIC);
    sqlite3_bind_int64(st, 4, sel.group);
    sqlite3_bind_int64(st, 5, sel.step);
    // An unset limit becomes the lowest or highest 64-bit integer, so one statement serves open
    // and closed ranges.
    sqlite3_bind_int64(st, 6, sel.since.value_or(INT64_MIN));
    sqlite3_bind_int64(st, 7, sel.until.value_or(INT64_MAX));
    const auto& columns = discard_columns();
    SeriesPoint p;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        // Column 0 is the start, 1 to 8 are the fixed value columns, and the discards follow from
        // 9, in the order of value_columns().
        p.start = sqlite3_column_int64(st, 0);
        p.intervals = uint64_t(sqlite3_column_int64(st, 1));
        p.seconds = uint64_t(sqlite3_column_int64(st, 2));
        p.forwarded = uint64_t(sqlite3_column_int64(st, 3));
        p.discarded = uint64_t(sqlite3_column_int64(st, 4));
        p.bytes = uint64_t(sqlite3_column_int64(st, 5));
        p.peak_forwarded = sqlite3_column_double(st, 6);
        p.peak_discarded = sqlite3_column_double(st, 7);
        p.peak_bytes = sqlite3_column_double(st, 8);
        p.discards.clear();
        // The query names the discard columns of both kinds, so i runs over the whole list to keep
        // 9 + i right, and the other kind's columns are skipped.
        for (size_t i = 0; i < columns.size(); i++)
            if (columns[i].kind == sel.kind)
                p.discards.push_back(
                    {columns[i].reason, uint64_t(sqlite3_column_int64(st, int(9 + i)))});
        // A visitor that has seen enough ends the loop; that counts as success, so rc is set to
        // what a finished query gives.
        if (!visit(p)) {
            rc = SQLITE_DONE;
            break;
        }
    }
    if (rc != SQLITE_DONE) error = sqlite3_errmsg(db);
    sqlite3_finalize(st);
    return rc == SQLITE_DONE;
}

// Gives the media speed stored for one port group. The default is set first and stays when the
// file is too old, the log has no stored speed or the value is outside 1 to 65535, so mbit is set
// even when the call fails.
bool read_series_speed(sqlite3* db, int version, db::Kind kind, const std::string& bridge,
                       const std::string& port, unsigned group, uint16_t& mbit,
                       std::string& error) {
    mbit = falls::kDefaultMediaSpeed;
    if (version < 7) return true;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT sp.mbit FROM logs l JOIN series_speeds sp ON sp.log = l.id "
                           "WHERE l.bridge = ?1 AND l.kind = ?2 AND l.port = ?3 AND sp.grp = ?4",
                           -1, &st, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
        return false;
    }
    sqlite3_bind_text(st, 1, bridge.data(), int(bridge.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 2, layout::kind_name(kind), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, port.data(), int(port.size()), SQLITE_STATIC);
    sqlite3_bind_int64(st, 4, group);
    // A single step is enough: a log is unique by bridge, kind and port, and a speed by log and
    // group, so at most one row can come.
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        const int64_t v = sqlite3_column_int64(st, 0);
        if (v > 0 && v <= UINT16_MAX) mbit = uint16_t(v);
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) error = sqlite3_errmsg(db);
    sqlite3_finalize(st);
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

}  // namespace svc::sqlite
