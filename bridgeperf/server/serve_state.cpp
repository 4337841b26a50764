// The live server's state: what the commits stored (counter sums, falls,
// each log's count, newest record and recent intervals) and the server's
// own counts.  The committing thread stages what each record brings in
// copies of the logs it touches; commit_done publishes them all at once as
// a new snapshot, so readers take a pointer under a short lock and render
// without holding it.
#include "bridgeperf/server/serve_state.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "bridgeperf/read/record_json.h"
#include "bridgeperf/run/json_out.h"
#include "bridgeperf/server/metrics_text.h"
#include "services/record_layout.h"
#include "services/traffic.h"

namespace bp {

using svc::group_traffic;
using svc::port_groups;
using svc::Traffic;
namespace {

namespace layout = svc::layout;
using svc::db::Kind;
using svc::db::Record;

double wall_clock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// By bridge, then kind and port, as the API sorts them.
using Key = std::tuple<std::string, int, std::string>;

Key key_of(Kind kind, std::string_view bridge, std::string_view port) {
    return {std::string(bridge), int(kind), std::string(port)};
}

// A log first seen: its names and labels, from one of its records.
std::shared_ptr<ServeLog> fresh_log(Kind kind, std::string_view bridge, std::string_view port,
                                    const uint8_t* bytes) {
    auto log = std::make_shared<ServeLog>();
    log->kind = kind;
    log->bridge = bridge;
    log->port = port;
    log->name = layout::text(*layout::find(kind, "achBridgeName"), bytes);
    if (kind == Kind::MultiPort)
        log->address = layout::text(*layout::find(kind, "achAdapAddr"), bytes);
    for (unsigned g = 0; g < port_groups(kind); g++)
        log->labels[g] = metrics::log_labels(
            log->name, kind == Kind::TwoPort ? std::to_string(g + 1) : log->address, kind);
    log->log_labels = metrics::log_labels(log->name, log->address, kind);
    log->sums.assign(metrics::field_samples(kind).size(), 0);
    return log;
}

// The log's newest record becomes r, and its recent intervals take it.
// The newest record's JSON, once a commit is over: a log may take many
// records in one commit, and only its last is shown.
void write_newest_json(ServeLog& log) {
    record_json(log.newest_json, log.newest);
    if (!log.newest_json.empty() && log.newest_json.back() == '\n') log.newest_json.pop_back();
}

// The newest record's interval, into the log's recent ones.
void note_interval(ServeLog& log) {
    const Record& r = log.newest;
    const uint8_t* b = r.bytes.data();
    ServeLog::Point p;
    p.time = layout::seconds(r.kind, b);
    p.interval = layout::interval(r.kind, b);
    p.falls = r.falls;
    if (p.interval) {
        for (unsigned g = 0; g < port_groups(r.kind); g++) {
            const Traffic t = group_traffic(r.kind, b, g);
            p.forwarded[g] = double(t.forwarded) / p.interval;
            p.discarded[g] = double(t.discarded) / p.interval;
        }
    }
    // Only intervals with a length chart as traffic; the newest record is
    // the newest all the same.
    if (p.interval) {
        if (log.recent.size() >= ServeState::kRecentPoints) log.recent.erase(log.recent.begin());
        log.recent.push_back(p);
    }
}

}  // namespace

struct ServeState::Impl {
    // The committing thread's own: every log as last published, and the
    // copies that the commit in hand changes.
    std::map<Key, std::shared_ptr<const ServeLog>> logs;
    std::map<Key, std::shared_ptr<ServeLog>> staged;
    bool loaded = false;

    mutable std::mutex mutex;  // guards published, open, failed, reason and since
    std::shared_ptr<const ServeSnapshot> published = std::make_shared<ServeSnapshot>();
    bool open = false;
    bool failed = false;
    std::string reason;
    double since = wall_clock();  // of the state that health() reports
    std::string waiting;          // a commit waits to be tried again: why
    double waiting_since = 0;     // and since when
    std::array<std::atomic<uint64_t>, 4> commit_failures{};

    std::atomic<uint64_t> generation{0};
    std::atomic<size_t> queue_lines{0}, queue_bytes{0}, connections{0};
    std::atomic<uint64_t> refused{0};

