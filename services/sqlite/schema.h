// The schema of the SQLite performance database: the table that keeps each
// record's bytes, and the views that read every field out of them.  The
// store runs these scripts; docs/database.md describes what they make.
#ifndef PNPFN_SERVICES_SQLITE_SCHEMA_H
#define PNPFN_SERVICES_SQLITE_SCHEMA_H

#include <string>

namespace svc::sqlite::schema {

// Marks the file as ours ("PNPF"); user_version is the schema version.
// Version 1 stored every field in a column of its own and kept the log slot
// as a unique key; version 2 stores only the bytes and derives the columns.
inline constexpr int kApplicationId = 0x504E5046;
inline constexpr int kVersion = 2;

// Makes a new, empty file ours: page size, table, views, marks, in one
// transaction.
std::string create_sql();

// Moves the records of a version 1 file into the present schema, in their
// order, in one transaction.
std::string upgrade_sql();

}  // namespace svc::sqlite::schema

#endif
