/*
 * A minimal host of the report library, in C: the smallest program that
 * provides every host service the library calls, loads the library, hands
 * it a few reports and prints the records it stores.  Copy it to start a
 * host of your own.
 *
 * Usage: minimal_host [LIBRARY]
 *   LIBRARY defaults to libpnpfn.so.0 (found by the dynamic loader), or to
 *   pnpfn.dll on Windows.
 *
 * The services are plain C functions with the names and types of
 * host_services.h.  The library binds to them when it is loaded, so they
 * must be exported by this program: link it with -rdynamic (CMake:
 * ENABLE_EXPORTS).  On Windows the program must be named bridgeperf.exe,
 * the module the DLL imports its services from; it exports them with
 * __declspec(dllexport) and binds the DLL's entry points by ordinal.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host_services.h"
#include "pnpfn.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#define HOST_API __declspec(dllexport)
#define DEFAULT_LIBRARY "pnpfn.dll"
#else
#include <dlfcn.h>
#define HOST_API
#define DEFAULT_LIBRARY "libpnpfn.so.0"
#endif

/* ---- The bridge directory: one two-port and one multiport bridge. ---- */

typedef struct {
    uint32_t handle;
    const char* name;
    uint8_t address[6];
    uint16_t segment; /* the low 12 bits are the ring number */
} HostPort;

typedef struct {
    uint32_t handle;
    const char* name; /* 1 to 8 characters: the key of the bridge's records */
    char number;      /* bridge number, one hex digit */
    uint32_t log_limit;
    uint16_t port_count;
    const HostPort* ports;
} HostBridge;

static const HostPort two_port_ports[] = {
    {101, "RING1", {0x10, 0x00, 0x5A, 0x00, 0x00, 0x01}, 0x0A1},
    {102, "RING2", {0x10, 0x00, 0x5A, 0x00, 0x00, 0x02}, 0x0B2},
};

static const HostBridge bridges[] = {
    {1, "BRIDGE01", 'A', 96, 2, two_port_ports},
    {2, "MPBRIDGE", '3', 96, 0, NULL}, /* a multiport bridge: its ports are in its reports */
};

static const HostBridge* find_bridge(uint32_t handle) {
    size_t i;
    for (i = 0; i < sizeof bridges / sizeof bridges[0]; i++)
        if (bridges[i].handle == handle) return &bridges[i];
    return NULL;
}

static const char hex_digits[] = "0123456789ABCDEF";

HOST_API uint16_t BRBRIDGERETRIEVE16(uint32_t hBridge, uint16_t usInfoLevel, void* pBuffer) {
    const HostBridge* b = find_bridge(hBridge);
    if (!b) return BR_NO_SUCH_HANDLE;
    if (usInfoLevel == BR_INFO_PROFILE) {
        sBRIDGEPROFILE p;
        memset(&p, 0, sizeof p);
        p.hBridge = b->handle;
        strncpy(p.szName, b->name, sizeof p.szName - 1);
        p.Class = 2;
        p.State = 1;
        p.usPorts = b->port_count;
        p.usVersion = 1;
        p.Type.SR.chNumber = b->number;
        p.Type.SR.bNumber = (uint8_t)(strchr(hex_digits, b->number) - hex_digits);
        memcpy(pBuffer, &p, sizeof p);
        return 0;
    }
    if (usInfoLevel == BR_INFO_CONTROL) {
        sBRIDGECONTROL c;
        memset(&c, 0, sizeof c);
        c.ulPerformLogLimit = b->log_limit; /* records in the bridge's circular log */
        memcpy(pBuffer, &c, sizeof c);
        return 0;
    }
    return BR_BAD_INFO_LEVEL;
}

HOST_API uint16_t BRPORTFIRST16(uint32_t hBridge, uint32_t* phPort) {
    const HostBridge* b = find_bridge(hBridge);
    if (!b) return BR_NO_SUCH_HANDLE;
    if (b->port_count == 0) return BR_NO_MORE_PORTS;
    *phPort = b->ports[0].handle;
    return 0;
}