    ServeLog& stage(Kind kind, std::string_view bridge, std::string_view port,
                    const uint8_t* bytes) {
        Key key = key_of(kind, bridge, port);
        auto s = staged.find(key);
        if (s != staged.end()) return *s->second;
        auto l = logs.find(key);
        auto copy = l != logs.end() ? std::make_shared<ServeLog>(*l->second)
                                    : fresh_log(kind, bridge, port, bytes);
        return *staged.emplace(std::move(key), std::move(copy)).first->second;
    }

    // The state's own read-only connection to the file, when it has one,
    // and the staged logs whose limit or oldest record it is to read.
    std::unique_ptr<svc::sqlite::SqliteStore> reader;
    std::set<Key> stale;
    double limits_read = 0;  // when the limits were last read (wall clock)

    void open_reader(const std::string& db) {
        std::string error;
        reader = svc::sqlite::SqliteStore::open(db, error, svc::sqlite::Mode::ReadOnly);
        if (reader) reader->set_report_to_stderr(false);
    }

    // A log's last intervals, as the small chart shows them, from the file.
    bool read_recent(ServeLog& log) {
        if (!reader) return false;
        svc::sqlite::Filter f;
        f.bridge = log.bridge;
        f.any_kind = false;
        f.kind = log.kind;
        f.port = log.port;
        std::string error;
        int64_t from = 0;
        if (!reader->first_of_last(f, ServeState::kRecentPoints, from, error) || from == 0)
            return false;
        f.min_id = from;
        std::vector<Record> last;
        if (!reader->each(
                f,
                [&](const Record& r) {
                    last.push_back(r);
                    return last.size() < 4 * ServeState::kRecentPoints;
                },
                error))
            return false;
        const Record newest = log.newest;
        log.recent.clear();
        for (const Record& r : last) {
            if (r.bytes.size() != layout::record_size(r.kind)) continue;
            log.newest = r;
            note_interval(log);
        }
        log.newest = newest;
        return true;
    }

    // The limit and the oldest record's time of the stale logs, read again:
    // one question per log for a few, one for the whole file for many.  A
    // read that fails leaves the oldest time unknown rather than wrong.
    void refresh_spans() {
        if (stale.empty()) return;
        if (!reader) return stale.clear();
        std::string error;
        bool need_limits = false;
        for (const Key& k : stale) {
            auto it = staged.find(k);
            if (it == staged.end() || it->second->capacity != 0) continue;
            // A bridge's logs share its limit.
            for (const auto& [key, known] : logs)
                if (std::get<0>(key) == std::get<0>(k) && known->capacity) {
                    it->second->capacity = known->capacity;
                    break;
                }
            if (it->second->capacity == 0) need_limits = true;
        }
        // Reading the limits reads every log's slots: not more often than this.
        const double now = wall_clock();
        if (need_limits && now - limits_read >= 30) {
            limits_read = now;
            std::vector<svc::sqlite::SqliteStore::LogState> states;
            if (reader->log_states(states, error))
                for (const auto& st : states) {
                    auto it = staged.find(key_of(st.kind, st.bridge, st.port));
                    if (it != staged.end()) it->second->capacity = st.capacity;
                }
        }
        std::vector<svc::sqlite::SqliteStore::LogFigures> figures;
        auto take = [&](svc::sqlite::SqliteStore::LogFigures& f) {
            auto it = staged.find(key_of(f.kind, f.bridge, f.port));
            if (it == staged.end() || !stale.count(it->first)) return;
            if (f.first.bytes.size() == layout::record_size(f.kind))
                it->second->oldest = layout::unix_time(f.kind, f.first.bytes.data());
        };
        for (const Key& k : stale)
            if (auto it = staged.find(k); it != staged.end()) it->second->oldest.reset();
        if (reader->kept_figures()) {
            if (stale.size() > 16) {
                if (reader->log_figures({}, figures, error))
                    for (auto& f : figures) take(f);
            } else {
                for (const Key& k : stale) {
                    auto it = staged.find(k);
                    if (it == staged.end()) continue;
                    svc::sqlite::Filter f;
                    f.bridge = it->second->bridge;
                    f.any_kind = false;
                    f.kind = it->second->kind;
                    f.port = it->second->port;
                    if (reader->log_figures(f, figures, error))
                        for (auto& fg : figures) take(fg);
                }
            }
        }
        stale.clear();
    }

