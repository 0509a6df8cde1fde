/*
 * Builds SNMP GET messages byte by byte and compares what snmp_response returns with answers
 * assembled by the same small encoder. The fixture stores the community "public" and points
 * snmp_value_source at a stub, so the expected values follow from the object numbers alone. A
 * request the agent refuses, or one that is cut short, has to produce an empty string, while an
 * unknown object still gets an error answer. The encoding of integers is tested separately,
 * without the fixture.
 */
#include "system/snmp_agent.h"

#include <gtest/gtest.h>

#include "core/encoding.h"
#include "core/setting_values.h"

namespace {

std::string text(str const& s) { return std::string(s.data(), size_t(s.length())); }

// Minimal BER writer for building requests in the tests (short-form lengths where they fit).
str tlv(int tag, str const& content) {
  // An int as second argument is a repeat count, while two chars make a two-byte string. Dropping
  // or adding a char cast therefore changes the bytes written.
  str out(char(tag), 1);
  int n = content.length();
  if (n < 128) {
    out += str(char(n), 1);
  } else {
    // 0x82 announces two length octets, high byte first: 300 is written as 82 01 2C. Content must
    // stay below 65536 bytes, as higher bits of the length are dropped.
    out += str(char(0x82), char(n >> 8), char(n & 0xFF));
  }
  return out + content;
}

str oid(std::initializer_list<int> tail) {
  // The arc 58213 is 3*16384 + 70*128 + 101, so it takes three base-128 octets, 83 c6 65, with the
  // top bit set on all but the last.
  str content = hex_decode(str("2b0601040183c66501"));  // 1.3.6.1.4.1.58213.1
  for (int v : tail) {
    // Two base-128 groups cover arcs up to 16383; 200 becomes 81 48.
    if (v >= 128) content += str(char(0x80 | (v >> 7)), 1);
    content += str(char(v & 0x7F), 1);
  }
  return tlv(0x06, content);
}

// Every name is paired with a NULL value (05 00), and error status and error index are zero, as a
// GET requires. The defaults describe an SNMPv1 GetRequest; the expected answers below repeat the
// default request id 12 34.
str get_request(str const& community, std::initializer_list<str> names, int pdu_tag = 0xA0,
                int version = 0, str const& request_id = str(char(0x12), char(0x34))) {
  str list;
  for (str const& name : names) list += tlv(0x30, name + str(char(5), char(0)));
  str pdu = tlv(0x02, request_id) + tlv(0x02, str(char(0), 1)) + tlv(0x02, str(char(0), 1)) +
            tlv(0x30, list);
  str message = tlv(0x02, str(char(version), 1)) + tlv(0x04, community) + tlv(pdu_tag, pdu);
  return tlv(0x30, message);
}

// Objects 14 and 15 exist only for trunk 3. Every other number succeeds with n * 100, even 0 and
// 17, so a refusal of those has to come from the agent itself.
bool fake_values(int n, int t, int32_t* value) {
  if (n == 14 || n == 15) {
    if (t != 3) return false;
    *value = n == 14 ? 2 : 200;
    return true;
  }
  *value = n * 100;
  return true;
}

class snmp_agent_test : public ::testing::Test {
protected:
  void SetUp() override {
    store_setting(setting::ip_snmp_community, str("public"));
    snmp_value_source = fake_values;
  }
  // The hook is global, so it is cleared to keep the stub out of later tests.
  void TearDown() override { snmp_value_source = nullptr; }
};

// The top bit of the first octet is the sign: 128 needs a leading 00 because 80 alone means -128,
// and -129 needs two octets because 7f alone means 127. The smallest value is written as a
// subtraction since 2147483648 does not fit an int.
TEST(snmp_agent_integer, fewest_octets_keeping_the_sign) {
  struct {
    int32_t value;
    char const* hex;
  } const cases[] = {{0, "00"},
                     {127, "7f"},
                     {128, "0080"},
                     {200, "00c8"},
                     {-1, "ff"},
                     {-128, "80"},
                     {-129, "ff7f"},
                     {65535, "00ffff"},
                     {2147483647, "7fffffff"},
                     {-2147483647 - 1, "80000000"}};
  for (auto const& c : cases)
    EXPECT_EQ(text(hex_encode(snmp_integer_octets(c.value))), c.hex) << c.value;
}

TEST_F(snmp_agent_test, answers_known_objects_in_order) {
  str response =
      snmp_response(get_request(str("public"), {oid({1, 0}), oid({14, 3}), oid({15, 3, 0})}));
  // The stub gives 100 (64), 2 (02) and 200 (00c8).
  str expected_list = tlv(0x30, oid({1, 0}) + tlv(0x02, hex_decode(str("64")))) +
                      tlv(0x30, oid({14, 3}) + tlv(0x02, hex_decode(str("02")))) +
                      tlv(0x30, oid({15, 3, 0}) + tlv(0x02, hex_decode(str("00c8"))));
  str pdu = tlv(0x02, str(char(0x12), char(0x34))) + tlv(0x02, str(char(0), 1)) +
            tlv(0x02, str(char(0), 1)) + tlv(0x30, expected_list);
  str expected = tlv(0x30, tlv(0x02, str(char(0), 1)) + tlv(0x04, str("public")) + tlv(0xA2, pdu));
  EXPECT_EQ(text(hex_encode(response)), text(hex_encode(expected)));
}

TEST_F(snmp_agent_test, unknown_name_gives_no_such_name_with_its_index) {
  // An error answer returns the request's bindings with their NULL values, even for the first
  // name, which could have been answered. The index counts from 1, so the second name gives 2.
  str names = tlv(0x30, oid({1, 0}) + str(char(5), char(0))) +
              tlv(0x30, oid({99, 0}) + str(char(5), char(0)));
  str response = snmp_response(get_request(str("public"), {oid({1, 0}), oid({99, 0})}));
  str pdu = tlv(0x02, str(char(0x12), char(0x34))) + tlv(0x02, str(char(2), 1)) +
            tlv(0x02, str(char(2), 1)) + tlv(0x30, names);
  str expected = tlv(0x30, tlv(0x02, str(char(0), 1)) + tlv(0x04, str("public")) + tlv(0xA2, pdu));
  EXPECT_EQ(text(hex_encode(response)), text(hex_encode(expected)));
}

TEST_F(snmp_agent_test, unknown_objects) {
  // Object 0, beyond 16, a missing trunk, another enterprise: each is noSuchName at index 1.
  str const names[] = {oid({0}),     oid({}),   oid({17, 0}),
                       oid({14, 7}), oid({15}), tlv(0x06, hex_decode(str("2b06010401830001")))};
  for (str const& name : names) {
    str response = snmp_response(get_request(str("public"), {name}));
    ASSERT_FALSE(response.is_empty());
    EXPECT_NE(response.find(tlv(0x02, str(char(2), 1)) + tlv(0x02, str(char(1), 1))), -1)
        << text(hex_encode(name));
  }
}

TEST_F(snmp_agent_test, refused_requests_get_no_answer) {
  str const requests[] = {
      get_request(str("private"), {oid({1, 0})}),          // wrong community
      get_request(str("public"), {oid({1, 0})}, 0xA0, 1),  // SNMPv2c
      get_request(str("public"), {oid({1, 0})}, 0xA1),     // GetNext
      get_request(str("public"), {oid({1, 0})}, 0xA3),     // Set
      str("\x02\x01\x00"),
      str(),
  };
  for (str const& r : requests) EXPECT_TRUE(snmp_response(r).is_empty()) << text(hex_encode(r));
}

TEST_F(snmp_agent_test, truncated_requests_never_read_past_the_end) {
  str full = get_request(str("public"), {oid({1, 0}), oid({2, 0})});
  for (int n = 0; n < full.length(); n++) {
    str cut(full.data(), n);  // a private copy, so ASan sees reads past n
    EXPECT_TRUE(snmp_response(cut).is_empty()) << n;
  }
  // Length octets claiming more than is there, and a long form with too many octets.
  EXPECT_TRUE(snmp_response(hex_decode(str("3084ffffffff020100"))).is_empty());
  // Here 85 announces five length octets. In the line before, ffffffff would turn into -1 in a
  // signed 32-bit length and slip past a simple "greater than what is left" test.
  EXPECT_TRUE(snmp_response(hex_decode(str("3085010000000000"))).is_empty());
}

TEST_F(snmp_agent_test, long_form_lengths_both_ways) {
  // Forty names make a request and an answer far above 127 bytes.
  str list;
  // Each entry takes 17 bytes, so the list alone is 680 bytes and the enclosing lengths need the
  // long form.
  for (int i = 0; i < 40; i++) list += tlv(0x30, oid({1, i}) + str(char(5), char(0)));
  str pdu = tlv(0x02, str(char(1), 1)) + tlv(0x02, str(char(0), 1)) + tlv(0x02, str(char(0), 1)) +
            tlv(0x30, list);
  str request = tlv(0x30, tlv(0x02, str(char(0), 1)) + tlv(0x04, str("public")) + tlv(0xA0, pdu));
  str response = snmp_response(request);
  ASSERT_GT(response.length(), 300);
  EXPECT_EQ(response.char_at(1), 0x82);
  // The 4 counts the tag, the 82 octet and the two length octets, which the encoded length leaves
  // out.
  EXPECT_EQ((response.char_at(2) << 8 | response.char_at(3)) + 4, response.length());
}

}  // namespace
