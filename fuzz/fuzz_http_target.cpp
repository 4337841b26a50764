// Fuzzes the live server's routes from the request target on, without the
// transport: the input is a request target, then optionally a newline and a
// Host header's value (without one, the target's bytes are the Host too).
// The routes answer from a small database that the target writes once at
// start in a folder of its own and keeps open as the server's writer does:
// two-port and multiport logs, names with markup and bytes that are no
// UTF-8, one log longer than a page of rows.
//
// Besides crashes, leaks and undefined behaviour, it checks that
// - parse_target keeps only what the target holds: no part longer than its
//   text, no byte that neither the text nor one of its %XX escapes (or a '+'
//   in the query) gives, the text itself when it has nothing to decode, and
//   the same result again when its parts are %-encoded back into a target;
// - is_api_target says what the parsed path says;
// - no route throws, and every answer has a documented status (200, 400,
//   404, 503), a type and a body;
// - an /api/ path's answer, as the server sends it (as_api_error), is JSON
//   that nlohmann::json::parse takes, an error one {"error": "..."}; the
//   records' lines are each such JSON, come from the selection asked for
//   (bridge, kind, port, time range, at most limit of them) and end;
// - as_api_error keeps any UTF-8 message as it is, and makes JSON of any
//   bytes;
// - loopback_host takes only what names the loopback: "localhost", or an
//   address that the system's numeric parser reads as a loopback one, with
//   at most a port of digits, and no byte beyond those such a name has.
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridgeperf/read/record_json.h"
#include "bridgeperf/server/http_routes.h"
#include "bridgeperf/server/http_server.h"
#include "bridgeperf/server/serve_state.h"
#include "services/sqlite/sqlite_store.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using svc::db::Kind;
using svc::db::Record;

[[noreturn]] void violation(const char* what, std::string_view input,
                            const std::string& more = "") {
    fprintf(stderr, "invariant violated: %s\n  input (%zu bytes): %.*s\n", what, input.size(),
            int(input.size() > 300 ? 300 : input.size()), input.data());
    if (!more.empty()) fprintf(stderr, "  %s\n", more.c_str());
    abort();
}

// ---- the database ---------------------------------------------------------

constexpr uint32_t kTimeBase = 708697845u;  // 1992-06-15 12:30:45 as the records count it
constexpr unsigned kLongLog = 300;          // records of BRIDGE01, more than a page

Record twoport_record(const std::string& bridge, uint16_t seq) {
    sPERFDBREC r{};
    memcpy(r.achBridgeName, bridge.data(), std::min(bridge.size(), sizeof r.achBridgeName));
    memcpy(r.achTime, "12:30:45", 8);
    memcpy(r.achDate, "1992-06-15", 10);
    r.lIntervalSeconds = 300;
    r.lBcFramesFor1 = 1000u * seq;
    r.dBcBytesFor1 = 64000.0 * seq;
    r.usSequenceNo = seq;
    r.lTime = kTimeBase + 300u * seq;
    Record rec;
    rec.kind = Kind::TwoPort;
    rec.bridge = bridge.substr(0, bridge.find('\0')).substr(0, 8);
    rec.seq = seq;
    rec.bytes.resize(sizeof r);
    memcpy(rec.bytes.data(), &r, sizeof r);
    return rec;
}

Record multiport_record(const std::string& bridge, const std::string& port, uint16_t seq) {
    sMPPERFDBREC r{};
    memcpy(r.achBridgeName, bridge.data(), std::min(bridge.size(), sizeof r.achBridgeName));
    memcpy(r.achAdapAddr, port.data(), std::min(port.size(), sizeof r.achAdapAddr));
    memcpy(r.achTime, "12:30:45", 8);
    memcpy(r.achDate, "1992-06-15", 10);
    r.lIntervalSeconds = 300;
    r.usSequenceNo = int16_t(seq);
    r.lLongSeconds = int32_t(kTimeBase + 300u * seq);
    Record rec;
    rec.kind = Kind::MultiPort;
    rec.bridge = bridge.substr(0, 8);
    rec.port = port.substr(0, 12);
    rec.seq = seq;
    rec.bytes.resize(sizeof r);
    memcpy(rec.bytes.data(), &r, sizeof r);
    return rec;
}

