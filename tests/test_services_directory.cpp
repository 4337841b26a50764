// The bridge directory: loading the directory file (defaults, hexadecimal
// texts, refusal of a file that breaks a rule, warnings) and the retrieval
// services with their result codes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "host/host_services.h"
#include "services/directory.h"
#include "services/heap.h"
#include "services/testing.h"
#include "tests/support.h"

namespace {

// Checks the bridge directory from both ends: JSON text goes in through load_text or load_file,
// and comes back through the bridge and port retrieval services as raw records that are compared
// field by field. The fixture supplies Load, which expects success, and Retrieve, which makes the
// same call over two different fills so that unwritten bytes show up. The directory, the date
// style in GlSysTable and any armed fault outlive a single call, so a test sets them up before it
// asks. Refused texts are checked twice: by parts of the message, and by the earlier directory
// still answering.
const char* kExample = R"({
  "date_format": 1,
  "bridges": [
    {
      "handle": 1, "name": "BRIDGE01", "class": 3, "state": 4,
      "version": 2, "release": 1, "modification": 5,
      "manufacturer": "Maker", "product": "X1234567", "comment": "lab",
      "bridge_number": "a", "perform_log_limit": 12,
      "ports": [
        { "handle": 101, "name": "RING1", "address": "10005a00000b", "segment": "0b2", "media_speed": 4 },
        { "handle": 102, "address": "10005A000002", "segment": "FFF" }
      ]
    },
    { "handle": 2, "name": "B2" }
  ]
})";

class DirectoryTest : public HostServicesTest {
protected:
    // A failed assertion here ends Load, not the calling test. That test runs on with whatever
    // directory is in place, so its later failures may only follow from the load error printed
    // here.
    void Load(const std::string& text) {
        std::string error;
        ASSERT_TRUE(svc::dir::load_text(text, error)) << error;
    }

    // A retrieval into a buffer that holds other bytes beforehand, with guard
    // bytes behind it; the answer must not depend on what was there.
    template <class F>
    std::vector<uint8_t> Retrieve(size_t size, F call) {
        // Two fills are needed because one could happen to equal the right value. A byte the
        // service skips stays 0xEE in one buffer and 0x11 in the other, and the comparison at the
        // end then differs.
        std::vector<uint8_t> a(size + 8, 0xEE), b(size + 8, 0x11);
        // The call runs twice and must succeed both times, so it has to be repeatable. A retrieval
        // by a fixed handle fits; BRPORTNEXT16 does not, since it moves the handle it is given.
        EXPECT_EQ(call(a.data()), 0);
        EXPECT_EQ(call(b.data()), 0);
        // The eight bytes from index size onward must keep the fill of their own buffer, which
        // shows that the service wrote no more than the record length there.
        for (size_t i = size; i < size + 8; i++) {
            EXPECT_EQ(a[i], 0xEE) << "byte " << i << " behind the record was written";
            EXPECT_EQ(b[i], 0x11) << "byte " << i << " behind the record was written";
        }
        // The guard bytes differ between the buffers by design, so they are cut off before the
        // records are compared.
        a.resize(size);
        b.resize(size);
        EXPECT_EQ(a, b) << "some byte of the record was left as it was";
        return a;
    }
};

// Reads at most width bytes, so a field filled to its last byte without a terminator does not run
// on into the next one. With width 41, "Maker" stops at its terminator after five characters.
std::string Text(const char* field, size_t width) {
    return std::string(field, strnlen(field, width));
}

