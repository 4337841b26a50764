// The field tables of the two-port and the multiport database record and of
// the performance notification, taken from the library's own structs: every
// offset, width and type follows from the member, so the tables cannot drift
// from what the library writes.
#include "services/record_layout.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "multiport/qavpnmp.h"
#include "services/notify.h"
#include "twoport/qavpnpfn.h"

namespace svc::layout {
namespace {

// How a member of a library record is read: texts are char arrays (or one
// char), numbers are read with their own width and sign.
template <typename M>
constexpr Type type_of() {
    // The array's length reaches the table through sizeof, so only the element type is checked
    // here.
    if constexpr (std::is_array_v<M>) {
        static_assert(std::is_same_v<std::remove_extent_t<M>, char>);
        return Type::Text;
    } else if constexpr (std::is_same_v<M, char>) {
        return Type::Text;
    } else if constexpr (std::is_same_v<M, uint16_t>) {
        return Type::U16;
    } else if constexpr (std::is_same_v<M, int16_t>) {
        return Type::I16;
    } else if constexpr (std::is_same_v<M, uint32_t>) {
        return Type::U32;
    } else if constexpr (std::is_same_v<M, int32_t>) {
        return Type::I32;
    } else {
        // The condition depends on M, so it is checked only when this branch is instantiated: an
        // unsupported member type stops the build instead of being read as a double.
        static_assert(std::is_same_v<M, double>, "a record member of a type no reader knows");
        return Type::F64;
    }
}

// The name is the member's own spelling, so renaming a member also changes the name find()
// matches. Offset and width are constants inside braces, where narrowing is an error: a member
// wider than 255 bytes fails to compile instead of being cut to the uint8_t width.
#define FIELD(record, member)                                      \
    Field {                                                        \
#member, offsetof(record, member), sizeof(record::member), \
            type_of < decltype(record::member)>()                  \
    }

// The counters come from the same lists the library declares its records by,
// so their names and order are the records' own.
#define TWOPORT_COUNTER(type, name) FIELD(sPERFDBREC, name),
#define MULTIPORT_COUNTER(kind, name, entry, key) FIELD(sMPPERFDBREC, name),

// The counter list supplies a comma after each entry, which is why none stands between it and
// usSequenceNo. Entries must keep the record's member order, or the tiles() assertion fails.
constexpr Field kTwoPort[] = {
    FIELD(sPERFDBREC, achBridgeName), FIELD(sPERFDBREC, achTime),
    FIELD(sPERFDBREC, achDate),       FIELD(sPERFDBREC, lIntervalSeconds),
    FIELD(sPERFDBREC, achSegment1),   FIELD(sPERFDBREC, achSegment2),
    FIELD(sPERFDBREC, chBridgeNum),   TP_COUNTERS(TWOPORT_COUNTER) FIELD(sPERFDBREC, usSequenceNo),
    FIELD(sPERFDBREC, lTime),
};

constexpr Field kMultiPort[] = {
    FIELD(sMPPERFDBREC, achBridgeName),
    FIELD(sMPPERFDBREC, achTime),
    FIELD(sMPPERFDBREC, achDate),
    FIELD(sMPPERFDBREC, lIntervalSeconds),
    FIELD(sMPPERFDBREC, achAdapAddr),
    FIELD(sMPPERFDBREC, achSegment),
    FIELD(sMPPERFDBREC, chBridgeNum),
    MP_COUNTERS(MULTIPORT_COUNTER) FIELD(sMPPERFDBREC, usSequenceNo),
    FIELD(sMPPERFDBREC, lLongSeconds),
};

// Served only by notification_fields(): it belongs to no db::Kind, so fields() and find() never
// return it.
constexpr Field kNotification[] = {
    FIELD(QAVPD801, achBrgName),
    FIELD(QAVPD801, achSeg1),
    FIELD(QAVPD801, achSeg2),
    FIELD(QAVPD801, dBBytesForwarded1),
    FIELD(QAVPD801, dBBytesForwarded2),
    FIELD(QAVPD801, ulBFramesForwarded1),
    FIELD(QAVPD801, ulBFramesForwarded2),
    FIELD(QAVPD801, dNonBBytesForwarded1),
    FIELD(QAVPD801, dNonBBytesForwarded2),
    FIELD(QAVPD801, ulNonBFramesForwarded1),
    FIELD(QAVPD801, ulNonBFramesForwarded2),
    FIELD(QAVPD801, dBytesDiscLinkError1),
    FIELD(QAVPD801, dBytesDiscLinkError2),
    FIELD(QAVPD801, ulFramesDiscLinkError1),
    FIELD(QAVPD801, ulFramesDiscLinkError2),
    FIELD(QAVPD801, ulFramesDiscSegInop1),
    FIELD(QAVPD801, ulFramesDiscSegInop2),
    FIELD(QAVPD801, ulFramesDiscOther1),
    FIELD(QAVPD801, ulFramesDiscOther2),
    FIELD(QAVPD801, ulFramesNotRecCong1),
    FIELD(QAVPD801, ulFramesNotRecCong2),
    FIELD(QAVPD801, ulFramesNotRecFiltered1),
    FIELD(QAVPD801, ulFramesNotRecFiltered2),
};

#undef TWOPORT_COUNTER
#undef MULTIPORT_COUNTER
#undef FIELD

// The bytes a reader of the type takes; 0 for a text, which takes the width.
constexpr unsigned type_width(Type type) {
    switch (type) {
        case Type::U16:
        case Type::I16:
            return 2;
        case Type::U32:
        case Type::I32:
            return 4;
        case Type::F64:
            return 8;
        case Type::Text:
            break;
    }
    return 0;
}

// Each table lists every member of its record, in order: the fields tile
// the record with no gap and no overlap, and a number's reader takes
// exactly the member's bytes.
constexpr bool tiles(std::span<const Field> fields, size_t size) {
    size_t at = 0;
    for (const Field& f : fields) {
        // Padding shows up here: a 2-byte member at 0 followed by a 4-byte one at 4 leaves at = 2
        // against offset 4. A skipped or swapped entry fails the same way.
        if (f.offset != at) return false;
        if (f.type != Type::Text && type_width(f.type) != f.width) return false;
        at += f.width;
    }
    // Catches what the loop cannot: a last member left out of the table, or padding at the
    // record's end.
    return at == size;
}
static_assert(tiles(kTwoPort, sizeof(sPERFDBREC)));
static_assert(tiles(kMultiPort, sizeof(sMPPERFDBREC)));
static_assert(tiles(kNotification, sizeof(QAVPD801)));
static_assert(sizeof(QAVPD801) == notify::kPerfNotificationSize);

uint64_t le(const uint8_t* bytes, unsigned width) {
    uint64_t value = 0;
    // Widening comes before the shift because a 32-bit int cannot be shifted by 32 or more. Going
    // byte by byte works on a host of either byte order and needs no alignment: 34 12 gives 0x34 |
    // 0x1200 = 0x1234.
    for (unsigned i = 0; i < width; i++) value |= uint64_t(bytes[i]) << (8 * i);
    return value;
}

}  // namespace

std::span<const Field> fields(db::Kind kind) {
    if (kind == db::Kind::TwoPort) return kTwoPort;
    return kMultiPort;
}

std::span<const Field> notification_fields() { return kNotification; }

// The pointer leads into a constant table, so it stays valid for the whole run. The match is
// exact, case included.
const Field* find(db::Kind kind, std::string_view name) {
    for (const Field& f : fields(kind))
        if (name == f.name) return &f;
    return nullptr;
}

size_t record_size(db::Kind kind) { return db::record_size(kind); }

const char* kind_name(db::Kind kind) { return kind == db::Kind::TwoPort ? "twoport" : "multiport"; }

// An unknown name leaves kind as it was, so the result must be tested before kind is used.
bool kind_from_name(std::string_view name, db::Kind& kind) {
    if (name == "twoport")
        kind = db::Kind::TwoPort;
    else if (name == "multiport")
        kind = db::Kind::MultiPort;
    else
        return false;
    return true;
}

bool is_integer(const Field& f) { return f.type != Type::Text && f.type != Type::F64; }

int64_t integer(const Field& f, const uint8_t* rec) {
    const uint8_t* field = rec + f.offset;
    switch (f.type) {
        case Type::U16:
            return int64_t(le(field, 2));
        case Type::I16:
            // Narrowing to the member's width first makes the widening extend the sign: bytes FE
            // FF read as 65534, become -2 as int16_t and stay -2 in the result. The unsigned types
            // skip this step and keep 65534.
            return int16_t(uint16_t(le(field, 2)));
        case Type::U32:
            return int64_t(le(field, 4));
        case Type::I32:
            return int32_t(uint32_t(le(field, 4)));
        case Type::F64:
            // The fraction is dropped, 2.9 giving 2. real() decodes an F64 itself, so the two
            // functions do not call each other in a loop.
            return int64_t(real(f, rec));
        case Type::Text:
            break;
    }
    return 0;
}

double real(const Field& f, const uint8_t* rec) {
    // Integer fields have at most 32 bits, which a double holds exactly; a Text field comes out as
    // 0 through integer().
    if (f.type != Type::F64) return double(integer(f, rec));
    const uint64_t bits = le(rec + f.offset, 8);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::string text(const Field& f, const uint8_t* rec) {
    std::string out;
    const uint8_t* field = rec + f.offset;
    for (unsigned i = 0; i < f.width && field[i] != 0; i++) {
        // The backslash is escaped too, as \x5C, so a \xNN in the output stands for one stored
        // byte and never for four literal characters. A field filled to its width has no zero
        // byte, and the loop then ends at the width.
        if (field[i] >= 0x20 && field[i] < 0x7F && field[i] != '\\') {
            out += char(field[i]);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", field[i]);
            out += escaped;
        }
    }
    return out;
}

std::string display(const Field& f, const uint8_t* rec) {
    if (f.type == Type::Text) return text(f, rec);
    if (is_integer(f)) return std::to_string(integer(f, rec));
    const double value = real(f, rec);
    const bool whole = std::isfinite(value) && value == std::floor(value);
    // Below 2^53 the conversion to int64_t is exact. Without this branch to_chars could pick an
    // exponent, writing 100000 as 1e+05. Infinities and NaN are not whole and go on to to_chars.
    if (whole && std::fabs(value) < 9.007199254740992e15) return std::to_string(int64_t(value));
    char shortest[64];
    const auto written = std::to_chars(shortest, shortest + sizeof shortest, value);
    // to_chars writes no terminating zero, so the end pointer sets the length.
    return std::string(shortest, written.ptr);
}

uint32_t seconds(db::Kind kind, const uint8_t* rec) {
    // The read below takes four bytes whatever the member's type, so a change of its size must
    // stop the build.
    static_assert(sizeof(sPERFDBREC::lTime) == 4 && sizeof(sMPPERFDBREC::lLongSeconds) == 4);
    const size_t at = kind == db::Kind::TwoPort ? offsetof(sPERFDBREC, lTime)
                                                : offsetof(sMPPERFDBREC, lLongSeconds);
    return uint32_t(le(rec + at, 4));
}

uint32_t interval(db::Kind kind, const uint8_t* rec) {
    static_assert(sizeof(sPERFDBREC::lIntervalSeconds) == 4 &&
                  sizeof(sMPPERFDBREC::lIntervalSeconds) == 4);
    const size_t at = kind == db::Kind::TwoPort ? offsetof(sPERFDBREC, lIntervalSeconds)
                                                : offsetof(sMPPERFDBREC, lIntervalSeconds);
    return uint32_t(le(rec + at, 4));
}

}  // namespace svc::layout
