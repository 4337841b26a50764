// The boundary between the library and its host.
//
// Every record here crosses that boundary byte for byte, so each one is packed
// and its size and offsets are checked at compile time.  The operations are
// provided by the host program and resolved when it loads the library; the
// library calls them as plain C functions and reads GlSysTable in place.
//
// The header compiles as C11 and as C++, so that a host may be written in
// either: records are typedef'd structs, checks go through one assertion
// macro, and the constants are plain enumerators in C.
#ifndef PNPFN_HOST_SERVICES_H
#define PNPFN_HOST_SERVICES_H

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#else
#include <stddef.h>
#include <stdint.h>
#endif

// A compile-time check, in C and in C++ alike.
#ifndef PNPFN_STATIC_ASSERT
#ifdef __cplusplus
#define PNPFN_STATIC_ASSERT(e) static_assert(e, #e)
#else
#define PNPFN_STATIC_ASSERT(e) _Static_assert(e, #e)
#endif
#endif

// The constants' type: 16 bits in C++, int (all values fit) in C.
#ifndef PNPFN_ENUM_BASE
#ifdef __cplusplus
#define PNPFN_ENUM_BASE : uint16_t
#else
#define PNPFN_ENUM_BASE
#endif
#endif

#pragma pack(push, 1)

// Bridge information at info level 10.
typedef struct sBRIDGEPROFILE {
    uint32_t hBridge;
    char szName[9];
    uint16_t Class;
    uint16_t MngmtType;
    uint16_t MngmtTypeAdmin;
    uint16_t Status;
    uint16_t State;
    uint16_t usPorts;
    uint16_t usVersion;
    uint16_t usRelease;
    uint16_t usModification;
    uint16_t usNotification;
    uint32_t fPassword;
    uint32_t fAutoLink;
    uint32_t fUnviewedEvents;
    char szManufacturer[41];
    char szProductName[41];
    char szComment[41];
    struct {
        struct {
            uint32_t fAutoSpanningTree;
            uint8_t bNumber;
            char chNumber;
        } SR;
    } Type;
} sBRIDGEPROFILE;

// Bridge control settings at info level 1.
typedef struct sBRIDGECONTROL {
    uint16_t MngmtType;
    uint32_t fAutoLink;
    uint32_t fAutoRelink;
    uint16_t usAutoLinkInterval;
    uint32_t ulPerformLogLimit;
} sBRIDGECONTROL;

// Port information at info level 31.
typedef struct sPORTPROFILE {
    uint32_t hBridge;
    uint32_t hPort;
    char szName[9];
    uint8_t abAddress[6];
    char achAddress[12];
    uint8_t abSegment[2];
    char chReserved;
    char achSegment[3];
    uint16_t Status;
    uint16_t Class;
    uint16_t MediaType;
    uint16_t usMediaSpeed;
    uint32_t fSegmentManageable;
    uint32_t fUnviewedEvents;
    uint32_t fEverLinked;
} sPORTPROFILE;

// One entry of a subvector table handed to the vector parser.
typedef struct sSVENTRY {
    uint8_t achSvId[2];
    uint8_t bOccurence;
    uint8_t* pData;
} sSVENTRY;

// The host's system table.  The library touches bDateFormat and
// usStatusFlags only; the rest is the host's.
typedef struct sSYSTABLE {
    uint8_t abReserved0[169];
    uint8_t bDateFormat;
    uint8_t abReserved1[76];
    uint16_t usStatusFlags;
    uint8_t abReserved2[323];
} sSYSTABLE;

// The performance notification: a two-port sample as broadcast to
// applications.  Counters are paired port by port, in an order of their own.
typedef struct QAVPD801 {
    char achBrgName[8];  // blank-padded
    char achSeg1[3];
    char achSeg2[3];
    double dBBytesForwarded1;
    double dBBytesForwarded2;
    uint32_t ulBFramesForwarded1;
    uint32_t ulBFramesForwarded2;
    double dNonBBytesForwarded1;
    double dNonBBytesForwarded2;
    uint32_t ulNonBFramesForwarded1;
    uint32_t ulNonBFramesForwarded2;
    double dBytesDiscLinkError1;
    double dBytesDiscLinkError2;
    uint32_t ulFramesDiscLinkError1;
    uint32_t ulFramesDiscLinkError2;
    uint32_t ulFramesDiscSegInop1;
    uint32_t ulFramesDiscSegInop2;
    uint32_t ulFramesDiscOther1;
    uint32_t ulFramesDiscOther2;
    uint32_t ulFramesNotRecCong1;
    uint32_t ulFramesNotRecCong2;
    uint32_t ulFramesNotRecFiltered1;
    uint32_t ulFramesNotRecFiltered2;
} QAVPD801;