TEST_F(DirectoryTest, ExampleFileAnswersEveryLevel) {
    const std::string path = ::testing::TempDir() + "directory-example.json";
    {
        // The braces end the life of the stream before load_file opens the path; until then the
        // text may still sit in the stream's buffer.
        std::ofstream out(path);
        out << kExample;
    }
    std::string error;
    ASSERT_TRUE(svc::dir::load_file(path, error)) << error;
    // The retrievals below answer from the loaded directory, so the file can be deleted before
    // them.
    std::remove(path.c_str());
    EXPECT_EQ(GlSysTable.bDateFormat, 1);

    sBRIDGEPROFILE bp;
    // Info level 10 asks for the bridge profile; the same service at level 1, further down,
    // returns the control record.
    std::vector<uint8_t> raw =
        Retrieve(sizeof bp, [](uint8_t* p) { return BRBRIDGERETRIEVE16(1, 10, p); });
    // The record arrives as plain bytes. Copying it into the struct avoids reading a byte buffer
    // through a struct pointer, with its alignment and aliasing rules.
    std::memcpy(&bp, raw.data(), sizeof bp);
    EXPECT_EQ(Val(bp.hBridge), 1u);
    EXPECT_EQ(std::string(bp.szName), "BRIDGE01");
    // Eight characters is the longest name the loader takes, and BRIDGE01 uses them all, so the
    // terminator must sit at index 8.
    EXPECT_EQ(bp.szName[8], '\0');
    EXPECT_EQ(Val(bp.Class), 3);
    EXPECT_EQ(Val(bp.State), 4);
    // The port count is not a key of the file; it follows from the two entries in the "ports"
    // array.
    EXPECT_EQ(Val(bp.usPorts), 2);
    EXPECT_EQ(Val(bp.usVersion), 2);
    EXPECT_EQ(Val(bp.usRelease), 1);
    EXPECT_EQ(Val(bp.usModification), 5);
    EXPECT_EQ(Text(bp.szManufacturer, 41), "Maker");
    EXPECT_EQ(Text(bp.szProductName, 41), "X1234567");
    EXPECT_EQ(Text(bp.szComment, 41), "lab");
    EXPECT_EQ(bp.Type.SR.chNumber, 'A');  // upper-cased on loading
    // The single hexadecimal digit is delivered in two forms: "a" becomes the character 'A' and
    // the value 10.
    EXPECT_EQ(bp.Type.SR.bNumber, 10);

    sBRIDGECONTROL bc;
    raw = Retrieve(sizeof bc, [](uint8_t* p) { return BRBRIDGERETRIEVE16(1, 1, p); });
    std::memcpy(&bc, raw.data(), sizeof bc);
    EXPECT_EQ(Val(bc.ulPerformLogLimit), 12u);

    uint32_t port = 0;
    // Fatal on failure, because the retrieval below uses the handle that this call stores in port.
    ASSERT_EQ(BRPORTFIRST16(1, &port), 0);
    EXPECT_EQ(port, 101u);
    sPORTPROFILE pp;
    // The lambda captures port by reference and only reads it, so both calls inside Retrieve ask
    // for the same port. Ports have their own info level, 31.
    raw = Retrieve(sizeof pp, [&](uint8_t* p) { return BRPORTRETRIEVE16(1, port, 31, p); });
    std::memcpy(&pp, raw.data(), sizeof pp);
    EXPECT_EQ(Val(pp.hBridge), 1u);
    EXPECT_EQ(Val(pp.hPort), 101u);
    EXPECT_EQ(std::string(pp.szName), "RING1");
    // Twelve hexadecimal digits make six bytes, leftmost pair first: "10005a00000b" gives 10 00 5A
    // 00 00 0B. Lower-case digits are accepted.
    const uint8_t address[6] = {0x10, 0x00, 0x5A, 0x00, 0x00, 0x0B};
    EXPECT_EQ(std::memcmp(pp.abAddress, address, 6), 0);
    // The text form is upper-cased although the file has lower case. The length is passed
    // explicitly, so the check does not depend on a terminator after the twelve characters.
    EXPECT_EQ(std::string(pp.achAddress, 12), "10005A00000B");
    EXPECT_EQ(pp.abSegment[0], 0x00);  // high byte first, as a report carries it
    // Three digits fill only twelve bits, so the upper half of the first byte is zero: "0b2" is
    // 0x00B2, stored as 00 B2, and "FFF" below is stored as 0F FF.
    EXPECT_EQ(pp.abSegment[1], 0xB2);
    EXPECT_EQ(std::string(pp.achSegment, 3), "0B2");
    EXPECT_EQ(Val(pp.usMediaSpeed), 4);

    // The handle is both input and output: 101 goes in as the current position and 102, the next
    // port in the file, comes back.
    ASSERT_EQ(BRPORTNEXT16(1, &port), 0);
    EXPECT_EQ(port, 102u);
    raw = Retrieve(sizeof pp, [&](uint8_t* p) { return BRPORTRETRIEVE16(1, port, 31, p); });
    std::memcpy(&pp, raw.data(), sizeof pp);
    EXPECT_EQ(pp.szName[0], '\0');  // no name: empty
    // The file gives this port no media speed, so the default of 16 appears, not the 4 of the port
    // before it.
    EXPECT_EQ(Val(pp.usMediaSpeed), 16);
    EXPECT_EQ(pp.abSegment[0], 0x0F);
    EXPECT_EQ(pp.abSegment[1], 0xFF);
    EXPECT_EQ(std::string(pp.achSegment, 3), "FFF");
    EXPECT_EQ(BRPORTNEXT16(1, &port), BR_NO_MORE_PORTS);
    // At the end of the list the handle stays at the last port and is not cleared.
    EXPECT_EQ(port, 102u);
}