struct World {
    fs::path dir;
    std::string db;
    size_t records = 0;
    // Kept open, as the server's own writer is: the readers then read
    // through its WAL, as they do while the server runs.
    std::unique_ptr<svc::sqlite::SqliteStore> writer;
    bp::ServeState state;
    std::unique_ptr<bp::HttpRoutes> routes;

    World() {
        // A folder named by the process: libFuzzer ends some runs without
        // running destructors (a finding aborts), so the folders of runs
        // whose process is gone are removed here.
        const char* tmp = getenv("TMPDIR");
        const fs::path base = tmp && *tmp ? tmp : "/tmp";
        const std::string prefix = "fuzz_http_target.";
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(base, ec)) {
            const std::string name = e.path().filename().string();
            if (name.rfind(prefix, 0) != 0) continue;
            const long pid = strtol(name.c_str() + prefix.size(), nullptr, 10);
            if (pid > 0 && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
                fs::remove_all(e.path(), ec);
        }
        dir = base / (prefix + std::to_string(::getpid()));
        fs::remove_all(dir, ec);
        if (!fs::create_directory(dir, ec))
            violation("cannot make the temporary folder", "", ec.message());
        db = (dir / "perf.db").string();
        std::string error;
        {
            writer = svc::sqlite::SqliteStore::open(db, error);
            auto& store = writer;
            if (!store) violation("cannot make the database", "", error);
            store->set_report_to_stderr(false);
            std::vector<Record> all;
            for (unsigned i = 1; i <= kLongLog; i++)
                all.push_back(twoport_record("BRIDGE01", uint16_t(i)));
            for (unsigned i = 1; i <= 3; i++) {
                all.push_back(twoport_record("B<&>\"'", uint16_t(i)));
                all.push_back(twoport_record("caf\xc3\xa9", uint16_t(i)));
                all.push_back(twoport_record("\xff\x01\x7f\xc3", uint16_t(i)));
                all.push_back(multiport_record("MP1", "400000000001", uint16_t(i)));
                all.push_back(multiport_record("MP1", "40000000\xfe<2", uint16_t(i)));
            }
            for (const Record& r : all)
                if (store->add(r) != 0) violation("the database does not take a record", "");
            if (!store->commit(error)) violation("cannot commit the database", "", error);
            records = all.size();
        }
        auto reader = svc::sqlite::SqliteStore::open(db, error, svc::sqlite::Mode::ReadOnly);
        if (!reader) violation("cannot read the database", "", error);
        std::vector<svc::sqlite::SqliteStore::LogSummary> logs;
        if (!reader->log_summaries(logs, error)) violation("cannot read the logs", "", error);
        state.load(logs);
        routes = std::make_unique<bp::HttpRoutes>(db, 1000, state);
    }
    ~World() {
        routes.reset();
        writer.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

World& world() {
    static World w;
    return w;
}

// ---- parse_target -----------------------------------------------------------

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether decoded could come out of raw: no longer, and made of bytes that
// raw holds, that a %XX of raw stands for, or a space for a '+'; when whole
// (decoded is all of raw decoded), raw itself if it has no '%' (and, in the
// query, no '+').
bool could_decode(std::string_view raw, const std::string& decoded, bool query, bool whole) {
    if (decoded.size() > raw.size()) return false;
    bool given[256] = {};
    bool plain = true;
    for (size_t i = 0; i < raw.size(); i++) {
        given[(unsigned char)raw[i]] = true;
        if (raw[i] == '%') plain = false;
        if (query && raw[i] == '+') given[unsigned(' ')] = true, plain = false;
        if (raw[i] == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 &&
            hex_value(raw[i + 2]) >= 0)
            given[hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2])] = true;
    }
    if (whole && plain && decoded != raw) return false;
    for (unsigned char c : decoded)
        if (!given[c]) return false;
    return true;
}

