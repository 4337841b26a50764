// Reads the store's log index out of the file: each log's row, slots,
// times, sums and kept report from the logs and log_slots tables, and each
// bridge's latest record (version 5 on); or, for an older file, every
// record put in its log's slot.  Nothing else: the store lays its batch over
// what this reads, and reads again whenever another program wrote.
#ifndef PNPFN_SERVICES_SQLITE_INDEX_FILE_H
#define PNPFN_SERVICES_SQLITE_INDEX_FILE_H

#include <string>

#include "services/sqlite/log_index.h"

struct sqlite3;

namespace svc::sqlite {

class Reader;

// The index of a file of schema version `version` (db: the reader's
// connection), as of the caller's read
// transaction (or of each statement, without one).  False with error
// (without the file's name); missing_row tells that the logs name a record
// the file does not hold.
bool read_index(sqlite3* db, Reader& reader, int version, Index& index, bool& missing_row,
                std::string& error);

// Every record put in its log's slot, in order of addition (a slot seen
// twice keeps the later row; the earlier goes to the index's orphans), each
// bridge's latest record, and the logs' newest times (version 3 on): the
// index of a file before version 5, and what the upgrade writes the slots
// from.
bool index_of_records(Reader& reader, int version, Index& index, std::string& error);

}  // namespace svc::sqlite

#endif
