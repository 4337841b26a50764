// The live server's HTTP side in-process on 127.0.0.1, against real
// databases: the records API equal to `records --format json` with the same
// options, the logs and health answers, hostile requests, slow connections,
// escaping in the pages, and reads beside a live writer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bridgeperf/http_server.h"
#include "bridgeperf/serve_state.h"
#include "services/sqlite/sqlite_store.h"
#include "tests/cli_support.h"
#include "tests/support.h"

namespace {

using json = nlohmann::json;
using svc::db::Kind;
using svc::sqlite::Mode;
using svc::sqlite::SqliteStore;
using Clock = std::chrono::steady_clock;

Outcome Program(TempDir& dir, std::vector<std::string> args) {
    RunIo io;
    io.out_base = dir.Fresh("run");
    return RunProgram(PNPFN_BRIDGEPERF_EXE, std::move(args), io);
}

int Connect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends raw bytes and reads the answer until the server closes or `limit`
// passes.
std::string Raw(int port, const std::string& request,
                std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    int fd = Connect(port);
    if (fd < 0) return "";
    for (size_t at = 0; at < request.size();) {
        ssize_t n = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += size_t(n);
    }
    std::string out;
    const auto end = Clock::now() + limit;
    char buf[8192];
    // Done at the server's close, or once the body its Content-Length
    // announces is in.
    auto complete = [&] {
        const size_t head = out.find("\r\n\r\n");
        if (head == std::string::npos) return false;
        const size_t at = out.find("Content-Length: ");
        if (at == std::string::npos || at > head) return false;
        return out.size() >= head + 4 + std::stoul(out.substr(at + 16));
    };
    while (Clock::now() < end && !complete()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    ::close(fd);
    return out;
}

// A server over a replay of a simulated LAN: four two-port bridges and a
// multiport one with two ports, a day of five-minute intervals (more
// records than one page of the streamed answer).
class HttpServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        TempDir& d = *dir_;
        ASSERT_EQ(Program(d, {"simulate", "--out", d / "", "--twoport", "4", "--multiport", "1",
                              "--ports", "2", "--hours", "24", "--interval", "300"})
                      .status,
                  0);
        Outcome r = Program(d, {"replay", "--directory", d / "directory.json", "--capture",
                                d / "capture.jsonl", "--db", Db()});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string error;
        auto reader = SqliteStore::open(Db(), error, Mode::ReadOnly);
        ASSERT_TRUE(reader) << error;
        std::vector<SqliteStore::LogSummary> logs;
        ASSERT_TRUE(reader->log_summaries(logs, error)) << error;
        state_ = new bp::ServeState();
        state_->load(logs);
        server_ = new bp::HttpServer(Db(), 1000, *state_);
        ASSERT_TRUE(server_->bind("127.0.0.1", 0, error)) << error;
        server_->start();
    }
    static void TearDownTestSuite() {
        delete server_;
        delete state_;
        delete dir_;
    }
    static std::string Db() { return *dir_ / "perf.db"; }
    static int Port() { return server_->port(); }
    static httplib::Result Get(const std::string& target) {
        httplib::Client c("127.0.0.1", Port());
        c.set_read_timeout(30, 0);
        return c.Get(target.c_str());
    }
    static std::string Records(std::vector<std::string> args) {
        args.insert(args.begin(), {"records", "--db", Db(), "--format", "json"});
        Outcome r = Program(*dir_, args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    static TempDir* dir_;
    static bp::ServeState* state_;
    static bp::HttpServer* server_;
};
TempDir* HttpServerTest::dir_ = nullptr;
bp::ServeState* HttpServerTest::state_ = nullptr;
bp::HttpServer* HttpServerTest::server_ = nullptr;

// The same selections through the API and through `records`: the same
// lines, byte for byte.
TEST_F(HttpServerTest, RecordsEqualRecordsJsonWithTheSameOptions) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"", {}},
        {"?bridge=BRIDGE02", {"--bridge", "BRIDGE02"}},
        {"?kind=multiport", {"--kind", "multiport"}},
        {"?port=400000C90002", {"--port", "400000C90002"}},
        {"?port=2&bridge=BRIDGE01", {"--port", "2", "--bridge", "BRIDGE01"}},
        {"?since=1992-06-15%2012:00:00&until=1992-06-15%2018:00:00",
         {"--since", "1992-06-15 12:00:00", "--until", "1992-06-15 18:00:00"}},
        {"?limit=7", {"--limit", "7"}},
        {"?kind=twoport&limit=300", {"--kind", "twoport", "--limit", "300"}},
        {"?since=2030-01-01%2000:00:00", {"--since", "2030-01-01 00:00:00"}},
    };
    size_t all = 0;
    for (const auto& [query, args] : cases) {
        auto res = Get("/api/v1/records" + query);
        ASSERT_TRUE(res) << query;
        EXPECT_EQ(res->status, 200) << query << ": " << res->body;
        const std::string want = Records(args);
        EXPECT_EQ(res->body, want) << query;
        if (query.empty()) all = SplitLines(want).size();
    }
    EXPECT_GT(all, 600u) << "the whole answer spans several pages";
    auto head = httplib::Client("127.0.0.1", Port()).Head("/api/v1/records");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->body, "");
}