std::string encoded(const std::string& s) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
            c == '/' || c == '-' || c == '_' || c == '.') {
            out += char(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

void check_target(std::string_view target, const bp::HttpTarget& t, std::string_view input) {
    const size_t q = target.find('?');
    if (!could_decode(target.substr(0, q), t.path, false, true))
        violation("the path holds what the target does not", input, t.path);
    if (q != std::string_view::npos) {
        std::string_view query = target.substr(q + 1);
        query = query.substr(0, query.find('#'));
        size_t pieces = 1;
        for (char c : query) pieces += c == '&';
        if (t.params.size() > pieces) violation("more parameters than the query has parts", input);
        for (const auto& [name, value] : t.params)
            if (!could_decode(query, name, true, false) ||
                !could_decode(query, value, true, false) ||
                name.size() + value.size() > query.size())
                violation("a parameter holds what the query does not", input, name + "=" + value);
    } else if (!t.params.empty()) {
        violation("parameters without a query", input);
    }
    // Encoded back, the parts give the same target.
    std::string again = encoded(t.path);
    for (size_t i = 0; i < t.params.size(); i++)
        again += (i ? "&" : "?") + encoded(t.params[i].first) + "=" + encoded(t.params[i].second);
    const bp::HttpTarget u = bp::parse_target(again);
    if (u.path != t.path || u.params != t.params)
        violation("the target's parts, encoded back, read differently", input, again);
    if (bp::is_api_target(target) != (t.path.rfind("/api/", 0) == 0))
        violation("is_api_target disagrees with the parsed path", input);
}

// ---- answers ----------------------------------------------------------------

bool documented(unsigned status) {
    return status == 200 || status == 400 || status == 404 || status == 503;
}

void check_answer(const bp::HttpAnswer& raw, bool api, std::string_view input) {
    if (!documented(raw.status))
        violation("an answer of an undocumented status", input, std::to_string(raw.status));
    if (raw.type.empty() || raw.body.empty())
        violation("an answer without a type or a body", input);
    if (raw.status >= 400 && (raw.type.rfind("text/plain", 0) != 0 || raw.body.back() != '\n'))
        violation("an error answer that is no line of text", input, raw.body);
    if (!api) return;
    const bp::HttpAnswer a = bp::as_api_error(raw);
    if (a.type != "application/json") violation("an /api/ answer that is not JSON", input, a.type);
    json doc;
    try {
        doc = json::parse(a.body);
    } catch (const std::exception& e) {
        violation("an /api/ answer that JSON does not take", input, e.what());
    }
    if (a.status >= 400 &&
        !(doc.is_object() && doc.size() == 1 && doc.contains("error") && doc["error"].is_string()))
        violation("an /api/ error that is no {\"error\": \"...\"}", input, a.body);
}

// Whether r is one that the selection asks for.
bool selected(const Record& r, const bp::Selection& s, const svc::sqlite::Filter& f) {
    if (!s.bridge.empty() && r.bridge != s.bridge) return false;
    if (!f.any_kind && r.kind != f.kind) return false;
    if (!f.port.empty() && (r.kind != Kind::MultiPort || r.port != f.port)) return false;
    uint32_t t;
    if (r.kind == Kind::TwoPort) {
        sPERFDBREC rec;
        memcpy(&rec, r.bytes.data(), sizeof rec);
        t = rec.lTime;
    } else {
        sMPPERFDBREC rec;
        memcpy(&rec, r.bytes.data(), sizeof rec);
        t = uint32_t(rec.lLongSeconds);
    }
    const int64_t seconds = int64_t(t) - 86400;
    if (f.since && seconds < *f.since) return false;
    if (f.until && seconds > *f.until) return false;
    return true;
}

void check_rows(World& w, bp::HttpRouted& r, std::string_view input) {
    const bool records = r.body == bp::HttpRouted::Body::RecordLines;
    w.routes->open(r);
    if (r.body == bp::HttpRouted::Body::Whole) {
        check_answer(r.answer, records, input);
        return;
    }
    if (!r.rows) violation("an opened answer without its rows", input);
    std::vector<Record> got;
    std::string line, error;
    for (unsigned step = 0; !r.rows->done(); step++) {
        if (step > 4 * (w.records / bp::RowPager::kPageRows + 2))
            violation("the rows do not end", input);
        if (!r.rows->next(
                [&](const Record& rec) {
                    if (records) {
                        bp::record_json(line, rec);
                        if (line.empty() || line.back() != '\n')
                            violation("a record line without its newline", input, line);
                        try {
                            (void)json::parse(line);
                        } catch (const std::exception& e) {
                            violation("a record line that JSON does not take", input, line);
                        }
                    }
                    got.push_back(rec);
                },
                error))
            violation("reading the rows failed", input, error);
    }
    if (got.size() > w.records) violation("more rows than the database holds", input);
    if (records) {
        if (r.selection.limit && got.size() > r.selection.limit)
            violation("more rows than the limit", input);
        for (const Record& rec : got)
            if (!selected(rec, r.selection, r.filter))
                violation("a row that the selection does not ask for", input, rec.bridge);
    } else {
        for (const Record& rec : got)
            if (rec.bridge != r.bridge) violation("a bridge page with another's rows", input);
        bp::HttpAnswer page = w.routes->bridge_page(r.bridge, got, r);
        check_answer(page, false, input);
    }
}

void check_routes(World& w, std::string_view target, const bp::HttpTarget& t,
                  std::string_view input) {
    if (target.size() > bp::http_bounds::kTargetLimit)
        return;  // the server answers 414 before the routes
    const bool api = t.path.rfind("/api/", 0) == 0;
    bp::HttpRouted r;
    try {
        r = w.routes->get(target);
        if (r.body == bp::HttpRouted::Body::Whole)
            check_answer(r.answer, api, input);
        else
            check_rows(w, r, input);
    } catch (const std::exception& e) {
        violation("a route threw", input, e.what());
    }
}

// An error's text of any bytes, as an /api/ answer: JSON, and the text
// itself when it is UTF-8.
void check_api_error(std::string_view text, std::string_view input) {
    const std::string s(text);
    const bp::HttpAnswer a = bp::as_api_error(bp::text_answer(400, s));
    json doc;
    try {
        doc = json::parse(a.body);
    } catch (const std::exception& e) {
        violation("as_api_error made what JSON does not take", input, e.what());
    }
    bool utf8 = true;
    try {
        (void)json(s).dump();
    } catch (const json::type_error&) {
        utf8 = false;
    }
    if (utf8 && doc.value("error", std::string("\x01")) != s)
        violation("as_api_error changed a UTF-8 text", input, a.body);
}

// ---- loopback_host ----------------------------------------------------------

bool numeric_loopback(const std::string& name) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    addrinfo* res = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return false;
    bool loop = res != nullptr;
    for (addrinfo* p = res; p; p = p->ai_next) {
        if (p->ai_family == AF_INET) {
            const auto* a = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
            loop = loop && (ntohl(a->sin_addr.s_addr) >> 24) == 127;
        } else if (p->ai_family == AF_INET6) {
            const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(p->ai_addr)->sin6_addr;
            loop = loop &&
                   (IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127));
        } else {
            loop = false;
        }
    }
    freeaddrinfo(res);
    return loop;
}

