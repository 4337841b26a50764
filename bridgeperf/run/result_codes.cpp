// The one table of result meanings.  The codes are the library's
// (twoport/qavpnpfn.h, multiport/qavpnmp.h) and the host services'
// (host/host_services.h); 263 means the same in both modules.
#include "bridgeperf/run/result_codes.h"

#include "host/host_services.h"
#include "multiport/qavpnmp.h"
#include "twoport/qavpnpfn.h"

namespace bp {
namespace {

struct Meaning {
    long long rc;
    const char* words;
};

// The search takes the first entry whose rc matches, so a second entry with the same value would
// never be reached. Every text but the one for 0 says that the report was not stored, and a new
// failure code's text should keep to that.
constexpr Meaning kMeanings[] = {
    {0, "stored"},
    {MP_RC_NO_RECORD, "no port counter record to decode into: not stored"},
    {TP_RC_NO_PORT, "the report matches neither port of the bridge: not stored"},
    {MP_RC_BAD_REPORT, "the report could not be decoded: not stored"},
    {TP_RC_NO_REPORT, "no report: not stored"},
    {TP_RC_NO_MEMORY, "no memory for a history node: not stored"},
    {BR_NO_SUCH_HANDLE, "bridge or port not in the directory: not stored"},
    {BR_NO_MORE_PORTS, "the bridge has too few ports in the directory: not stored"},
    {BR_BAD_INFO_LEVEL, "the directory was asked for an unknown level: not stored"},
    {DB_NO_RECORD, "the database holds no record of the bridge: not stored"},
    {DB_FAILED, "the database failed: not stored"},
    {DB_UNKNOWN_REQUEST, "a record number or request the database does not know: not stored"},
    {DB_NOT_NEWER, "not newer than its log: not stored again"},
    {TP_RC_PURGED, "purge requested: history dropped, not stored"},
    {TP_RC_NO_LOG_LIMIT, "log limit 0: not stored"},
    {PRNPA_NOT_FOUND, "a subvector or subfield is missing from the report: not stored"},
    {PRNPA_MALFORMED_REPORT, "malformed report: not stored"},
    {PRNPA_WRONG_KEY, "the report has the wrong key: not stored"},
    {PRNPA_MALFORMED_TABLE, "malformed parser table: not stored"},
};

// The codes the two modules share mean the same in both.
constexpr bool same(int a, int b) { return a == b; }
// The table lists these four only under their TP_ names, so a multiport result finds its words
// only while the values agree; if one header changes alone, the build stops here.
static_assert(same(MP_RC_NO_REPORT, TP_RC_NO_REPORT) && same(MP_RC_NO_MEMORY, TP_RC_NO_MEMORY) &&
              same(MP_RC_PURGED, TP_RC_PURGED) && same(MP_RC_NO_LOG_LIMIT, TP_RC_NO_LOG_LIMIT));

}  // namespace

// Searches the table from the top. The result is never null: an unlisted code gets a fixed text,
// and since the texts are all string literals, the caller may keep the pointer and frees nothing.
const char* result_meaning(long long rc) {
    for (const Meaning& m : kMeanings)
        if (m.rc == rc) return m.words;
    return "unknown code";
}

}  // namespace bp
