// The byte layouts of the two stored records, as tables of named fields
// taken from the library's record structs.
//
// The SQLite store names its columns after these fields and the records
// command prints them; both decode the stored bytes through this one table,
// so a field can only be read at the offset and width the record has.
#ifndef PNPFN_SERVICES_RECORD_LAYOUT_H
#define PNPFN_SERVICES_RECORD_LAYOUT_H

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "services/perfdb.h"

namespace svc::layout {

enum class Type : uint8_t {
    Text,  // characters, up to the first zero byte within the field
    U16,
    I16,
    U32,
    I32,  // little-endian integers
    F64,  // little-endian IEEE 754 double
};

struct Field {
    const char* name;
    uint16_t offset;
    uint8_t width;
    Type type;
};

std::span<const Field> fields(db::Kind kind);
// The performance notification (type 3, QAVPD801) that two-port reports send.
std::span<const Field> notification_fields();
const Field* find(db::Kind kind, std::string_view name);  // null when the kind has none
size_t record_size(db::Kind kind);

const char* kind_name(db::Kind kind);  // "twoport" / "multiport"
bool kind_from_name(std::string_view name, db::Kind& kind);

// Readers; rec holds record_size(kind) bytes.
bool is_integer(const Field& f);
int64_t integer(const Field& f, const uint8_t* rec);
double real(const Field& f, const uint8_t* rec);
// The text of a Text field: bytes up to the first zero, any byte outside
// printable ASCII shown as \xNN so that no output format is broken by it.
std::string text(const Field& f, const uint8_t* rec);
// Any field as text: integers in decimal, doubles as whole numbers when they
// are whole (byte counters always are), otherwise shortest round-trip form.
std::string display(const Field& f, const uint8_t* rec);

// Values that every record has, whatever its kind.
uint32_t seconds(db::Kind kind, const uint8_t* rec);   // lTime / lLongSeconds as unsigned
uint32_t interval(db::Kind kind, const uint8_t* rec);  // lIntervalSeconds as unsigned

// A record's seconds count from 1969-12-31 00:00:00, one day before Unix
// time's start, as the library counts report times (GetlTime): Unix time is
// the record's seconds less this.
inline constexpr int64_t kRecordEpochAhead = 86400;
// The record's time as Unix time.
inline int64_t unix_time(db::Kind kind, const uint8_t* rec) {
    return int64_t(seconds(kind, rec)) - kRecordEpochAhead;
}

}  // namespace svc::layout

#endif