HOST_API uint16_t BRPORTNEXT16(uint32_t hBridge, uint32_t* phPort) {
    const HostBridge* b = find_bridge(hBridge);
    uint16_t i;
    if (!b) return BR_NO_SUCH_HANDLE;
    for (i = 0; i < b->port_count; i++) {
        if (b->ports[i].handle != *phPort) continue;
        if (i + 1 == b->port_count) return BR_NO_MORE_PORTS;
        *phPort = b->ports[i + 1].handle;
        return 0;
    }
    return BR_NO_SUCH_HANDLE;
}

HOST_API uint16_t BRPORTRETRIEVE16(uint32_t hBridge, uint32_t hPort, uint16_t usInfoLevel,
                                   void* pBuffer) {
    const HostBridge* b = find_bridge(hBridge);
    const HostPort* port = NULL;
    sPORTPROFILE p;
    char segment[4];
    uint16_t i;
    if (!b) return BR_NO_SUCH_HANDLE;
    for (i = 0; i < b->port_count; i++)
        if (b->ports[i].handle == hPort) port = &b->ports[i];
    if (!port) return BR_NO_SUCH_HANDLE;
    if (usInfoLevel != BR_INFO_PORT) return BR_BAD_INFO_LEVEL;
    memset(&p, 0, sizeof p);
    p.hBridge = b->handle;
    p.hPort = port->handle;
    strncpy(p.szName, port->name, sizeof p.szName - 1);
    memcpy(p.abAddress, port->address, 6);
    UTHEX2CHR(port->address, p.achAddress, 6);
    p.abSegment[0] = (uint8_t)(port->segment >> 8); /* high byte first, as in a report */
    p.abSegment[1] = (uint8_t)port->segment;
    UTHEX2CHR(p.abSegment, segment, 2);
    memcpy(p.achSegment, segment + 1, 3); /* the segment's 3 low hex digits */
    p.usMediaSpeed = 16;
    memcpy(pBuffer, &p, sizeof p);
    return 0;
}

/* ---- The heap: malloc and free, blocks zeroed, counted for the summary. ---- */

static unsigned blocks_taken, blocks_released;

HOST_API void* UTREALGETHEAP(uint16_t usSize, const char* pszModule, uint16_t usLine,
                             uint16_t usFlags) {
    void* block = calloc(usSize ? usSize : 1, 1);
    (void)pszModule, (void)usLine, (void)usFlags;
    if (block) blocks_taken++;
    return block;
}

HOST_API void UTRELHEAP(void* pBlock) {
    if (!pBlock) return;
    blocks_released++;
    free(pBlock);
}

/* ---- Small utilities. ---- */

/* Exactly 2 * usBytes upper-case hex digits, no terminator. */
HOST_API void UTHEX2CHR(const uint8_t* pbBytes, char* pchChars, uint16_t usBytes) {
    uint16_t i;
    for (i = 0; i < usBytes; i++) {
        pchChars[2 * i] = hex_digits[pbBytes[i] >> 4];
        pchChars[2 * i + 1] = hex_digits[pbBytes[i] & 0x0F];
    }
}

/* The field's text runs to its first zero byte; the rest of it becomes pad. */
HOST_API void UTUTLPAD16(char* pchField, uint16_t usLength, uint16_t usPadChar) {
    char* zero = memchr(pchField, '\0', usLength);
    if (zero) memset(zero, (unsigned char)usPadChar, usLength - (size_t)(zero - pchField));
}

/* ---- The vector parser. ---- */

/* Finds the occ-th vector with key in the layer p[0..n): 1 found (value and
 * length set), 0 not found, -1 the layer is not a run of whole vectors.
 * Every length is checked before it is followed. */
static int find_vector(const uint8_t* p, size_t n, uint8_t key, unsigned occ, const uint8_t** value,
                       size_t* length) {
    int found = 0;
    unsigned seen = 0;
    while (n > 0) {
        if (n < 2 || p[0] < 2 || p[0] > n) return -1;
        if (!found && occ > 0 && p[1] == key && ++seen == occ) {
            *value = p + 2;
            *length = p[0] - 2u;
            found = 1;
        }
        n -= p[0];
        p += p[0];
    }
    return found;
}

/* Entry 0 holds the report's key; then groups: a subvector entry (80 kk)
 * and the subfield entries (40 kk or C0 kk) looked up inside it, each group
 * closed by 00 00, the table by a second 00 00. */