// One object per log, sorted by bridge, kind, port, each with its count and
// its newest record as `records --format json` writes it.
TEST_F(HttpServerTest, LogsAndHealth) {
    auto res = Get("/api/v1/logs");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    const json logs = json::parse(res->body);
    ASSERT_EQ(logs.size(), 6u);
    for (const json& log : logs) {
        const std::string bridge = log["bridge"];
        std::vector<std::string> args = {"--bridge", bridge};
        if (!log["port"].is_null()) args.insert(args.end(), {"--port", log["port"]});
        const auto lines = SplitLines(Records(args));
        EXPECT_EQ(log["records"], lines.size()) << bridge;
        EXPECT_EQ(log["newest"], json::parse(lines.back())) << bridge;
    }
    EXPECT_EQ(logs[0]["bridge"], "BRIDGE01");
    EXPECT_EQ(logs[4]["port"], "400000C90001");
    EXPECT_EQ(logs[5]["port"], "400000C90002");

    auto h = Get("/healthz");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
    EXPECT_EQ(h->body, "ok\n");
    auto m = Get("/metrics");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->status, 200);
    EXPECT_NE(m->body.find("bridgeperf_log_records{bridge=\"BRIDGE01\""), std::string::npos);
    EXPECT_EQ(m->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
}

// Requests a read-only server refuses, each with an answer that says why.
TEST_F(HttpServerTest, HostileRequests) {
    struct Case {
        std::string request;
        int status;
        std::string says;  // in the body, or a header line
    };
    const std::string long_url = "GET /api/v1/records?bridge=" + std::string(20000, 'A') +
                                 " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    const std::vector<Case> cases = {
        {"GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404, "/nothing"},
        {"POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc",
         405, "Allow: GET, HEAD"},
        {"PUT /api/v1/records HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: "
         "close\r\n\r\n",
         405, "read-only"},
        {"DELETE / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 405, "Allow: GET, HEAD"},
        {"GET /api/v1/records?colour=red HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 400,
         "\"colour\""},
        {"GET /api/v1/records?since=yesterday HTTP/1.1\r\nConnection: close\r\n\r\n", 400, "since"},
        {"GET /api/v1/records?until=1992-13-01%2000:00:00 HTTP/1.1\r\nConnection: close\r\n\r\n",
         400, "until"},
        {"GET /api/v1/records?limit=0 HTTP/1.1\r\nConnection: close\r\n\r\n", 400, "limit"},
        {"GET /api/v1/records?limit=12x HTTP/1.1\r\nConnection: close\r\n\r\n", 400, "limit"},
        {"GET /api/v1/records?kind=ring HTTP/1.1\r\nConnection: close\r\n\r\n", 400, "kind"},
        {"GET /api/v1/records?bridge=A&bridge=B HTTP/1.1\r\nConnection: close\r\n\r\n", 400,
         "\"bridge\""},
        {"GET /api/v1/records?bridge=NOSUCH HTTP/1.1\r\nConnection: close\r\n\r\n", 404, "NOSUCH"},
        {"GET /metrics?debug=1 HTTP/1.1\r\nConnection: close\r\n\r\n", 400, "\"debug\""},
        {"GET /bridge/NOSUCH HTTP/1.1\r\nConnection: close\r\n\r\n", 404, "NOSUCH"},
        {long_url, 414, ""},
        {"GARBAGE\r\n\r\n", 400, ""},
        {"GET / HTTP/1.1\r\n" + std::string(9000, 'X') + "\r\n\r\n", 400, ""},
    };
    for (const Case& c : cases) {
        const std::string answer = Raw(Port(), c.request);
        const std::string head = answer.substr(0, answer.find("\r\n"));
        EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status))
            << c.request.substr(0, 80) << "\n"
            << answer.substr(0, 300);
        EXPECT_NE(answer.find(c.says), std::string::npos) << c.request.substr(0, 80) << "\n"
                                                          << answer.substr(0, 300);
    }
}

// Connections that send half a request and stall hold no thread for long:
// a normal request still gets its answer, within a bounded time.
TEST_F(HttpServerTest, SlowConnectionsDoNotStopOthers) {
    std::vector<int> slow;
    for (int i = 0; i < 80; i++) {
        int fd = Connect(Port());
        ASSERT_GE(fd, 0);
        const std::string part = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
        ASSERT_GT(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), 0);
        slow.push_back(fd);
    }
    const auto t0 = Clock::now();
    const std::string answer = Raw(Port(), "GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n",
                                   std::chrono::milliseconds(20000));
    const auto took = Clock::now() - t0;
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer;
    EXPECT_LT(took, std::chrono::seconds(12));
    for (int fd : slow) ::close(fd);
}