    // A new snapshot from the one published, with the staged logs in.
    void publish(const std::function<void(ServeSnapshot&)>& change) {
        const double now = wall_clock();
        for (auto& [key, log] : staged) {
            write_newest_json(*log);
            log->last_stored_unix = now;
            logs[key] = std::move(log);
        }
        const bool stored = !staged.empty();
        staged.clear();
        std::shared_ptr<const ServeSnapshot> old;
        {
            std::lock_guard<std::mutex> lock(mutex);
            old = published;
        }
        auto next = std::make_shared<ServeSnapshot>(*old);
        if (stored) {
            next->logs.clear();
            next->logs.reserve(logs.size());
            for (const auto& [key, log] : logs) next->logs.push_back(log);
            next->generation = generation.load() + 1;
        }
        change(*next);
        std::lock_guard<std::mutex> lock(mutex);
        published = std::move(next);
        if (stored) generation.store(published->generation);
    }
};

ServeState::ServeState() : impl_(std::make_unique<Impl>()) {}
ServeState::~ServeState() = default;

const std::vector<double>& ServeState::commit_buckets() {
    static const std::vector<double> b = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                          0.1,   0.25,   0.5,   1,    2.5,   5};
    return b;
}

void ServeState::load(const std::vector<svc::sqlite::SqliteStore::LogSummary>& logs,
                      const std::string& db,
                      const std::vector<svc::sqlite::SqliteStore::LogState>& states) {
    if (!db.empty()) impl_->open_reader(db);
    std::map<Key, uint32_t> limits;
    for (const auto& st : states) limits[key_of(st.kind, st.bridge, st.port)] = st.capacity;
    for (const auto& s : logs) {
        if (s.newest.bytes.size() != layout::record_size(s.kind)) continue;
        auto log = fresh_log(s.kind, s.bridge, s.port, s.newest.bytes.data());
        log->records = s.records;
        log->newest = s.newest;
        if (auto it = limits.find(key_of(s.kind, s.bridge, s.port)); it != limits.end())
            log->capacity = it->second;
        if (!impl_->read_recent(*log)) note_interval(*log);
        impl_->staged[key_of(s.kind, s.bridge, s.port)] = std::move(log);
    }
    if (impl_->reader) {
        for (auto& [key, log] : impl_->staged) impl_->stale.insert(key);
        impl_->limits_read = wall_clock();  // the writer gave them
        impl_->refresh_spans();
    }
    impl_->publish([](ServeSnapshot&) {});
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->open = true;
    impl_->since = 0;
}

void ServeState::record_committed(const svc::sqlite::SqliteStore::CommittedRecord& r) {
    ServeLog& log = impl_->stage(r.kind, r.bridge, r.port, r.bytes);
    const auto samples = metrics::field_samples(r.kind);
    for (size_t i = 0; i < samples.size(); i++)
        if (!(r.falls & (1u << samples[i].group)))
            log.sums[i] += metrics::field_value(samples[i], r.bytes);
    for (unsigned g = 0; g < port_groups(r.kind); g++)
        if (r.falls & (1u << g)) log.falls[g]++;
    if (r.log_capacity) log.capacity = r.log_capacity;
    // A full log loses its oldest record to each new one.
    if (!log.oldest || log.capacity == 0 || r.log_records >= log.capacity)
        impl_->stale.insert(key_of(r.kind, r.bridge, r.port));
    log.records = r.log_records;
    // In place: the newest record's buffers are reused from one record to
    // the next.
    Record& newest = log.newest;
    newest.kind = r.kind;
    newest.bridge.assign(r.bridge);
    newest.port.assign(r.port);
    newest.seq = svc::db::record_key(r.kind, r.bytes).seq;
    newest.bytes.assign(r.bytes, r.bytes + layout::record_size(r.kind));
    newest.falls = r.falls;
    note_interval(log);
}