HOST_API uint16_t PRNPA(const uint8_t* pReport, uint16_t usLength, sSVENTRY* pTable,
                        uint16_t usTableSize) {
    size_t count = pTable ? usTableSize / sizeof(sSVENTRY) : 0, end = 0, i;
    int group_open = 0, in_group = 0, all_found = 1, rc = 0;
    const uint8_t *group = NULL, *value = NULL;
    size_t group_length = 0, length = 0;

    /* The table: whole entries, subfields only inside a group, closed. */
    for (i = 1; i < count && !end; i++) {
        uint8_t a = pTable[i].achSvId[0], b = pTable[i].achSvId[1];
        if (a == 0 && b == 0) {
            if (i > 1 && pTable[i - 1].achSvId[0] == 0 && pTable[i - 1].achSvId[1] == 0)
                end = i - 1;
            group_open = 0;
        } else if (a == 0x80) {
            group_open = 1;
        } else if ((a == 0x40 || a == 0xC0) && !group_open) {
            rc = PRNPA_MALFORMED_TABLE;
        }
    }
    if (count < 1 || usTableSize % sizeof(sSVENTRY) != 0 || !end) rc = PRNPA_MALFORMED_TABLE;
    if (!rc && (!pReport || usLength < 4)) rc = PRNPA_MALFORMED_REPORT;
    if (!rc && (pReport[2] != pTable[0].achSvId[0] || pReport[3] != pTable[0].achSvId[1]))
        rc = PRNPA_WRONG_KEY;
    if (!rc && find_vector(pReport + 4, usLength - 4u, 0, 0, &value, &length) < 0)
        rc = PRNPA_MALFORMED_REPORT;

    for (i = 1; !rc && i < end; i++) {
        sSVENTRY* e = &pTable[i];
        int got = 0;
        if (e->achSvId[0] == 0x80) {
            got = find_vector(pReport + 4, usLength - 4u, e->achSvId[1], e->bOccurence, &value,
                              &length);
            in_group = got == 1;
            if (in_group) {
                /* A port number, then a run of whole subfields. */
                if (length < 2 ||
                    find_vector(value + 2, length - 2, 0, 0, &group, &group_length) < 0) {
                    rc = PRNPA_MALFORMED_REPORT;
                    break;
                }
                group = value + 2;
                group_length = length - 2;
            }
        } else if ((e->achSvId[0] == 0x40 || e->achSvId[0] == 0xC0) && in_group) {
            got = find_vector(group, group_length, e->achSvId[1], e->bOccurence, &value, &length);
        } else if (e->achSvId[0] == 0 && e->achSvId[1] == 0) {
            in_group = 0;
            got = -1; /* a closing entry: nothing to find */
        }
        e->pData = got == 1 ? (uint8_t*)value : NULL;
        if (got == 0) all_found = 0;
    }
    if (rc) {
        for (i = 1; i < end; i++) pTable[i].pData = NULL;
        return (uint16_t)rc;
    }
    return all_found ? 0 : PRNPA_NOT_FOUND;
}

/* ---- The performance database: records kept in memory and printed. ---- */

enum { TWOPORT_SIZE = 147, MULTIPORT_SIZE = 156, MAX_RECORDS = 16 };

typedef struct {
    uint16_t kind; /* DB_REC_TWOPORT_ADD or DB_REC_MULTIPORT */
    uint8_t bytes[MULTIPORT_SIZE];
} HostRecord;

static HostRecord records[MAX_RECORDS];
static unsigned record_count;

static uint32_t get32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static double get_double(const uint8_t* p) {
    double d;
    memcpy(&d, p, sizeof d);
    return d;
}

