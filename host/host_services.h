// The boundary between the library and its host.
//
// Every record here crosses that boundary byte for byte, so each one is packed
// and its size and offsets are checked at compile time.  The operations are
// provided by the host program and resolved when it loads the library; the
// library calls them as plain C functions and reads GlSysTable in place.
#ifndef PNPFN_HOST_SERVICES_H
#define PNPFN_HOST_SERVICES_H

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

// Bridge information at info level 10.
struct sBRIDGEPROFILE {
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
};

// Bridge control settings at info level 1.
struct sBRIDGECONTROL {
    uint16_t MngmtType;
    uint32_t fAutoLink;
    uint32_t fAutoRelink;
    uint16_t usAutoLinkInterval;
    uint32_t ulPerformLogLimit;
};

// Port information at info level 31.
struct sPORTPROFILE {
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
};

// One entry of a subvector table handed to the vector parser.
struct sSVENTRY {
    uint8_t achSvId[2];
    uint8_t bOccurence;
    uint8_t* pData;
};

// The host's system table.  The library touches bDateFormat and
// usStatusFlags only; the rest is the host's.
struct sSYSTABLE {
    uint8_t abReserved0[169];
    uint8_t bDateFormat;
    uint8_t abReserved1[76];
    uint16_t usStatusFlags;
    uint8_t abReserved2[323];
};

// The performance notification: a two-port sample as broadcast to
// applications.  Counters are paired port by port, in an order of their own.
struct QAVPD801 {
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
};

#pragma pack(pop)

static_assert(sizeof(sBRIDGEPROFILE) == 174);
static_assert(offsetof(sBRIDGEPROFILE, hBridge) == 0);
static_assert(offsetof(sBRIDGEPROFILE, szName) == 4);
static_assert(offsetof(sBRIDGEPROFILE, Class) == 13);
static_assert(offsetof(sBRIDGEPROFILE, MngmtType) == 15);
static_assert(offsetof(sBRIDGEPROFILE, MngmtTypeAdmin) == 17);
static_assert(offsetof(sBRIDGEPROFILE, Status) == 19);
static_assert(offsetof(sBRIDGEPROFILE, State) == 21);
static_assert(offsetof(sBRIDGEPROFILE, usPorts) == 23);
static_assert(offsetof(sBRIDGEPROFILE, usVersion) == 25);
static_assert(offsetof(sBRIDGEPROFILE, usRelease) == 27);
static_assert(offsetof(sBRIDGEPROFILE, usModification) == 29);
static_assert(offsetof(sBRIDGEPROFILE, usNotification) == 31);
static_assert(offsetof(sBRIDGEPROFILE, fPassword) == 33);
static_assert(offsetof(sBRIDGEPROFILE, fAutoLink) == 37);
static_assert(offsetof(sBRIDGEPROFILE, fUnviewedEvents) == 41);
static_assert(offsetof(sBRIDGEPROFILE, szManufacturer) == 45);
static_assert(offsetof(sBRIDGEPROFILE, szProductName) == 86);
static_assert(offsetof(sBRIDGEPROFILE, szComment) == 127);
static_assert(offsetof(sBRIDGEPROFILE, Type) == 168);
static_assert(sizeof(sBRIDGEPROFILE::Type) == 6);
static_assert(offsetof(sBRIDGEPROFILE, Type.SR.bNumber) == 172);
static_assert(offsetof(sBRIDGEPROFILE, Type.SR.chNumber) == 173);

static_assert(sizeof(sBRIDGECONTROL) == 16);
static_assert(offsetof(sBRIDGECONTROL, fAutoLink) == 2);
static_assert(offsetof(sBRIDGECONTROL, fAutoRelink) == 6);
static_assert(offsetof(sBRIDGECONTROL, usAutoLinkInterval) == 10);
static_assert(offsetof(sBRIDGECONTROL, ulPerformLogLimit) == 12);

static_assert(sizeof(sPORTPROFILE) == 61);
static_assert(offsetof(sPORTPROFILE, hPort) == 4);
static_assert(offsetof(sPORTPROFILE, szName) == 8);
static_assert(offsetof(sPORTPROFILE, abAddress) == 17);
static_assert(offsetof(sPORTPROFILE, achAddress) == 23);
static_assert(offsetof(sPORTPROFILE, abSegment) == 35);
static_assert(offsetof(sPORTPROFILE, chReserved) == 37);
static_assert(offsetof(sPORTPROFILE, achSegment) == 38);
static_assert(offsetof(sPORTPROFILE, Status) == 41);
static_assert(offsetof(sPORTPROFILE, Class) == 43);
static_assert(offsetof(sPORTPROFILE, MediaType) == 45);
static_assert(offsetof(sPORTPROFILE, usMediaSpeed) == 47);
static_assert(offsetof(sPORTPROFILE, fSegmentManageable) == 49);
static_assert(offsetof(sPORTPROFILE, fUnviewedEvents) == 53);
static_assert(offsetof(sPORTPROFILE, fEverLinked) == 57);