#pragma pack(pop)

PNPFN_STATIC_ASSERT(sizeof(sBRIDGEPROFILE) == 174);
PNPFN_STATIC_ASSERT(offsetof(sBRIDGEPROFILE, hBridge) == 0);
PNPFN_STATIC_ASSERT(offsetof(sBRIDGEPROFILE, szName) == 4);
PNPFN_STATIC_ASSERT(offsetof(sBRIDGEPROFILE, Class) == 13);
PNPFN_STATIC_ASSERT(offsetof(sBRIDGEPROFILE, MngmtType) == 15);
PNPFN_STATIC_ASSERT(offsetof(sBRIDGEPROFILE, MngmtTypeAdmin) == 17);
PNPFN_STATIC_ASSERT(offsetof(sBRIDGEPROFILE, Status) == 19);
PNPFN_STATIC_ASSERT(offsetof(sBRIDGEPROFILE, State) == 21);
PNPFN_STATIC_ASSERT(offsetof(sBRIDGEPROFILE, usPorts) == 23);
PNPFN_STATIC_ASSERT(offsetof(sBRIDGEPROFILE, usVersion) == 25);
PNPFN_STATIC_ASSERT(offsetof(sBRIDGEPROFILE, usRelease) == 27);
PNPFN_STATIC_ASSERT(offsetof(sBRIDGEPROFILE, usModification) == 29);
PNPFN_STATIC_ASSERT(offsetof(sBRIDGEPROFILE, usNotification) == 31);
PNPFN_STATIC_ASSERT(offsetof(sBRIDGEPROFILE, fPassword) == 33);
PNPFN_STATIC_ASSERT(offsetof(sBRIDGEPROFILE, fAutoLink) == 37);
PNPFN_STATIC_ASSERT(offsetof(sBRIDGEPROFILE, fUnviewedEvents) == 41);
PNPFN_STATIC_ASSERT(offsetof(sBRIDGEPROFILE, szManufacturer) == 45);
PNPFN_STATIC_ASSERT(offsetof(sBRIDGEPROFILE, szProductName) == 86);
PNPFN_STATIC_ASSERT(offsetof(sBRIDGEPROFILE, szComment) == 127);
PNPFN_STATIC_ASSERT(offsetof(sBRIDGEPROFILE, Type) == 168);
PNPFN_STATIC_ASSERT(sizeof(((sBRIDGEPROFILE*)0)->Type) == 6);
PNPFN_STATIC_ASSERT(offsetof(sBRIDGEPROFILE, Type.SR.bNumber) == 172);
PNPFN_STATIC_ASSERT(offsetof(sBRIDGEPROFILE, Type.SR.chNumber) == 173);

PNPFN_STATIC_ASSERT(sizeof(sBRIDGECONTROL) == 16);
PNPFN_STATIC_ASSERT(offsetof(sBRIDGECONTROL, fAutoLink) == 2);
PNPFN_STATIC_ASSERT(offsetof(sBRIDGECONTROL, fAutoRelink) == 6);
PNPFN_STATIC_ASSERT(offsetof(sBRIDGECONTROL, usAutoLinkInterval) == 10);
PNPFN_STATIC_ASSERT(offsetof(sBRIDGECONTROL, ulPerformLogLimit) == 12);