TEST_F(DirectoryTest, OmittedFieldsTakeTheirDefaults) {
    // 9 is neither the default nor a value from the file, so finding 0 afterwards proves that a
    // load without "date_format" sets the style and does not just leave it alone.
    GlSysTable.bDateFormat = 9;
    Load(R"({"bridges": [{"handle": 7, "name": "X"}]})");
    EXPECT_EQ(GlSysTable.bDateFormat, 0);
    sBRIDGEPROFILE bp;
    std::vector<uint8_t> raw =
        Retrieve(sizeof bp, [](uint8_t* p) { return BRBRIDGERETRIEVE16(7, 10, p); });
    std::memcpy(&bp, raw.data(), sizeof bp);
    EXPECT_EQ(Val(bp.Class), 2);
    EXPECT_EQ(Val(bp.State), 1);
    EXPECT_EQ(Val(bp.usVersion), 1);
    EXPECT_EQ(Val(bp.usRelease), 0);
    EXPECT_EQ(Val(bp.usModification), 0);
    EXPECT_EQ(Val(bp.usPorts), 0);
    EXPECT_EQ(bp.szManufacturer[0], '\0');
    EXPECT_EQ(bp.szProductName[0], '\0');
    EXPECT_EQ(bp.szComment[0], '\0');
    // The default bridge number is the digit zero: the character '0' in the text form, not a zero
    // byte, and the value 0 beside it.
    EXPECT_EQ(bp.Type.SR.chNumber, '0');
    EXPECT_EQ(bp.Type.SR.bNumber, 0);
    sBRIDGECONTROL bc;
    raw = Retrieve(sizeof bc, [](uint8_t* p) { return BRBRIDGERETRIEVE16(7, 1, p); });
    std::memcpy(&bc, raw.data(), sizeof bc);
    EXPECT_EQ(Val(bc.ulPerformLogLimit), 96u);
    // A start value that is no port here; it must survive, because a bridge without ports stores
    // no handle.
    uint32_t port = 5;
    EXPECT_EQ(BRPORTFIRST16(7, &port), BR_NO_MORE_PORTS);
    EXPECT_EQ(port, 5u);

    // A port given by its handle alone: zero address and segment, no name.
    Load(R"({"bridges": [{"handle": 8, "name": "Y", "ports": [{"handle": 80}]}]})");
    sPORTPROFILE pp;
    raw = Retrieve(sizeof pp, [](uint8_t* p) { return BRPORTRETRIEVE16(8, 80, 31, p); });
    std::memcpy(&pp, raw.data(), sizeof pp);
    const uint8_t zeros[6] = {};
    EXPECT_EQ(std::memcmp(pp.abAddress, zeros, 6), 0);
    // An omitted address still fills the text form, with twelve '0' characters and not with zero
    // bytes. The segment does the same with three.
    EXPECT_EQ(std::memcmp(pp.achAddress, "000000000000", 12), 0);
    EXPECT_EQ(std::memcmp(pp.abSegment, zeros, 2), 0);
    EXPECT_EQ(std::memcmp(pp.achSegment, "000", 3), 0);
    EXPECT_EQ(Val(pp.usMediaSpeed), 16);
}

