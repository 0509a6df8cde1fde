/*
 * Checks STUN messages in both directions: records are filled by attribute type and encoded, and
 * byte strings are parsed by constructing a record from them. The small builders at the top
 * assemble raw messages whose header length need not match what follows, which is how the
 * malformed inputs are made. Expected sizes follow from a 20-byte header and a 4-byte head before
 * every attribute value.
 */
#include "sip/transport/stun.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/hmac.h"
#include "tests/net/log_capture.h"

namespace {

// Zero bytes have to survive here, so the values are appended one by one rather than passed as a C
// string. The cast keeps the low eight bits: 192 becomes the byte c0.
str bytes(std::vector<int> const& values) {
  str out;
  for (int v : values) out.append_char(static_cast<char>(v));
  return out;
}

// Relies on str indexing giving 0 to 255; a negative value would index before the digit table.
std::string hex(str const& s) {
  static char const digits[] = "0123456789abcdef";
  std::string out;
  for (int32_t i = 0; i < s.length(); i++) {
    out += digits[s[i] >> 4];
    out += digits[s[i] & 15];
  }
  return out;
}

// Writes type and length high byte first and takes the length on trust, so a caller can state a
// wrong one. header(1, 12) gives 00 01 00 0c and then the 16 id bytes.
str header(int type, int length, str const& id = str("0123456789abcdef")) {
  str out = bytes({type >> 8, type & 0xff, length >> 8, length & 0xff});
  out += id;
  return out;
}

TEST(stun, binding_request_with_change_request_encodes_to_28_bytes) {
  // An empty id makes the constructor generate one, which the loop below holds to digits and
  // lower-case letters.
  stun_message request(stun_binding_request, str());
  ASSERT_EQ(request.transaction_id.length(), 16);
  for (int32_t i = 0; i < 16; i++) {
    char const c = static_cast<char>(request.transaction_id[i]);
    EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'));
  }
  // Four zero bytes are a value, not an empty string, so the attribute is written: 20 + 4 + 4 = 28
  // bytes, with 8 in the length field.
  request.attribute_values[stun_change_request_type] = str(static_cast<unsigned char>(0), 4);
  str const out = request.encode();
  ASSERT_EQ(out.length(), 28);
  EXPECT_EQ(hex(out.left(4)), "00010008");
  EXPECT_TRUE(out.substr(4, 16) == request.transaction_id);
  EXPECT_EQ(hex(out.substr_from(20)), "0003000400000000");
  EXPECT_TRUE(request.message_bytes == out);
  EXPECT_TRUE(stun_is_well_formed(out));
}

TEST(stun, ids_of_new_messages_differ) {
  EXPECT_FALSE(stun_message(1, str()).transaction_id == stun_message(1, str()).transaction_id);
  EXPECT_TRUE(stun_message(1, str("given-id-16bytes")).transaction_id == "given-id-16bytes");
}

TEST(stun, encode_and_parse_round_trip_with_odd_lengths_and_type_15_first) {
  stun_message out(stun_binding_response, str("abcdefghijklmnop"));
  out.attribute_values[1] = stun_address_value(bytes({192, 0, 2, 4}), 5070);
  out.attribute_values[6] = str("alice");  // five bytes: no filler follows
  out.attribute_values[15] = str("x");
  out.attribute_values[21] = str("last");
  str const encoded = out.encode();
  // Offset 20 is the type of the first attribute. Type 15 has to come out ahead of 1 and 6
  // although it was set after them.
  EXPECT_EQ(stun_get_u16(encoded, 20), 15);
  EXPECT_EQ(stun_message_length(encoded), encoded.length());
  ASSERT_TRUE(stun_is_well_formed(encoded));

  stun_message in(encoded);
  EXPECT_EQ(in.message_type, stun_binding_response);
  EXPECT_TRUE(in.transaction_id == "abcdefghijklmnop");
  // Slots that were never set are compared too, so an attribute invented by the parser would show
  // up here.
  for (int type = 1; type < stun_attribute_slots; type++)
    EXPECT_TRUE(in.attribute_values[type] == out.attribute_values[type]) << "type " << type;
  EXPECT_TRUE(in.unknown_types.is_empty());
  str address;
  int port = 0;
  ASSERT_TRUE(stun_mapped_address(in.attribute_values[1], address, port));
  EXPECT_EQ(hex(address), "c0000204");
  EXPECT_EQ(port, 5070);
  // Re-encoding the parsed record gives the same bytes.
  EXPECT_TRUE(in.encode() == encoded);
}

TEST(stun, empty_values_are_not_written) {
  stun_message m(stun_binding_request, str("abcdefghijklmnop"));
  // An empty string counts as absent, which leaves the bare header.
  m.attribute_values[6] = str();
  EXPECT_EQ(m.encode().length(), 20);
}

TEST(stun, integrity_attribute_is_last_and_counted_in_the_length) {
  stun_message m(stun_binding_request, str("abcdefghijklmnop"));
  m.attribute_values[6] = str("user");
  m.set_key(str("secret"));
  str const out = m.encode();
  // Header 20, type 6 with its four-byte value 8, integrity 4 + 20 = 24. The length field leaves
  // out the header: 52 - 20 = 32.
  ASSERT_EQ(out.length(), 20 + 8 + 24);
  EXPECT_EQ(stun_get_u16(out, 2), 32);
  EXPECT_EQ(stun_get_u16(out, out.length() - 24), stun_message_integrity_type);
  EXPECT_EQ(stun_get_u16(out, out.length() - 22), 20);
  // The hash covers everything before the integrity attribute, but with the length field already
  // at its final 32. Hashing before that field is raised would give another digest.
  EXPECT_TRUE(out.substr_from(out.length() - 20) ==
              hmac_sha1(str("secret"), out.left(out.length() - 24)));

  stun_message in(out);
  EXPECT_TRUE(in.check_integrity(str("secret")));
  EXPECT_FALSE(in.check_integrity(str("Secret")));
  str tampered = out;
  // Offset 24 is the first byte of the value, so this turns "user" into "uXer" and leaves all
  // lengths intact; only the hash can reveal it.
  tampered.set_char(25, 'X');
  EXPECT_FALSE(stun_message(tampered).check_integrity(str("secret")));
  // Thirty bytes end after the type of the integrity attribute, so there is no digest to compare
  // and the check must fail.
  EXPECT_FALSE(stun_message(out.left(30)).check_integrity(str("secret")));

  // A parsed integrity value is not written again without a key.
  in.integrity_key.clear();
  EXPECT_EQ(in.encode().length(), 28);
}

TEST(stun, unknown_attribute_types_are_listed_and_dropped) {
  net_test::log_capture log;
  // Two attributes of 4 + 2 bytes make the 12 stated in the header.
  str m = header(1, 12);
  stun_append_attribute(m, str("ab"), 0x0022);
  stun_append_attribute(m, str("cd"), 0x8022);
  stun_message in(m);
  // The list holds raw two-byte types. 0x8022 has its top bit set and is only logged, while 0x0022
  // is both logged and listed.
  EXPECT_EQ(hex(in.unknown_types), "0022");
  for (int type = 1; type < stun_attribute_slots; type++)
    EXPECT_TRUE(in.attribute_values[type].is_empty());
  EXPECT_TRUE(log.has("STUN: Unknown message attribute type 34"));
  EXPECT_TRUE(log.has("STUN: Unknown message attribute type 32802"));
}

TEST(stun, mapped_address_of_the_wrong_size_or_family_is_refused) {
  net_test::log_capture log;
  // Sentinel values: a refused address must leave both output arguments untouched.
  str address("keep");
  int port = 7;
  EXPECT_FALSE(stun_mapped_address(str(static_cast<unsigned char>(0), 12), address, port));
  EXPECT_TRUE(log.has("Cannot extract address (wrong size 12)"));
  // Eight bytes is the right size, so this one gets as far as the family in the second byte, which
  // is 2 instead of 1.
  EXPECT_FALSE(stun_mapped_address(bytes({0, 2, 0, 80, 1, 2, 3, 4}), address, port));
  EXPECT_TRUE(log.has("Cannot extract address (No IPv4 address)"));
  EXPECT_FALSE(stun_mapped_address(bytes({0, 1, 0}), address, port));
  EXPECT_TRUE(address == "keep");
  EXPECT_EQ(port, 7);
}

TEST(stun, byte_helpers) {
  EXPECT_EQ(stun_message_length(str(static_cast<unsigned char>(0), 19)), 0);
  EXPECT_EQ(stun_message_length(header(1, 8)), 28);
  // A missing low byte reads as zero instead of reading past the end.
  EXPECT_EQ(stun_get_u16(bytes({0x12}), 0), 0x1200);
  EXPECT_EQ(stun_get_u32(bytes({0x01, 0x02, 0x03, 0x04})), 0x01020304);
  EXPECT_EQ(hex(stun_u32_bytes(0x72c64bc6)), "72c64bc6");
  str cookie = header(1, 8);
  cookie += bytes({0, 3, 0, 4, 0x72, 0xc6, 0x4b, 0xc6});
  EXPECT_TRUE(stun_has_cookie(cookie));
  // The cookie value fills offsets 24 to 27, so 27 bytes cut off its last byte.
  EXPECT_FALSE(stun_has_cookie(cookie.left(27)));
  EXPECT_EQ(stun_message_type(cookie), 1);
}

// Malformed input: parsing stays inside the bytes (the sanitizers watch) and the users are
// told to drop the message.
TEST(stun, malformed_messages_are_refused_without_reading_past_the_end) {
  // A complete attribute: type 1, length 8, family 1, port 0x13c4 (5060) and address 127.0.0.1.
  str const good_attribute = bytes({0, 1, 0, 8, 0, 1, 0x13, 0xc4, 127, 0, 0, 1});
  struct case_t {
    char const* name;
    str input;
  };
  str length_too_long = header(0x0101, 40) + good_attribute;
  str length_too_short = header(0x0101, 4) + good_attribute;
  // The header is right for the whole attribute, but only six of the eight value bytes are there.
  str truncated_value = header(0x0101, 12) + good_attribute.left(10);
  str truncated_header = header(0x0101, 3) + bytes({0, 1, 0});
  // Here the message length is correct and the attribute's own length of 200 is what overruns.
  str value_past_end = header(0x0101, 6) + bytes({0, 1, 0, 200, 1, 2});
  str top_bits = header(0xc101, 0);
  std::vector<case_t> const cases = {
      {"empty", str()},
      {"three bytes", bytes({1, 1, 0})},
      {"header cut", header(1, 0).left(19)},
      {"length too long", length_too_long},
      {"length too short", length_too_short},
      {"truncated value", truncated_value},
      {"truncated attribute header", truncated_header},
      {"value longer than the message", value_past_end},
      {"top bits set", top_bits},
  };
  for (case_t const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(stun_is_well_formed(c.input));
    stun_message parsed(c.input);
    for (int type = 1; type < stun_attribute_slots; type++)
      EXPECT_LE(parsed.attribute_values[type].length(), c.input.length());
    str address;
    int port = 0;
    // Some of these inputs may still yield an address; if so it has to be a whole one.
    if (stun_mapped_address(parsed.attribute_values[1], address, port)) {
      EXPECT_EQ(address.length(), 4);
    }
  }
  // The same attribute under a matching length passes, so the refusals above come from the damage
  // alone.
  EXPECT_TRUE(stun_is_well_formed(header(0x0101, 12) + good_attribute));
}

TEST(stun, short_input_gives_short_fields) {
  stun_message three(bytes({1, 1, 0}));
  // Two bytes are enough for the type; the id would start at offset 4, which three bytes do not
  // reach.
  EXPECT_EQ(three.message_type, 0x0101);
  EXPECT_TRUE(three.transaction_id.is_empty());
  // A length field larger than the data takes everything after the first four bytes as id.
  stun_message wrong(header(1, 200));
  EXPECT_EQ(wrong.transaction_id.length(), 16);
}

}  // namespace