void ServeState::commit_done(double seconds, const RunStats& totals) {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->waiting.clear();
    }
    impl_->refresh_spans();
    const double now = wall_clock();
    impl_->publish([&](ServeSnapshot& s) {
        s.totals = totals;
        s.commits++;
        s.last_commit_unix = now;
        s.commit_seconds += seconds;
        const auto& bounds = commit_buckets();
        s.commit_buckets.resize(bounds.size());
        for (size_t i = 0; i < bounds.size(); i++)
            if (seconds <= bounds[i]) s.commit_buckets[i]++;
    });
}

void ServeState::commit_failed(const std::string& reason) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->failed) return;  // the first failure is the reason
    impl_->failed = true;
    impl_->reason = reason.empty() ? "a commit to the database failed" : reason;
    impl_->since = wall_clock();
}

void ServeState::commit_waiting(const std::string& reason) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->waiting.empty()) return;
    impl_->waiting = reason;
    impl_->waiting_since = wall_clock();
}

void ServeState::commit_failure(const char* kind) {
    for (size_t i = 0; i < kCommitFailureKinds.size(); i++)
        if (std::strcmp(kind, kCommitFailureKinds[i]) == 0 || i + 1 == kCommitFailureKinds.size()) {
            impl_->commit_failures[i]++;
            return;
        }
}

void ServeState::set_queue(size_t lines, size_t bytes) {
    impl_->queue_lines = lines;
    impl_->queue_bytes = bytes;
}
void ServeState::set_connections(size_t open) { impl_->connections = open; }
void ServeState::connection_refused() { impl_->refused++; }

bool ServeState::healthy(std::string& reason) const {
    Health h = health();
    reason = std::move(h.reason);
    // A wait says since when: it may last, where a failure ends the server.
    if (h.waiting) {
        char since[32] = "";
        const std::time_t at = std::time_t(h.since_unix);
        std::tm utc{};
        if (gmtime_r(&at, &utc)) std::strftime(since, sizeof since, "%Y-%m-%dT%H:%M:%SZ", &utc);
        reason += std::string(" (since ") + since + ")";
    }
    return h.ok;
}

ServeState::Health ServeState::health() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Health h;
    if (impl_->failed) {
        h.reason = impl_->reason;
        h.since_unix = impl_->since;
    } else if (!impl_->open) {
        h.reason = "the database is not open yet";
        h.since_unix = impl_->since;
    } else if (!impl_->waiting.empty()) {
        h.reason = impl_->waiting;
        h.since_unix = impl_->waiting_since;
        h.waiting = true;
    } else {
        h.ok = true;
    }
    return h;
}

std::shared_ptr<const ServeSnapshot> ServeState::snapshot() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->published;
}

ServeState::Live ServeState::live() const {
    Live live{impl_->queue_lines.load(),
              impl_->queue_bytes.load(),
              impl_->connections.load(),
              impl_->refused.load(),
              {}};
    for (size_t i = 0; i < live.commit_failures.size(); i++)
        live.commit_failures[i] = impl_->commit_failures[i].load();
    return live;
}

void ServeState::metrics_text(std::string& out) const {
    std::string reason;
    const bool ok = healthy(reason);
    metrics::render(*snapshot(), live(), ok, out);
}

void ServeState::logs_json(std::string& out) const {
    const auto snap = snapshot();
    out.assign(1, '[');  // not = "[": GCC 12 warns (-Wrestrict) where it is inlined
    bool first = true;
    for (const auto& log : snap->logs) {
        out += first ? "\n" : ",\n";
        first = false;
        out += "{\"kind\": \"";
        out += layout::kind_name(log->kind);
        out += "\", \"bridge\": ";
        append_json_string(out, log->name);
        out += ", \"port\": ";
        if (log->kind == Kind::TwoPort)
            out += "null";
        else
            append_json_string(out, log->address);
        out += ", \"records\": " + std::to_string(log->records) + ", \"newest\": ";
        out += log->newest_json;
        out += '}';
    }
    out += first ? "]\n" : "\n]\n";
}

uint64_t ServeState::generation() const { return impl_->generation.load(); }

}  // namespace bp