static void print_record(uint16_t kind, const uint8_t* r) {
    size_t size = kind == DB_REC_MULTIPORT ? MULTIPORT_SIZE : TWOPORT_SIZE, i;
    printf("DBADD %u: %s record, %u bytes\n", kind,
           kind == DB_REC_MULTIPORT ? "multiport" : "two-port", (unsigned)size);
    for (i = 0; i < size; i++)
        printf("%s%02X%s", i % 16 == 0 ? "  " : " ", r[i],
               i % 16 == 15 || i + 1 == size ? "\n" : "");
    /* Texts are not terminated: print them with their widths. */
    printf("  bridge %.8s, time %.8s, date %.10s, interval %u s\n", (const char*)r,
           (const char*)r + 8, (const char*)r + 16, get32(r + 26));
    if (kind == DB_REC_MULTIPORT) {
        printf(
            "  port %.12s, segment %.3s, all-routes explorers out %u (%.0f bytes), "
            "routed frames out %u, number %u\n",
            (const char*)r + 30, (const char*)r + 42, get32(r + 46), get_double(r + 58),
            get32(r + 54), (unsigned)(r[150] | r[151] << 8));
    } else {
        printf(
            "  segments %.3s %.3s, broadcast frames %u %u, broadcast bytes %.0f %.0f, "
            "number %u\n",
            (const char*)r + 30, (const char*)r + 33, get32(r + 37), get32(r + 89),
            get_double(r + 41), get_double(r + 93), (unsigned)(r[141] | r[142] << 8));
    }
}

/* Request 12: the bridge's latest record of the kind, into pRecord. */
HOST_API uint16_t DBGET(uint16_t usRecordNo, uint16_t usRequest, const char* pszKey,
                        void* pRecord) {
    uint16_t kind = usRecordNo == DB_REC_TWOPORT_GET ? DB_REC_TWOPORT_ADD : usRecordNo;
    unsigned i;
    if (usRequest != DB_REQ_LATEST || (kind != DB_REC_TWOPORT_ADD && kind != DB_REC_MULTIPORT))
        return DB_UNKNOWN_REQUEST;
    for (i = record_count; i-- > 0;) {
        const HostRecord* r = &records[i];
        if (r->kind == kind && strncmp((const char*)r->bytes, pszKey, 8) == 0 &&
            (strlen(pszKey) >= 8 || r->bytes[strlen(pszKey)] == 0)) {
            memcpy(pRecord, r->bytes, kind == DB_REC_MULTIPORT ? MULTIPORT_SIZE : TWOPORT_SIZE);
            return 0;
        }
    }
    return DB_NO_RECORD;
}

HOST_API uint16_t DBADD(uint16_t usRecordNo, void* pRecord) {
    HostRecord* r;
    if (usRecordNo != DB_REC_TWOPORT_ADD && usRecordNo != DB_REC_MULTIPORT)
        return DB_UNKNOWN_REQUEST;
    if (record_count == MAX_RECORDS) return DB_FAILED;
    r = &records[record_count++];
    r->kind = usRecordNo;
    memcpy(r->bytes, pRecord, usRecordNo == DB_REC_MULTIPORT ? MULTIPORT_SIZE : TWOPORT_SIZE);
    print_record(r->kind, r->bytes);
    return 0;
}

/* ---- Notifications: the library frees the record when the call returns. ---- */

HOST_API void NVQAPI_SENDNOTIFICATION(void* pRecord, uint16_t usType) {
    const QAVPD801* n = pRecord;
    if (usType != NV_TYPE_PERFORMANCE) {
        printf("notification of type %u\n", usType);
        return;
    }
    printf("notification: bridge \"%.8s\", segments %.3s %.3s, broadcast frames %u %u\n",
           n->achBrgName, n->achSeg1, n->achSeg2, n->ulBFramesForwarded1, n->ulBFramesForwarded2);
}

/* The host's system table; the library reads the date format and the status word. */
HOST_API sSYSTABLE GlSysTable;

/* ---- The reports, in the wire format: integers big-endian. ---- */

/* A two-port report: a 2-byte length (counting itself) and a 2-byte key,
 * then one port information subvector (key 03) per port.  A subvector is a
 * 1-byte length (counting its header), a 1-byte key and its value; port
 * information holds a 2-byte port number and then subfields laid out alike.
 * Counters are running totals; the library takes the difference from the
 * bridge's previous report. */
