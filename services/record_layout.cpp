// The record tables of the two-port and the multiport database record.
#include "services/record_layout.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace svc::layout {
namespace {

using T = Type;

constexpr Field kTwoPort[] = {
    {"achBridgeName", 0, 8, T::Text},
    {"achTime", 8, 8, T::Text},
    {"achDate", 16, 10, T::Text},
    {"lIntervalSeconds", 26, 4, T::U32},
    {"achSegment1", 30, 3, T::Text},
    {"achSegment2", 33, 3, T::Text},
    {"chBridgeNum", 36, 1, T::Text},
    {"lBcFramesFor1", 37, 4, T::U32},
    {"dBcBytesFor1", 41, 8, T::F64},
    {"lNonBcFramesFor1", 49, 4, T::U32},
    {"dNonBcBytesFor1", 53, 8, T::F64},
    {"lFramesDiscSegInOp1", 61, 4, T::U32},
    {"lFramesNotRecCongest1", 65, 4, T::U32},
    {"lFramesDiscLinkErr1", 69, 4, T::U32},
    {"dBytesDiscLinkErr1", 73, 8, T::F64},
    {"lFramesDiscOther1", 81, 4, T::U32},
    {"lFramesNRFiltered1", 85, 4, T::U32},
    {"lBcFramesFor2", 89, 4, T::U32},
    {"dBcBytesFor2", 93, 8, T::F64},
    {"lNonBcFramesFor2", 101, 4, T::U32},
    {"dNonBcBytesFor2", 105, 8, T::F64},
    {"lFramesDiscSegInOp2", 113, 4, T::U32},
    {"lFramesNotRecCongest2", 117, 4, T::U32},
    {"lFramesDiscLinkErr2", 121, 4, T::U32},
    {"dBytesDiscLinkErr2", 125, 8, T::F64},
    {"lFramesDiscOther2", 133, 4, T::U32},
    {"lFramesNRFiltered2", 137, 4, T::U32},
    {"usSequenceNo", 141, 2, T::U16},
    {"lTime", 143, 4, T::U32},
};

constexpr Field kMultiPort[] = {
    {"achBridgeName", 0, 8, T::Text},
    {"achTime", 8, 8, T::Text},
    {"achDate", 16, 10, T::Text},
    {"lIntervalSeconds", 26, 4, T::I32},
    {"achAdapAddr", 30, 12, T::Text},
    {"achSegment", 42, 3, T::Text},
    {"chBridgeNum", 45, 1, T::Text},
    {"lbcExplorerOut", 46, 4, T::I32},
    {"lstExplorerOut", 50, 4, T::I32},
    {"lnbcFramesOut", 54, 4, T::I32},
    {"dbcExplorerBytes", 58, 8, T::F64},
    {"dstExplorerBytes", 66, 8, T::F64},
    {"dnbcExplorerBytes", 74, 8, T::F64},
    {"ldiscardedFiltered", 82, 4, T::I32},
    {"ltargetInoperative", 86, 4, T::I32},
    {"ldiscardedCongest", 90, 4, T::I32},
    {"lframeTooLarge", 94, 4, T::I32},
    {"ltransitDelay", 98, 4, T::I32},
    {"lnonSpecific", 102, 4, T::I32},
    {"lbcExplorerIn", 106, 4, T::I32},
    {"lstExplorerIn", 110, 4, T::I32},
    {"lnbcFramesIn", 114, 4, T::I32},
    {"lfilteredIn", 118, 4, T::I32},
    {"lhopCountIn", 122, 4, T::I32},
    {"lcongestedIn", 126, 4, T::I32},
    {"lbadRoutingIn", 130, 4, T::I32},
    {"lnbcDupSegIn", 134, 4, T::I32},
    {"lstDupSegIn", 138, 4, T::I32},
    {"lexplorerMismatch", 142, 4, T::I32},
    {"lotherIn", 146, 4, T::I32},
    {"usSequenceNo", 150, 2, T::I16},
    {"lLongSeconds", 152, 4, T::I32},
};

constexpr Field kNotification[] = {
    {"achBrgName", 0, 8, T::Text},
    {"achSeg1", 8, 3, T::Text},
    {"achSeg2", 11, 3, T::Text},
    {"dBBytesForwarded1", 14, 8, T::F64},
    {"dBBytesForwarded2", 22, 8, T::F64},
    {"ulBFramesForwarded1", 30, 4, T::U32},
    {"ulBFramesForwarded2", 34, 4, T::U32},
    {"dNonBBytesForwarded1", 38, 8, T::F64},
    {"dNonBBytesForwarded2", 46, 8, T::F64},
    {"ulNonBFramesForwarded1", 54, 4, T::U32},
    {"ulNonBFramesForwarded2", 58, 4, T::U32},
    {"dBytesDiscLinkError1", 62, 8, T::F64},
    {"dBytesDiscLinkError2", 70, 8, T::F64},
    {"ulFramesDiscLinkError1", 78, 4, T::U32},
    {"ulFramesDiscLinkError2", 82, 4, T::U32},
    {"ulFramesDiscSegInop1", 86, 4, T::U32},
    {"ulFramesDiscSegInop2", 90, 4, T::U32},
    {"ulFramesDiscOther1", 94, 4, T::U32},
    {"ulFramesDiscOther2", 98, 4, T::U32},
    {"ulFramesNotRecCong1", 102, 4, T::U32},
    {"ulFramesNotRecCong2", 106, 4, T::U32},
    {"ulFramesNotRecFiltered1", 110, 4, T::U32},
    {"ulFramesNotRecFiltered2", 114, 4, T::U32},
};

// Each table must tile its record exactly: no gap, no overlap.
constexpr bool tiles(std::span<const Field> f, size_t size) {
    size_t at = 0;
    for (const Field& x : f) {
        if (x.offset != at) return false;
        at += x.width;
    }
    return at == size;
}
static_assert(tiles(kTwoPort, db::kTwoPortRecordSize));
static_assert(tiles(kMultiPort, db::kMultiPortRecordSize));
static_assert(tiles(kNotification, 118));

uint64_t le(const uint8_t* p, unsigned width) {
    uint64_t v = 0;
    for (unsigned i = 0; i < width; i++) v |= uint64_t(p[i]) << (8 * i);
    return v;
}

}  // namespace