PNPFN_STATIC_ASSERT(sizeof(sPORTPROFILE) == 61);
PNPFN_STATIC_ASSERT(offsetof(sPORTPROFILE, hPort) == 4);
PNPFN_STATIC_ASSERT(offsetof(sPORTPROFILE, szName) == 8);
PNPFN_STATIC_ASSERT(offsetof(sPORTPROFILE, abAddress) == 17);
PNPFN_STATIC_ASSERT(offsetof(sPORTPROFILE, achAddress) == 23);
PNPFN_STATIC_ASSERT(offsetof(sPORTPROFILE, abSegment) == 35);
PNPFN_STATIC_ASSERT(offsetof(sPORTPROFILE, chReserved) == 37);
PNPFN_STATIC_ASSERT(offsetof(sPORTPROFILE, achSegment) == 38);
PNPFN_STATIC_ASSERT(offsetof(sPORTPROFILE, Status) == 41);
PNPFN_STATIC_ASSERT(offsetof(sPORTPROFILE, Class) == 43);
PNPFN_STATIC_ASSERT(offsetof(sPORTPROFILE, MediaType) == 45);
PNPFN_STATIC_ASSERT(offsetof(sPORTPROFILE, usMediaSpeed) == 47);
PNPFN_STATIC_ASSERT(offsetof(sPORTPROFILE, fSegmentManageable) == 49);
PNPFN_STATIC_ASSERT(offsetof(sPORTPROFILE, fUnviewedEvents) == 53);
PNPFN_STATIC_ASSERT(offsetof(sPORTPROFILE, fEverLinked) == 57);

PNPFN_STATIC_ASSERT(offsetof(sSVENTRY, bOccurence) == 2);
PNPFN_STATIC_ASSERT(offsetof(sSVENTRY, pData) == 3);
PNPFN_STATIC_ASSERT(sizeof(sSVENTRY) == 3 + sizeof(void*));
PNPFN_STATIC_ASSERT(sizeof(void*) != 4 || sizeof(sSVENTRY) == 7);

PNPFN_STATIC_ASSERT(sizeof(QAVPD801) == 118);
PNPFN_STATIC_ASSERT(offsetof(QAVPD801, achBrgName) == 0);
PNPFN_STATIC_ASSERT(offsetof(QAVPD801, achSeg1) == 8);
PNPFN_STATIC_ASSERT(offsetof(QAVPD801, achSeg2) == 11);
PNPFN_STATIC_ASSERT(offsetof(QAVPD801, dBBytesForwarded1) == 14);
PNPFN_STATIC_ASSERT(offsetof(QAVPD801, dBBytesForwarded2) == 22);
PNPFN_STATIC_ASSERT(offsetof(QAVPD801, ulBFramesForwarded1) == 30);
PNPFN_STATIC_ASSERT(offsetof(QAVPD801, ulBFramesForwarded2) == 34);
PNPFN_STATIC_ASSERT(offsetof(QAVPD801, dNonBBytesForwarded1) == 38);
PNPFN_STATIC_ASSERT(offsetof(QAVPD801, dNonBBytesForwarded2) == 46);
PNPFN_STATIC_ASSERT(offsetof(QAVPD801, ulNonBFramesForwarded1) == 54);
PNPFN_STATIC_ASSERT(offsetof(QAVPD801, ulNonBFramesForwarded2) == 58);
PNPFN_STATIC_ASSERT(offsetof(QAVPD801, dBytesDiscLinkError1) == 62);
PNPFN_STATIC_ASSERT(offsetof(QAVPD801, dBytesDiscLinkError2) == 70);
PNPFN_STATIC_ASSERT(offsetof(QAVPD801, ulFramesDiscLinkError1) == 78);
PNPFN_STATIC_ASSERT(offsetof(QAVPD801, ulFramesDiscLinkError2) == 82);
PNPFN_STATIC_ASSERT(offsetof(QAVPD801, ulFramesDiscSegInop1) == 86);
PNPFN_STATIC_ASSERT(offsetof(QAVPD801, ulFramesDiscSegInop2) == 90);
PNPFN_STATIC_ASSERT(offsetof(QAVPD801, ulFramesDiscOther1) == 94);
PNPFN_STATIC_ASSERT(offsetof(QAVPD801, ulFramesDiscOther2) == 98);
PNPFN_STATIC_ASSERT(offsetof(QAVPD801, ulFramesNotRecCong1) == 102);
PNPFN_STATIC_ASSERT(offsetof(QAVPD801, ulFramesNotRecCong2) == 106);
PNPFN_STATIC_ASSERT(offsetof(QAVPD801, ulFramesNotRecFiltered1) == 110);
PNPFN_STATIC_ASSERT(offsetof(QAVPD801, ulFramesNotRecFiltered2) == 114);