static const uint8_t two_port_1[] = {
    0x00, 0x40, 0x85, 0x09,                         /* 64 bytes, key 8509: a two-port report */
    0x1E, 0x03, 0x00, 0x01,                         /* port information, 30 bytes, port 1 */
    0x08, 0x02, 0x10, 0x00, 0x5A, 0x00, 0x00, 0x01, /*   address 10005A000001 */
    0x04, 0x05, 0x00, 0xA1,                         /*   ring segment 0A1, high byte first */
    0x06, 0x0B, 0x00, 0x00, 0x03, 0xE8,             /*   broadcast frames forwarded: 1000 */
    0x08, 0x27, 0x00, 0x00, 0x00, 0x00, 0xFA, 0x00, /*   broadcast bytes forwarded: 64000 */
    0x1E, 0x03, 0x00, 0x02,                         /* port information, port 2 */
    0x08, 0x02, 0x10, 0x00, 0x5A, 0x00, 0x00, 0x02, /*   address 10005A000002 */
    0x04, 0x05, 0x00, 0xB2,                         /*   ring segment 0B2 */
    0x06, 0x0B, 0xFF, 0xFF, 0xFF, 0x00,             /*   frames: 4294967040, near 2^32 */
    0x08, 0x27, 0x00, 0x00, 0x00, 0x07, 0xA1, 0x20, /*   bytes: 500000 */
};

/* 15 minutes later.  Port 2's frame counter passed 2^32 and started again:
 * the interval counts 2^32 - 4294967040 + 256 = 512 frames. */
static const uint8_t two_port_2[] = {
    0x00, 0x40, 0x85, 0x09,                         /* 64 bytes, key 8509 */
    0x1E, 0x03, 0x00, 0x01,                         /* port 1 */
    0x08, 0x02, 0x10, 0x00, 0x5A, 0x00, 0x00, 0x01, /*   address */
    0x04, 0x05, 0x00, 0xA1,                         /*   segment */
    0x06, 0x0B, 0x00, 0x00, 0x06, 0x40,             /*   frames: 1600, 600 more */
    0x08, 0x27, 0x00, 0x00, 0x00, 0x01, 0x90, 0x00, /*   bytes: 102400, 38400 more */
    0x1E, 0x03, 0x00, 0x02,                         /* port 2 */
    0x08, 0x02, 0x10, 0x00, 0x5A, 0x00, 0x00, 0x02, /*   address */
    0x04, 0x05, 0x00, 0xB2,                         /*   segment */
    0x06, 0x0B, 0x00, 0x00, 0x01, 0x00,             /*   frames: 256, wrapped */
    0x08, 0x27, 0x00, 0x00, 0x00, 0x08, 0x21, 0x20, /*   bytes: 532768, 32768 more */
};

/* A port counter report of a multiport bridge: one port information
 * subvector; its subfield 5E + i carries counter i + 1 of the record. */
static const uint8_t multi_port_1[] = {
    0x00, 0x28, 0x85, 0x20,                         /* 40 bytes, key 8520 (any key will do) */
    0x24, 0x03, 0x00, 0x01,                         /* port information, 36 bytes, port 1 */
    0x08, 0x02, 0x10, 0x00, 0x5A, 0x00, 0x00, 0xA1, /*   port identifier 10005A0000A1 */
    0x04, 0x05, 0x00, 0xC3,                         /*   ring segment 0C3 */
    0x06, 0x5E, 0x00, 0x00, 0x00, 0xC8,             /*   1, all-routes explorers out: 200 */
    0x06, 0x60, 0x00, 0x00, 0x13, 0x88,             /*   3, routed frames out: 5000 */
    0x08, 0x61, 0x00, 0x00, 0x00, 0x00, 0x75, 0x30, /*   4, explorer bytes out: 30000 */
};

static const uint8_t multi_port_2[] = {
    0x00, 0x28, 0x85, 0x20,                         /* 40 bytes, key 8520 */
    0x24, 0x03, 0x00, 0x01,                         /* port 1 */
    0x08, 0x02, 0x10, 0x00, 0x5A, 0x00, 0x00, 0xA1, /*   port identifier */
    0x04, 0x05, 0x00, 0xC3,                         /*   segment */
    0x06, 0x5E, 0x00, 0x00, 0x01, 0x04,             /*   260 */
    0x06, 0x60, 0x00, 0x00, 0x17, 0x0C,             /*   5900 */
    0x08, 0x61, 0x00, 0x00, 0x00, 0x00, 0x91, 0x50, /*   37200 */
};

