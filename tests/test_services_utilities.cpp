// The text utilities UTHEX2CHR and UTUTLPAD16, the notification service and
// the reset of the host's state between tests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/host_services.h"
#include "services/call_context.h"
#include "services/heap.h"
#include "services/notify.h"
#include "services/testing.h"
#include "tests/support.h"

namespace {

using UtilitiesTest = HostServicesTest;

TEST_F(UtilitiesTest, HexDigitsAreUpperCaseAndExactlyTwoPerByte) {
    struct Case {
        std::vector<uint8_t> bytes;
        const char* text;
    } cases[] = {
        {{0x0A, 0xBC}, "0ABC"},
        {{0x10, 0x00, 0x5A, 0xFF, 0x09, 0xE1}, "10005AFF09E1"},
        {{}, ""},
    };
    // The guard character fills the whole buffer and the digits start at buf + 1, so a write on
    // either side shows. For {0x0A, 0xBC} the digits take buf[1] to buf[4] and buf[5] must still
    // be '#': no terminator is written. The longest case needs 12 digits and two guards, 14 of the
    // 16 bytes.
    for (const Case& c : cases) {
        char buf[16];
        std::memset(buf, '#', sizeof buf);
        UTHEX2CHR(c.bytes.data(), buf + 1, static_cast<uint16_t>(c.bytes.size()));
        const size_t n = std::strlen(c.text);
        EXPECT_EQ(buf[0], '#');
        // The length is given because no zero ends the digits.
        EXPECT_EQ(std::string(buf + 1, n), c.text);
        EXPECT_EQ(buf[1 + n], '#') << "written behind the digits";
    }
}

TEST_F(UtilitiesTest, PadReplacesTheTerminatorAndWhatFollows) {
    // The explicit lengths keep the embedded zeros, which a plain literal would cut at the first
    // one.
    struct Case {
        const char* what;
        std::string field;  // 8 characters plus a guard
        uint16_t length;
        std::string result;
    } cases[] = {
        {"short name", std::string("ABC\0\0\0\0\0#", 9), 8, "ABC     #"},
        {"full field", "BRIDGE01#", 8, "BRIDGE01#"},
        {"empty", std::string("\0\0\0\0\0\0\0\0#", 9), 8, "        #"},
        {"bytes behind the terminator", std::string("AB\0Z\0\0\0Q#", 9), 8, "AB      #"},
        {"length 0", std::string("\0\0\0\0\0\0\0\0#", 9), 0, std::string("\0\0\0\0\0\0\0\0#", 9)},
    };
    for (Case c : cases) {
        // Padding starts at the first zero within the length, so in "AB\0Z\0\0\0Q" the Z and Q
        // turn blank too, while "BRIDGE01" has no zero and stays as it is.
        UTUTLPAD16(c.field.data(), c.length, 0x20);
        EXPECT_EQ(c.field, c.result) << c.what;
    }
    std::string other("X\0\0\0", 4);
    UTUTLPAD16(other.data(), 4, '*');
    EXPECT_EQ(other, "X***");
}

TEST_F(UtilitiesTest, NotificationsAreKeptAndPassedOn) {
    std::vector<uint8_t> record(
        sizeof(QAVPD801));  // exactly one notification: no slack to read into
    // Varied bytes, so that a shifted or cut copy would not compare equal.
    for (size_t i = 0; i < record.size(); i++) record[i] = static_cast<uint8_t>(i);
    const std::vector<uint8_t> sent = record;
    std::vector<uint16_t> heard;
    // The listener holds heard by reference, so it must not be called once this test has returned;
    // the reset below drops it.
    svc::call_context().on_notification = [&](const svc::notify::Notification& n) {
        heard.push_back(n.type);
        EXPECT_EQ(n.bytes.size(), n.type == 3 ? sizeof(QAVPD801) : 0u);
    };

    NVQAPI_SENDNOTIFICATION(record.data(), 3);
    std::memset(record.data(), 0, record.size());  // the sender reuses or releases it at once
    NVQAPI_SENDNOTIFICATION(record.data(), 9);     // a type it does not know: no bytes kept
    ASSERT_EQ(svc::notify::all().size(), 2u);
    EXPECT_EQ(svc::notify::all()[0].type, 3);
    EXPECT_EQ(svc::notify::all()[0].bytes, sent);
    EXPECT_EQ(svc::notify::all()[1].type, 9);
    EXPECT_EQ(heard, (std::vector<uint16_t>{3, 9}));

    // Not kept: the listener alone hears it.
    svc::call_context().keep_notifications = false;
    NVQAPI_SENDNOTIFICATION(record.data(), 3);
    EXPECT_EQ(svc::notify::all().size(), 2u);
    EXPECT_EQ(heard.size(), 3u);

    // The reset also turns keeping on again: the next notification is stored although
    // keep_notifications was false until here.
    svc::reset_all();
    EXPECT_TRUE(svc::notify::all().empty());
    NVQAPI_SENDNOTIFICATION(record.data(), 3);  // no listener after a reset
    EXPECT_EQ(svc::notify::all().size(), 1u);
    EXPECT_EQ(heard.size(), 3u);
}

TEST_F(UtilitiesTest, ResetClearsTheSystemTable) {
    // Every byte starts non-zero, so one the reset missed would show, padding included.
    std::memset(&GlSysTable, 0xFF, sizeof GlSysTable);
    svc::reset_all();
    const uint8_t* t = reinterpret_cast<const uint8_t*>(&GlSysTable);
    for (size_t i = 0; i < sizeof GlSysTable; i++) ASSERT_EQ(t[i], 0) << "byte " << i;
}

}  // namespace