TEST_F(DirectoryTest, ResultCodes) {
    Load(kExample);
    uint8_t buf[256];
    // 101 is a real port of bridge 1, so when it is used with bridge 9 the unknown bridge is the
    // only cause for refusal. The variable other is an output that some calls may write.
    uint32_t port = 101, other = 0;
    // The calls run while this array is initialised, in the order written, so the directory must
    // be loaded before it. The case that needs handle 555 sets it inside its own initialiser with
    // a comma expression, after the earlier calls have used the same variable.
    struct Case {
        const char* what;
        uint16_t rc;
        uint16_t expected;
    } cases[] = {
        {"profile of an unknown bridge", BRBRIDGERETRIEVE16(9, 10, buf), BR_NO_SUCH_HANDLE},
        {"control of an unknown bridge", BRBRIDGERETRIEVE16(9, 1, buf), BR_NO_SUCH_HANDLE},
        {"bridge info level 31", BRBRIDGERETRIEVE16(1, 31, buf), BR_BAD_INFO_LEVEL},
        {"bridge info level 0", BRBRIDGERETRIEVE16(1, 0, buf), BR_BAD_INFO_LEVEL},
        {"first port of an unknown bridge", BRPORTFIRST16(9, &other), BR_NO_SUCH_HANDLE},
        {"first port of a bridge without ports", BRPORTFIRST16(2, &other), BR_NO_MORE_PORTS},
        {"next port of an unknown bridge", BRPORTNEXT16(9, &port), BR_NO_SUCH_HANDLE},
        {"next port from a port of no bridge", (other = 555, BRPORTNEXT16(1, &other)),
         BR_NO_SUCH_HANDLE},
        {"port of an unknown bridge", BRPORTRETRIEVE16(9, 101, 31, buf), BR_NO_SUCH_HANDLE},
        {"unknown port", BRPORTRETRIEVE16(1, 103, 31, buf), BR_NO_SUCH_HANDLE},
        {"port of another bridge", BRPORTRETRIEVE16(2, 101, 31, buf), BR_NO_SUCH_HANDLE},
        {"port info level 10", BRPORTRETRIEVE16(1, 101, 10, buf), BR_BAD_INFO_LEVEL},
    };
    for (const Case& c : cases) EXPECT_EQ(c.rc, c.expected) << c.what;
    // The refused BRPORTNEXT16 for bridge 9 must not have moved the handle.
    EXPECT_EQ(port, 101u);
}

// One armed fault answers the next call of its service, and only that call.
TEST_F(DirectoryTest, InjectedFaultsAnswerOnce) {
    Load(kExample);
    uint8_t buf[256];
    uint32_t port = 0;
    // The armed code is returned as the service's result although bridge 1 does have a first port;
    // the repeated call then succeeds.
    svc::dir::fail_next(svc::dir::Op::PortFirst, 1102);
    EXPECT_EQ(BRPORTFIRST16(1, &port), 1102);
    EXPECT_EQ(BRPORTFIRST16(1, &port), 0);
    svc::dir::fail_next(svc::dir::Op::BridgeControl, 1101);
    EXPECT_EQ(BRBRIDGERETRIEVE16(1, 10, buf), 0);  // another level: not this fault
    // The level 10 call in between must not use up the fault: it is armed for the control record,
    // which is level 1 of the same service.
    EXPECT_EQ(BRBRIDGERETRIEVE16(1, 1, buf), 1101);
    EXPECT_EQ(BRBRIDGERETRIEVE16(1, 1, buf), 0);
}

