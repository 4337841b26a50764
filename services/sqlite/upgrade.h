// Upgrades a file of an older schema version to this program's, or works
// its logs out again from its records: nothing else of the store.
#ifndef PNPFN_SERVICES_SQLITE_UPGRADE_H
#define PNPFN_SERVICES_SQLITE_UPGRADE_H

#include <string>

struct sqlite3;

namespace svc::sqlite {

class Reader;
class Writer;
struct Index;

// In one transaction of its own: the whole file checked first (SQLite's
// quick check, and every record read: a file found unsound is left as it
// is), then the schema's steps, the writer's statements prepared, and, for
// a file before version 5, every log's slots, first row and traffic sums
// worked out of its records.  version, the file's (the reader reads
// through it), is schema::kVersion once the steps ran.  False with error
// (without the file's name), the file unchanged.
// worked, when given, receives the index worked out (its slots knowing
// their rows' traffic), for the index read from the file next to take.
bool upgrade_file(sqlite3* db, int& version, Reader& reader, Writer& writer, std::string& error,
                  Index* worked = nullptr);

// Within the caller's write transaction, the file at schema::kVersion:
// every log's row, slots, first row and traffic sums worked out of the
// records there are, and written as a commit writes them (the rows that a
// later one of their slot replaced are deleted).  The upgrade's last step,
// and the repair of a file whose logs name records it no longer holds.
bool rebuild_logs(Reader& reader, Writer& writer, std::string& error, Index* worked = nullptr);

}  // namespace svc::sqlite

#endif