std::span<const Field> fields(db::Kind kind) {
    if (kind == db::Kind::TwoPort) return kTwoPort;
    return kMultiPort;
}

std::span<const Field> notification_fields() { return kNotification; }

const Field* find(db::Kind kind, std::string_view name) {
    for (const Field& f : fields(kind))
        if (name == f.name) return &f;
    return nullptr;
}

size_t record_size(db::Kind kind) {
    return kind == db::Kind::TwoPort ? db::kTwoPortRecordSize : db::kMultiPortRecordSize;
}

const char* kind_name(db::Kind kind) {
    return kind == db::Kind::TwoPort ? "twoport" : "multiport";
}

bool kind_from_name(std::string_view name, db::Kind& kind) {
    if (name == "twoport") kind = db::Kind::TwoPort;
    else if (name == "multiport") kind = db::Kind::MultiPort;
    else return false;
    return true;
}

bool is_integer(const Field& f) { return f.type != Type::Text && f.type != Type::F64; }

int64_t integer(const Field& f, const uint8_t* rec) {
    const uint8_t* p = rec + f.offset;
    switch (f.type) {
    case Type::U16: return int64_t(le(p, 2));
    case Type::I16: return int16_t(uint16_t(le(p, 2)));
    case Type::U32: return int64_t(le(p, 4));
    case Type::I32: return int32_t(uint32_t(le(p, 4)));
    case Type::F64: return int64_t(real(f, rec));
    case Type::Text: break;
    }
    return 0;
}

double real(const Field& f, const uint8_t* rec) {
    if (f.type != Type::F64) return double(integer(f, rec));
    uint64_t bits = le(rec + f.offset, 8);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

std::string text(const Field& f, const uint8_t* rec) {
    std::string out;
    const uint8_t* p = rec + f.offset;
    for (unsigned i = 0; i < f.width && p[i] != 0; i++) {
        if (p[i] >= 0x20 && p[i] < 0x7F && p[i] != '\\') {
            out += char(p[i]);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", p[i]);
            out += hex;
        }
    }
    return out;
}

std::string display(const Field& f, const uint8_t* rec) {
    if (f.type == Type::Text) return text(f, rec);
    if (is_integer(f)) return std::to_string(integer(f, rec));
    double d = real(f, rec);
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.007199254740992e15) {
        return std::to_string(int64_t(d));
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, res.ptr);
}

uint32_t seconds(db::Kind kind, const uint8_t* rec) {
    return uint32_t(le(rec + (kind == db::Kind::TwoPort ? 143 : 152), 4));
}

uint32_t interval(db::Kind, const uint8_t* rec) { return uint32_t(le(rec + 26, 4)); }

}  // namespace svc::layout