static_assert(offsetof(sSVENTRY, bOccurence) == 2);
static_assert(offsetof(sSVENTRY, pData) == 3);
static_assert(sizeof(sSVENTRY) == 3 + sizeof(void*));
static_assert(sizeof(void*) != 4 || sizeof(sSVENTRY) == 7);

static_assert(sizeof(QAVPD801) == 118);
static_assert(offsetof(QAVPD801, achBrgName) == 0);
static_assert(offsetof(QAVPD801, achSeg1) == 8);
static_assert(offsetof(QAVPD801, achSeg2) == 11);
static_assert(offsetof(QAVPD801, dBBytesForwarded1) == 14);
static_assert(offsetof(QAVPD801, dBBytesForwarded2) == 22);
static_assert(offsetof(QAVPD801, ulBFramesForwarded1) == 30);
static_assert(offsetof(QAVPD801, ulBFramesForwarded2) == 34);
static_assert(offsetof(QAVPD801, dNonBBytesForwarded1) == 38);
static_assert(offsetof(QAVPD801, dNonBBytesForwarded2) == 46);
static_assert(offsetof(QAVPD801, ulNonBFramesForwarded1) == 54);
static_assert(offsetof(QAVPD801, ulNonBFramesForwarded2) == 58);
static_assert(offsetof(QAVPD801, dBytesDiscLinkError1) == 62);
static_assert(offsetof(QAVPD801, dBytesDiscLinkError2) == 70);
static_assert(offsetof(QAVPD801, ulFramesDiscLinkError1) == 78);
static_assert(offsetof(QAVPD801, ulFramesDiscLinkError2) == 82);
static_assert(offsetof(QAVPD801, ulFramesDiscSegInop1) == 86);
static_assert(offsetof(QAVPD801, ulFramesDiscSegInop2) == 90);
static_assert(offsetof(QAVPD801, ulFramesDiscOther1) == 94);
static_assert(offsetof(QAVPD801, ulFramesDiscOther2) == 98);
static_assert(offsetof(QAVPD801, ulFramesNotRecCong1) == 102);
static_assert(offsetof(QAVPD801, ulFramesNotRecCong2) == 106);
static_assert(offsetof(QAVPD801, ulFramesNotRecFiltered1) == 110);
static_assert(offsetof(QAVPD801, ulFramesNotRecFiltered2) == 114);

static_assert(sizeof(sSYSTABLE) == 571);
static_assert(offsetof(sSYSTABLE, bDateFormat) == 169);
static_assert(offsetof(sSYSTABLE, usStatusFlags) == 246);

// Info levels of the bridge directory.
enum : uint16_t {
    BR_INFO_CONTROL = 1,   // sBRIDGECONTROL
    BR_INFO_PROFILE = 10,  // sBRIDGEPROFILE
    BR_INFO_PORT = 31,     // sPORTPROFILE
};

// The bridge profile State whose history a purge keeps, and restarts,
// rather than releases.
enum : uint16_t {
    BR_STATE_KEEP_HISTORY = 4,
};

// Notification types.
enum : uint16_t {
    NV_TYPE_PERFORMANCE = 3,  // QAVPD801
};

// Bits of GlSysTable.usStatusFlags.
enum : uint16_t {
    SYS_PURGE_ALL = 0x0040,     // purge a handler's whole history; cleared by the handler
    SYS_PURGE_BRIDGE = 0x0800,  // purge the reporting bridge (port); never cleared here
    SYS_PURGE_BRIDGE2 = 0x1000,
};

// Database record numbers and the one request the library makes.
enum : uint16_t {
    DB_REC_TWOPORT_GET = 21,
    DB_REC_TWOPORT_ADD = 51,
    DB_REC_MULTIPORT = 103,
    DB_REQ_LATEST = 12,
};

// Result codes of the host services.
enum : uint16_t {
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

extern "C" {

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

// Heap.  Blocks read as zero bytes; UTRELHEAP(nullptr) does nothing.
void* UTREALGETHEAP(uint16_t usSize, const char* pszModule, uint16_t usLine, uint16_t usFlags);
void UTRELHEAP(void* pBlock);

// Text utilities.
void UTHEX2CHR(const uint8_t* pbBytes, char* pchChars, uint16_t usBytes);
void UTUTLPAD16(char* pchField, uint16_t usLength, uint16_t usPadChar);

// Notification service; the library sends NV_TYPE_PERFORMANCE with a QAVPD801.
void NVQAPI_SENDNOTIFICATION(void* pRecord, uint16_t usType);

// The host's system table.
extern sSYSTABLE GlSysTable;

}  // extern "C"

#endif