void check_host(std::string_view host, std::string_view input) {
    if (!bp::loopback_host(host)) return;
    for (char c : host)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '.' || c == ':' || c == '[' || c == ']'))
            violation("a loopback Host with a byte no such name has", input);
    // The name without its port.
    std::string_view name = host;
    if (!name.empty() && name.front() == '[') {
        const size_t close = name.find(']');
        name = name.substr(1, close - 1);
    } else if (const size_t colon = name.rfind(':'); colon != std::string_view::npos) {
        name = name.substr(0, colon);
    }
    std::string lower(name);
    for (char& c : lower) c = char(std::tolower((unsigned char)c));
    if (lower != "localhost" && !numeric_loopback(lower))
        violation("a Host taken for the loopback that is none", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = world();
    // Target and host in buffers of exactly their size, so that a read past
    // them is caught.
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t nl = input.find('\n');
    const std::string_view target_part = input.substr(0, nl);
    const std::string_view host_part = nl == std::string_view::npos ? input : input.substr(nl + 1);
    std::unique_ptr<char[]> target_buf(new char[std::max<size_t>(target_part.size(), 1)]);
    std::unique_ptr<char[]> host_buf(new char[std::max<size_t>(host_part.size(), 1)]);
    memcpy(target_buf.get(), target_part.data(), target_part.size());
    memcpy(host_buf.get(), host_part.data(), host_part.size());
    const std::string_view target(target_buf.get(), target_part.size());
    const std::string_view host(host_buf.get(), host_part.size());

    const bp::HttpTarget t = bp::parse_target(target);
    check_target(target, t, input);
    check_routes(w, target, t, input);
    check_api_error(target, input);
    check_host(host, input);
    return 0;
}