// A server over a database that a live writer holds open: hostile names in
// the records, records committed while the server runs, health after a
// failed commit.
class HttpServerLive : public HostServicesTest {
protected:
    void SetUp() override {
        HostServicesTest::SetUp();
        std::string error;
        writer_ = SqliteStore::open(db_, error);
        ASSERT_TRUE(writer_) << error;
        writer_->set_report_to_stderr(false);
        state_.load({});
        writer_->set_commit_listener(
            [&](const SqliteStore::CommittedRecord& r) { state_.record_committed(r); });
        server_ = std::make_unique<bp::HttpServer>(db_, 1000, state_);
        ASSERT_TRUE(server_->bind("127.0.0.1", 0, error)) << error;
        server_->start();
    }
    void TearDown() override {
        server_.reset();
        writer_.reset();
        HostServicesTest::TearDown();
        svc::reset_all();
    }
    void Add(Kind kind, const std::string& bridge, uint16_t seq, const std::string& port = "") {
        auto bytes = StoredRecordBytes(kind, bridge, seq, port, uint8_t(seq));
        PutLe(bytes,
              kind == Kind::TwoPort ? offsetof(sPERFDBREC, lTime)
                                    : offsetof(sMPPERFDBREC, lLongSeconds),
              kStampBase + 900u * seq, 4);
        ASSERT_EQ(writer_->add_bytes(kind, bytes.data()), 0);
    }
    void Commit() {
        std::string error;
        ASSERT_TRUE(writer_->commit(error)) << error;
        state_.commit_done(0.001, {});
    }
    httplib::Result Get(const std::string& target) {
        httplib::Client c("127.0.0.1", server_->port());
        c.set_read_timeout(10, 0);
        return c.Get(target.c_str());
    }
    TempDir dir_;
    std::string db_ = dir_ / "perf.db";
    std::unique_ptr<SqliteStore> writer_;
    bp::ServeState state_;
    std::unique_ptr<bp::HttpServer> server_;
};

// The server's readers see what the writer commits while it runs (never a
// stale, immutable view of the file).
TEST_F(HttpServerLive, RecordsCommittedWhileServingAreAnswered) {
    Add(Kind::TwoPort, "BRIDGE01", 1);
    Commit();
    EXPECT_TRUE(std::filesystem::exists(db_ + "-wal")) << "readers must not open it immutable";
    auto one = Get("/api/v1/records");
    ASSERT_TRUE(one);
    EXPECT_EQ(SplitLines(one->body).size(), 1u);
    Add(Kind::TwoPort, "BRIDGE01", 2);
    Add(Kind::MultiPort, "MPBRG", 1, "400000C90001");
    Commit();
    auto three = Get("/api/v1/records");
    ASSERT_TRUE(three);
    EXPECT_EQ(SplitLines(three->body).size(), 3u);
    auto logs = Get("/api/v1/logs");
    ASSERT_TRUE(logs);
    EXPECT_EQ(json::parse(logs->body).size(), 2u);
    // The page a browser opens holds the new record's log.
    auto page = Get("/");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("data-log=\"multiport/MPBRG/400000C90001\""), std::string::npos);
    EXPECT_NE(page->body.find("id=\"logs\""), std::string::npos);

    state_.commit_failed("perf.db: cannot commit 2 records: disk is full");
    auto h = Get("/healthz");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 503);
    EXPECT_EQ(h->body, "perf.db: cannot commit 2 records: disk is full\n");
}

// A bridge named "<script>" and a port text with markup: escaped in every
// page and in the rows the script inserts; the pages load nothing from
// elsewhere.
TEST_F(HttpServerLive, HostileNamesAreEscapedInThePages) {
    Add(Kind::TwoPort, "<script>", 1);
    Add(Kind::MultiPort, "\"><img", 1, "<b>'&x</b>");
    Commit();
    for (const std::string target :
         {"/", "/bridge/%3Cscript%3E", "/bridge/%22%3E%3Cimg", "/api/v1/dashboard"}) {
        auto res = Get(target);
        ASSERT_TRUE(res) << target;
        EXPECT_EQ(res->status, 200) << target << res->body;
        std::string body = res->body;
        if (target == "/api/v1/dashboard") body = json::parse(body)["rows"].get<std::string>();
        EXPECT_EQ(body.find("<script>"), std::string::npos) << target;
        EXPECT_EQ(body.find("<img"), std::string::npos) << target;
        EXPECT_EQ(body.find("<b>"), std::string::npos) << target;
        if (target[1] != 'a') {
            EXPECT_NE(res->get_header_value("Content-Security-Policy").find("default-src 'self'"),
                      std::string::npos);
            EXPECT_EQ(body.find("http://"), body.find("http://www.w3.org/2000/svg")) << target;
        }
    }
    auto page = Get("/");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("&lt;script&gt;"), std::string::npos);
    EXPECT_NE(page->body.find("data-log=\"twoport/&lt;script&gt;/\""), std::string::npos);
    auto js = Get("/static/dashboard.js");
    ASSERT_TRUE(js);
    EXPECT_EQ(js->status, 200);
}

// A port another program holds is named in the error.
TEST_F(HttpServerLive, BindFailsNamingTheAddress) {
    bp::HttpServer other(db_, 1000, state_);
    std::string error;
    EXPECT_FALSE(other.bind("127.0.0.1", server_->port(), error));
    EXPECT_NE(error.find("127.0.0.1:" + std::to_string(server_->port())), std::string::npos)
        << error;
}

}  // namespace
