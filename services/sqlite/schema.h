// The schema of the SQLite performance database: the table that keeps each
// record's bytes, and the views that read every field out of them.  The
// store runs these scripts; docs/database.md describes what they make.
#ifndef PNPFN_SERVICES_SQLITE_SCHEMA_H
#define PNPFN_SERVICES_SQLITE_SCHEMA_H

#include <string>

namespace svc::sqlite::schema {

// Marks the file as ours ("PNPF"); user_version is the schema version.
// Version 1 stored every field in a column of its own and kept the log slot
// as a unique key; version 2 stores only the bytes and derives the columns;
// version 3 adds the newest report time of each log; version 4 keeps each
// record's counter falls beside it and gives the views a time column;
// version 5 keeps each record's log and number beside it, indexed, and each
// log's record count and newest row; version 6 keeps each log's newest report,
// with which a start primes the library's history, and its limit; version 7
// keeps the consolidated series of each log's port groups.
inline constexpr int kApplicationId = 0x504E5046;
inline constexpr int kVersion = 7;

// The SQL function, kind and raw to the record's falls at the default media
// speed, that the step to version 4 calls: the store defines it on its
// connection before it upgrades a file.
inline constexpr const char* kFallsFunction = "bridgeperf_counter_falls";

// Makes a new, empty file ours: page size, tables, views, marks, in one
// transaction.
std::string create_sql();

// The steps that take a file of version `from` (1 or later) to kVersion,
// each in turn, ending with the new user_version; the caller runs them in
// one transaction of its own.  Empty when from is kVersion or later.  Every
// schema change adds one step here, so that any older file takes the same
// path.
std::string upgrade_sql(int from);

// Expressions over the kind and raw columns that every version has: a
// record's lTime / lLongSeconds as unsigned (the views' seconds), its bridge
// name, its port ('' for a two-port record) and its number.
std::string seconds_sql();
std::string bridge_sql();
std::string bridge_port_sql();
std::string seq_sql();

}  // namespace svc::sqlite::schema

#endif
