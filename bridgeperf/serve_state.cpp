// The live server's state: metrics, the logs' newest records, health.
#include "bridgeperf/serve_state.h"

namespace bp {

struct ServeState::Impl {};

ServeState::ServeState() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is a complete type, because the unique_ptr has to delete it.
ServeState::~ServeState() = default;
void ServeState::load(const std::vector<svc::sqlite::SqliteStore::LogSummary>&) {}
void ServeState::record_committed(const svc::sqlite::SqliteStore::CommittedRecord&) {}
void ServeState::commit_done(double, const RunStats&) {}
void ServeState::commit_failed(const std::string&) {}
void ServeState::set_queue(size_t, size_t) {}
void ServeState::set_connections(size_t) {}
void ServeState::connection_refused() {}
bool ServeState::healthy(std::string&) const { return true; }
void ServeState::metrics_text(std::string&) const {}
// Replaces whatever out held with an empty JSON array, unlike the append functions of the run
// loop, which add to the end of their string.
void ServeState::logs_json(std::string& out) const { out = "[]"; }
uint64_t ServeState::generation() const { return 0; }

}  // namespace bp