// A file that breaks a rule is refused as a whole: the message names the
// bridge and the field, and the directory and the date style stay as they were.
TEST_F(DirectoryTest, FileBreakingARuleIsRefusedAsAWhole) {
    // Puts a valid bridge, handle 1 and name GOOD, before the one under test, which is therefore
    // at index 1 and can clash with GOOD by handle or name. Date style 2 differs from the 1 of the
    // example, so a partly applied text would show.
    auto bridge = [](const std::string& fields) {
        return R"({"date_format": 2, "bridges": [{"handle": 1, "name": "GOOD"}, )" + fields + "]}";
    };
    // Wraps port texts in a valid bridge 5 named B5, so that the message must name the bridge as
    // well as the port.
    auto port = [&](const std::string& fields) {
        return bridge(R"({"handle": 5, "name": "B5", "ports": [)" + fields + "]}");
    };
    // A valid address and segment, for cases where some other field of the port is at fault.
    const std::string addr = R"("address": "10005A000001", "segment": "0A1")";
    // Some cases rest on arithmetic. A step of 1m kept for 30d makes 43200 steps, above 20000. 7m
    // does not divide the 1440 minutes of a day, and 36h is longer than one. "2h" and "120m" are
    // the same step, so the second counts as named twice.
    struct Case {
        std::string text;
        // The parts are searched for separately, in no set order. They also fix how a culprit is
        // named: by handle and name where both are usable, by the one that is usable otherwise,
        // and by index when the entry is not an object. For a name given twice, the later value
        // appears.
        std::vector<std::string> named;  // parts the message must hold
    } cases[] = {
        {bridge(R"({"name": "NOHANDLE"})"), {"bridge \"NOHANDLE\"", "\"handle\"", "missing"}},
        {bridge(R"({"handle": 1, "name": "AGAIN"})"),
         {"bridge 1 (\"AGAIN\")", "\"handle\"", "already used"}},
        {bridge(R"({"handle": -1, "name": "NEG"})"), {"bridge \"NEG\"", "\"handle\""}},
        {bridge(R"({"handle": 4294967296, "name": "BIG"})"),
         {"bridge \"BIG\"", "\"handle\"", "from 0 to 4294967295"}},
        {bridge(R"({"handle": 2.5, "name": "FRAC"})"), {"bridge \"FRAC\"", "\"handle\""}},
        {bridge(R"({"handle": "3", "name": "TEXT"})"), {"bridge \"TEXT\"", "\"handle\""}},
        {bridge(R"({"handle": 3})"), {"bridge 3", "\"name\"", "missing"}},
        {bridge(R"({"handle": 3, "name": ""})"), {"bridge 3", "\"name\""}},
        {bridge(R"({"handle": 3, "name": "NINECHARS"})"), {"bridge 3", "\"name\""}},
        {bridge(R"({"handle": 3, "name": "TAB\tX"})"), {"bridge 3", "\"name\""}},
        {bridge(R"({"handle": 3, "name": "\u00e9t\u00e9"})"), {"bridge 3", "\"name\""}},
        {bridge(R"({"handle": 3, "name": 12})"), {"bridge 3", "\"name\""}},
        {bridge(R"({"handle": 3, "name": "C", "class": 65536})"),
         {"bridge 3 (\"C\")", "\"class\"", "from 0 to 65535"}},
        {bridge(R"({"handle": 3, "name": "C", "state": -1})"),
         {"bridge 3 (\"C\")", "\"state\"", "from 0 to 65535"}},
        {bridge(R"({"handle": 3, "name": "C", "version": "1"})"),
         {"bridge 3 (\"C\")", "\"version\"", "from 0 to 65535"}},
        {bridge(R"({"handle": 3, "name": "C", "release": true})"),
         {"bridge 3 (\"C\")", "\"release\"", "from 0 to 65535"}},
        {bridge(R"({"handle": 3, "name": "C", "modification": 1.5})"),
         {"bridge 3 (\"C\")", "\"modification\"", "from 0 to 65535"}},
        {bridge(R"({"handle": 3, "name": "C", "manufacturer": 5})"),
         {"bridge 3 (\"C\")", "\"manufacturer\""}},
        {bridge(R"({"handle": 3, "name": "C", "product": ")" + std::string(41, 'p') + "\"}"),
         {"bridge 3 (\"C\")", "\"product\""}},
        {bridge(R"({"handle": 3, "name": "C", "comment": "a\nb"})"),
         {"bridge 3 (\"C\")", "\"comment\""}},
        {bridge(R"({"handle": 3, "name": "C", "bridge_number": "G"})"),
         {"bridge 3 (\"C\")", "\"bridge_number\""}},
        {bridge(R"({"handle": 3, "name": "C", "bridge_number": "1A"})"),
         {"bridge 3 (\"C\")", "\"bridge_number\""}},
        {bridge(R"({"handle": 3, "name": "C", "bridge_number": ""})"),
         {"bridge 3 (\"C\")", "\"bridge_number\""}},
        {bridge(R"({"handle": 3, "name": "C", "bridge_number": 1})"),
         {"bridge 3 (\"C\")", "\"bridge_number\""}},
        {bridge(R"({"handle": 3, "name": "C", "perform_log_limit": -5})"),
         {"bridge 3 (\"C\")", "\"perform_log_limit\"", "from 0 to 4294967295"}},
        {bridge(R"({"handle": 3, "name": "C", "perform_log_limit": 4294967296})"),
         {"bridge 3 (\"C\")", "\"perform_log_limit\"", "from 0 to 4294967295"}},
        // Bridge names are unique: records carry only the name.
        {bridge(R"({"handle": 3, "name": "GOOD"})"),
         {"bridge 3 (\"GOOD\")", "\"name\"", "already used by bridge 1 (\"GOOD\")"}},
        // Unknown keys, with the nearest known one; keys given twice.
        {bridge(R"({"handle": 3, "name": "C", "perfom_log_limit": 32})"),
         {"bridge 3 (\"C\")", "field \"perfom_log_limit\": unknown",
          "did you mean \"perform_log_limit\"?"}},
        {bridge(R"({"handle": 3, "name": "C", "x\ny": 1})"),
         {"bridge 3 (\"C\")", "field \"x\\ny\""}},  // escaped, not a line break
        {bridge(R"({"handle": 3, "name": "C", "name": "D"})"),
         {"bridge 3 (\"D\")", "field \"name\": given twice"}},
        {bridge(R"({"handle": 3, "name": "C", "ports": {}})"), {"bridge 3 (\"C\")", "\"ports\""}},
        {bridge(R"("just text")"), {"bridge at index 1"}},
        {port(R"(5)"), {"bridge 5 (\"B5\")", "\"ports\"", "index 0"}},
        {port(R"({"name": "P", )" + addr + "}"),
         {"bridge 5 (\"B5\")", "\"handle\"", "port at index 0", "missing"}},
        {port(R"({"handle": 50, )" + addr + R"(}, {"handle": 50, )" + addr + "}"),
         {"bridge 5 (\"B5\")", "\"handle\"", "port 50", "already used"}},
        {port(R"({"handle": 50, "name": "LONGNAME9", )" + addr + "}"),
         {"bridge 5 (\"B5\")", "\"name\"", "port 50"}},
        {port(R"({"handle": 50, "address": "10005A00001", "segment": "0A1"})"),
         {"bridge 5 (\"B5\")", "\"address\"", "port 50"}},
        {port(R"({"handle": 50, "address": "10005A00000G", "segment": "0A1"})"),
         {"bridge 5 (\"B5\")", "\"address\"", "port 50"}},
        {port(R"({"handle": 50, "address": 10005, "segment": "0A1"})"),
         {"bridge 5 (\"B5\")", "\"address\"", "port 50"}},
        {port(R"({"handle": 50, "address": "10005A000001", "segment": "A1"})"),
         {"bridge 5 (\"B5\")", "\"segment\"", "port 50"}},
        {port(R"({"handle": 50, "address": "10005A000001", "segment": "0A1B"})"),
         {"bridge 5 (\"B5\")", "\"segment\"", "port 50"}},
        {port(R"({"handle": 50, "address": "10005A000001", "segment": "0x1"})"),
         {"bridge 5 (\"B5\")", "\"segment\"", "port 50"}},
        {port(R"({"handle": 50, "media_speed": "16", )" + addr + "}"),
         {"bridge 5 (\"B5\")", "\"media_speed\"", "port 50", "from 0 to 65535"}},
        {port(R"({"handle": 50, "media_speed": 65536})"),
         {"bridge 5 (\"B5\")", "\"media_speed\" of port 50", "from 0 to 65535"}},
        {port(R"({"handle": 4294967296})"),
         {"bridge 5 (\"B5\")", "\"handle\" of port at index 0", "from 0 to 4294967295"}},
        {port(R"({"handle": 50, "adress": "10005A000001"})"),
         {"bridge 5 (\"B5\")", "field \"adress\" of port 50: unknown",
          "did you mean \"address\"?"}},
        {port(R"({"handle": 50}, {"handle": 51, "segment": "0A1", "segment": "0B2"})"),
         {"bridge 5 (\"B5\")", "field \"segment\" of port 51: given twice"}},
        // Port handles are unique among all ports, not just a bridge's own.
        {R"({"bridges": [{"handle": 1, "name": "A", "ports": [{"handle": 9, )" + addr +
             R"(}]}, {"handle": 2, "name": "B", "ports": [{"handle": 9, )" + addr + "}]}]}",
         {"bridge 2 (\"B\")", "\"handle\"", "port 9",
          "already used by a port of bridge 1 (\"A\")"}},
        {R"({"date_format": 256, "bridges": []})",
         {"directory", "\"date_format\"", "from 0 to 255"}},
        {R"({"date_fromat": 1, "bridges": []})",
         {"directory: field \"date_fromat\": unknown", "did you mean \"date_format\"?"}},
        // The last "bridges" would leave an empty directory.
        {R"({"bridges": [{"handle": 1, "name": "A"}], "bridges": []})",
         {"directory: field \"bridges\": given twice"}},
        {R"({"bridges": [], "history": {}})",
         {"directory: field \"history\"", "an array of steps"}},
        {R"({"bridges": [], "history": []})",
         {"directory: field \"history\"", "at least one step"}},
        {R"({"bridges": [], "history": [1]})",
         {"\"history\"", "entry at index 0 is not an object"}},
        {R"({"bridges": [], "history": [{"step": "30m"}]})",
         {"field \"keep\" of history entry at index 0: missing"}},
        {R"({"bridges": [], "history": [{"step": 1800, "keep": "14d"}]})",
         {"field \"step\" of history entry at index 0: expected a text"}},
        {R"({"bridges": [], "history": [{"step": "30x", "keep": "14d"}]})",
         {"field \"step\" of history entry at index 0", "a whole number and a unit"}},
        {R"({"bridges": [], "history": [{"step": "-5m", "keep": "14d"}]})",
         {"field \"step\" of history entry at index 0", "a whole number and a unit"}},
        {R"({"bridges": [], "history": [{"step": "30s", "keep": "14d"}]})",
         {"field \"step\" of history entry at index 0", "from 1m to 366d"}},
        {R"({"bridges": [], "history": [{"step": "7m", "keep": "14d"}]})",
         {"field \"step\" of history entry at index 0", "divides a day"}},
        {R"({"bridges": [], "history": [{"step": "36h", "keep": "14d"}]})",
         {"field \"step\" of history entry at index 0", "divides a day"}},
        {R"({"bridges": [], "history": [{"step": "1d", "keep": "12h"}]})",
         {"field \"keep\" of history entry at index 0", "at least the step"}},
        {R"({"bridges": [], "history": [{"step": "1d", "keep": "4000d"}]})",
         {"field \"keep\" of history entry at index 0", "at most 3660d"}},
        {R"({"bridges": [], "history": [{"step": "1m", "keep": "30d"}]})",
         {"field \"keep\" of history entry at index 0", "more than 20000 steps"}},
        {R"({"bridges": [], "history": [{"step": "2h", "keep": "2d"}, {"step": "120m", "keep": "3d"}]})",
         {"field \"step\" of history entry at index 1", "named twice"}},
        {R"({"bridges": [], "history": [{"step": "1h", "keep": "2d", "keep": "3d"}]})",
         {"field \"keep\" of history entry at index 0: given twice"}},
        {R"({"bridges": [], "history": [{"step": "1h", "kept": "2d"}]})",
         {"field \"kept\" of history entry at index 0: unknown", "did you mean \"keep\"?"}},
        {R"({"bridges": [], "history": [{"step": "1h", "keep": "1d"}, {"step": "2h", "keep": "1d"}, {"step": "3h", "keep": "1d"}, {"step": "4h", "keep": "1d"}, {"step": "6h", "keep": "1d"}, {"step": "8h", "keep": "1d"}, {"step": "12h", "keep": "1d"}]})",
         {"directory: field \"history\"", "more than 6 steps"}},
        {R"({"date_format": 1})", {"directory", "\"bridges\"", "missing"}},
        {R"({"bridges": {}})", {"directory", "\"bridges\""}},
        {R"([])", {"directory"}},
        {R"({"bridges": [)", {"directory", "not valid JSON"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Resetting and reloading before each text gives the cases the same start, so something
        // wrongly taken from one text cannot carry over into the next.
        svc::reset_all();
        Load(kExample);
        std::string error;
        EXPECT_FALSE(svc::dir::load_text(c.text, error));
        for (const std::string& part : c.named)
            EXPECT_NE(error.find(part), std::string::npos)
                << "message: " << error << "\nlacks: " << part;
        // Nothing of the refused file was taken.
        EXPECT_EQ(GlSysTable.bDateFormat, 1);
        // Fatal, because the next line reads element 0.
        ASSERT_EQ(svc::dir::bridges().size(), 2u);
        // The count alone proves little, since many refused texts also hold two bridges; the first
        // name tells BRIDGE01 of the example from GOOD or A.
        EXPECT_EQ(svc::dir::bridges()[0].name, "BRIDGE01");
        // Handles 3 and 5 are those most refused bridges use, and the example has neither.
        EXPECT_EQ(svc::dir::find(3), nullptr);
        EXPECT_EQ(svc::dir::find(5), nullptr);
    }
}

// "history" sets the steps of the series, shortest first; a file without it
// names none (the run takes the default steps).
TEST_F(DirectoryTest, HistoryNamesTheStepsShortestFirst) {
    std::string error;
    // The steps are given as 1d, 5m, 2d and must come back as 5m, 1d, 2d, each with its own
    // "keep".
    ASSERT_TRUE(svc::dir::load_text(
        R"({"bridges": [], "history": [{"step": "1d", "keep": "800d"}, {"step": "5m", "keep": "2d"}, {"step": "2d", "keep": "3660d"}]})",
        error))
        << error;
    const auto& h = svc::dir::history();
    ASSERT_EQ(h.size(), 3u);
    // Spans are held in seconds: 5m is 300, and its keep of 2d is 172800.
    EXPECT_EQ(h[0].step, 300u);
    EXPECT_EQ(h[0].keep, 2u * 86400);
    EXPECT_EQ(h[1].step, 86400u);
    // 3660d is the longest keep accepted, so this also checks the upper bound from its allowed
    // side.
    EXPECT_EQ(h[2].keep, 3660u * 86400);
    ASSERT_TRUE(svc::dir::load_text(R"({"bridges": []})", error)) << error;
    // The three steps of the previous load must be gone; a file without "history" clears them.
    EXPECT_TRUE(svc::dir::history().empty());
    // The largest unit that divides the span evenly is chosen: 7200 seconds read "2h" and not
    // "120m", while 90 seconds are no whole number of minutes and stay "90s".
    EXPECT_EQ(svc::dir::span_text(1800), "30m");
    EXPECT_EQ(svc::dir::span_text(7200), "2h");
    EXPECT_EQ(svc::dir::span_text(86400 * 2), "2d");
    EXPECT_EQ(svc::dir::span_text(90), "90s");
}

// A log limit above 65535 is taken, with a warning that names the bridge and
// the field; 65535 itself is no cause for one.
TEST_F(DirectoryTest, LogLimitAbove65535IsTakenWithAWarning) {
    std::string error;
    std::vector<std::string> warnings;
    const char* text = R"({"bridges": [
        {"handle": 1, "name": "A", "perform_log_limit": 65535},
        {"handle": 2, "name": "B", "perform_log_limit": 70000}]})";
    // The warnings list is an optional third argument; Load does without it.
    ASSERT_TRUE(svc::dir::load_text(text, error, &warnings)) << error;
    ASSERT_EQ(warnings.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this tests that the
    // warning begins with the text.
    EXPECT_EQ(warnings[0].rfind("bridge 2 (\"B\"): field \"perform_log_limit\": 70000", 0), 0u)
        << warnings[0];
    ASSERT_NE(svc::dir::find(2), nullptr);
    // The limit is kept in full: neither capped at 65535 nor cut to sixteen bits, which would give
    // 4464.
    EXPECT_EQ(svc::dir::find(2)->perform_log_limit, 70000u);
}