/* ---- Loading the library and sending it the reports. ---- */

static PnPfnEntry pnpfn;
static PnPfnMpEntry pnpfn_mp;
static PnPfnResetEntry pnpfn_reset;

static int load_library(const char* path) {
#ifdef _WIN32
    /* The DLL exports its entry points by ordinal. */
    HMODULE lib = LoadLibraryA(path);
    if (!lib) {
        fprintf(stderr, "minimal_host: cannot load %s (error %lu)\n", path, GetLastError());
        return 0;
    }
    pnpfn_mp = (PnPfnMpEntry)(void (*)(void))GetProcAddress(lib, MAKEINTRESOURCEA(1));
    pnpfn = (PnPfnEntry)(void (*)(void))GetProcAddress(lib, MAKEINTRESOURCEA(2));
    pnpfn_reset = (PnPfnResetEntry)(void (*)(void))GetProcAddress(lib, MAKEINTRESOURCEA(3));
#else
    /* RTLD_NOW: a service this program lacks is named here, not at a call. */
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    void* symbol;
    if (!lib) {
        fprintf(stderr, "minimal_host: %s\n", dlerror());
        return 0;
    }
    /* ISO C has no cast from void* to a function pointer; copy the bits. */
    symbol = dlsym(lib, "_PNPFN");
    memcpy(&pnpfn, &symbol, sizeof symbol);
    symbol = dlsym(lib, "_PNPFNMP");
    memcpy(&pnpfn_mp, &symbol, sizeof symbol);
    symbol = dlsym(lib, "_PNPFNRESET");
    memcpy(&pnpfn_reset, &symbol, sizeof symbol);
#endif
    if (!pnpfn || !pnpfn_mp || !pnpfn_reset) {
        fprintf(stderr, "minimal_host: %s lacks an entry point\n", path);
        return 0;
    }
    return 1;
}

/* Copies the report into a block of the host heap and hands it over: from
 * the call on the block is the library's, which releases it exactly once. */
static int send_report(int multiport, const uint8_t* report, size_t size, uint32_t bridge,
                       uint8_t minute) {
    sTIMESTAMP when = {1992, 6, 15, 12, 0, 0, 0};
    uint8_t* block = UTREALGETHEAP((uint16_t)size, "host", __LINE__, 0);
    long rc;
    size_t i;
    if (!block) {
        fprintf(stderr, "minimal_host: out of memory\n");
        return 0;
    }
    memcpy(block, report, size);
    when.GbfUserMin = minute;
    when.GbfUserSec = 45;
    printf("report: %s, bridge %u, %u bytes, 1992-06-15 12:%02u:45\n  ",
           multiport ? "multiport" : "two-port", bridge, (unsigned)size, minute);
    for (i = 0; i < size; i++) printf("%s%02X", i && i % 2 == 0 ? " " : "", report[i]);
    printf("\n");
    rc = multiport ? (long)pnpfn_mp(block, &bridge, &when) : (long)pnpfn(block, &bridge, &when);
    printf("  result %ld\n", rc);
    return rc == 0;
}

int main(int argc, char** argv) {
    int ok = 1;
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY); /* "\n", as on the other systems */
#endif
    if (argc > 2) {
        fprintf(stderr, "usage: minimal_host [LIBRARY]\n");
        return 2;
    }
    if (!load_library(argc == 2 ? argv[1] : DEFAULT_LIBRARY)) return 1;
    GlSysTable.bDateFormat = 0; /* 12:30:45 06/15/1992 */

    /* The first report of a bridge (or port) is the base of its next
     * interval: only the second stores a record. */
    ok &= send_report(0, two_port_1, sizeof two_port_1, 1, 30);
    ok &= send_report(0, two_port_2, sizeof two_port_2, 1, 45);
    ok &= send_report(1, multi_port_1, sizeof multi_port_1, 2, 30);
    ok &= send_report(1, multi_port_2, sizeof multi_port_2, 2, 45);

    pnpfn_reset(); /* releases the two-port history */
    printf("heap: %u blocks taken, %u released, %u kept by the library\n", blocks_taken,
           blocks_released, blocks_taken - blocks_released);
    return ok && record_count == 2 ? 0 : 1;
}