PNPFN_STATIC_ASSERT(sizeof(sSYSTABLE) == 571);
PNPFN_STATIC_ASSERT(offsetof(sSYSTABLE, bDateFormat) == 169);
PNPFN_STATIC_ASSERT(offsetof(sSYSTABLE, usStatusFlags) == 246);

// Info levels of the bridge directory.
enum PNPFN_ENUM_BASE {
    BR_INFO_CONTROL = 1,   // sBRIDGECONTROL
    BR_INFO_PROFILE = 10,  // sBRIDGEPROFILE
    BR_INFO_PORT = 31,     // sPORTPROFILE
};

// The bridge profile State whose history a purge keeps, and restarts,
// rather than releases.
enum PNPFN_ENUM_BASE {
    BR_STATE_KEEP_HISTORY = 4,
};

// Notification types.
enum PNPFN_ENUM_BASE {
    NV_TYPE_PERFORMANCE = 3,  // QAVPD801
};

// Bits of GlSysTable.usStatusFlags.
enum PNPFN_ENUM_BASE {
    SYS_PURGE_ALL = 0x0040,     // purge a handler's whole history; cleared by the handler
    SYS_PURGE_BRIDGE = 0x0800,  // purge the reporting bridge (port); never cleared here
    SYS_PURGE_BRIDGE2 = 0x1000,
};

// Database record numbers and the one request the library makes.
enum PNPFN_ENUM_BASE {
    DB_REC_TWOPORT_GET = 21,
    DB_REC_TWOPORT_ADD = 51,
    DB_REC_MULTIPORT = 103,
    DB_REQ_LATEST = 12,
};

// Result codes of the host services.
enum PNPFN_ENUM_BASE {
    BR_NO_SUCH_HANDLE = 1101,
    BR_NO_MORE_PORTS = 1102,
    BR_BAD_INFO_LEVEL = 1103,
    DB_NO_RECORD = 1201,
    DB_FAILED = 1202,
    DB_UNKNOWN_REQUEST = 1203,
    DB_NOT_NEWER = 1204,  // DBADD: the report is not newer than its log's newest; nothing stored
    PRNPA_NOT_FOUND = 8001,
    PRNPA_MALFORMED_REPORT = 8002,
    PRNPA_WRONG_KEY = 8003,
    PRNPA_MALFORMED_TABLE = 8004,
};

#ifdef __cplusplus
extern "C" {
#endif

// Bridge directory.
uint16_t BRBRIDGERETRIEVE16(uint32_t hBridge, uint16_t usInfoLevel, void* pBuffer);
uint16_t BRPORTFIRST16(uint32_t hBridge, uint32_t* phPort);
uint16_t BRPORTNEXT16(uint32_t hBridge, uint32_t* phPort);
uint16_t BRPORTRETRIEVE16(uint32_t hBridge, uint32_t hPort, uint16_t usInfoLevel, void* pBuffer);

// Performance database.  The record number implies the record's layout.
uint16_t DBGET(uint16_t usRecordNo, uint16_t usRequest, const char* pszKey, void* pRecord);
uint16_t DBADD(uint16_t usRecordNo, void* pRecord);

// Vector parser: locates the entries of pTable (usTableSize bytes) in the
// major vector pReport of usLength bytes.
uint16_t PRNPA(const uint8_t* pReport, uint16_t usLength, sSVENTRY* pTable, uint16_t usTableSize);

// Heap.  Blocks read as zero bytes; UTRELHEAP of a null pointer does nothing.
void* UTREALGETHEAP(uint16_t usSize, const char* pszModule, uint16_t usLine, uint16_t usFlags);
void UTRELHEAP(void* pBlock);

// Text utilities.
void UTHEX2CHR(const uint8_t* pbBytes, char* pchChars, uint16_t usBytes);
void UTUTLPAD16(char* pchField, uint16_t usLength, uint16_t usPadChar);

// Notification service; the library sends NV_TYPE_PERFORMANCE with a QAVPD801.
void NVQAPI_SENDNOTIFICATION(void* pRecord, uint16_t usType);

// The host's system table.
extern sSYSTABLE GlSysTable;

#ifdef __cplusplus
}  // extern "C"
#endif

#endif