TEST_F(DirectoryTest, MissingFileIsNamed) {
    std::string error;
    const std::string path = ::testing::TempDir() + "no-such-directory.json";
    EXPECT_FALSE(svc::dir::load_file(path, error));
    EXPECT_NE(error.find(path), std::string::npos) << error;
    // The test starts with an empty directory, and the failed load must leave it empty.
    EXPECT_TRUE(svc::dir::bridges().empty());

    // A refused file's message starts with the file's name.
    const std::string bad = ::testing::TempDir() + "directory-bad.json";
    {
        std::ofstream out(bad);
        out << R"({"bridges": [{"handle": 1}]})";
    }
    EXPECT_FALSE(svc::dir::load_file(bad, error));
    std::remove(bad.c_str());
    // The entry has a handle but no name, so the message calls it just "bridge 1", after the path.
    EXPECT_EQ(error.rfind(bad + ": bridge 1: field \"name\"", 0), 0u) << error;

    const std::string folder = ::testing::TempDir();
    // A folder exists but cannot be read as a file, so the message must give that reason; the
    // wording is that of the POSIX error EISDIR.
    EXPECT_FALSE(svc::dir::load_file(folder, error));
    EXPECT_NE(error.find("Is a directory"), std::string::npos) << error;
}

}  // namespace
