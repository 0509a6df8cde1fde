/*
 * Checks the DNS wire-format helpers on hand-written packets, without sockets. The tests build
 * byte strings with raw and bytes, pass them to the functions and compare results through text.
 * Offsets count from the start of the packet, so what follows a header begins at 12.
 */
#include "net/dns_message.h"

#include <gtest/gtest.h>

#include <string>

namespace {

str bytes(std::string const& s) { return str(s.data(), static_cast<int32_t>(s.size())); }
template <size_t N>
std::string raw(char const (&s)[N]) {
  // The array length is used instead of strlen, so zero bytes inside the literal survive; N - 1
  // drops only the terminator.
  return std::string(s, N - 1);
}
std::string text(str const& s) { return std::string(s.data(), static_cast<size_t>(s.length())); }

TEST(dns_message, query_writes_lowered_labels_and_header) {
  str q = dns_build_query(str("Sip.Example.COM"), 0x1234, dns_type_srv);
  // Flags 0x0110, one question, type 0x21 (33, SRV), class 1. The literal is split before
  // "example" and "com" because e and c are hex digits and would be read into the escape.
  std::string expected =
      raw("\x12\x34\x01\x10\x00\x01\x00\x00\x00\x00\x00\x00"
          "\x03sip\x07"
          "example\x03"
          "com\x00\x00\x21\x00\x01");
  EXPECT_EQ(text(q), expected);
}

TEST(dns_message, query_name_pieces) {
  // Empty pieces are skipped, but a blank piece ends the name, so "a. .b" gives just "a".
  struct {
    char const* name;
    char const* canonical;
  } cases[] = {{"a..b", "a.b"},
               {".a.b", "a.b"},
               {"a. .b", "a"},
               {"Host.Example.COM.", "host.example.com"},
               {"", ""}};
  for (auto const& c : cases)
    EXPECT_EQ(text(dns_canonical_name(str(c.name))), c.canonical) << c.name;
}

TEST(dns_message, reads_compressed_names) {
  // example.com with its zero byte fills offsets 12 to 24, so reading resumes at 25; there sip
  // takes 4 bytes and the pointer 2, which gives 31.
  str packet =
      bytes(raw("\x12\x34\x81\x80\x00\x01\x00\x00\x00\x00\x00\x00"
                "\x07"
                "example\x03"
                "com\x00"
                "\x03sip\xc0\x0c"));
  str name;
  int32_t next = 0;
  ASSERT_TRUE(dns_read_name(packet, 12, name, next));
  EXPECT_EQ(text(name), "example.com");
  EXPECT_EQ(next, 25);
  ASSERT_TRUE(dns_read_name(packet, 25, name, next));
  EXPECT_EQ(text(name), "sip.example.com");
  EXPECT_EQ(next, 31);
}

TEST(dns_message, refuses_pointer_loops_and_long_names) {
  str name;
  int32_t next = 0;
  str self = bytes(raw("\x00\x00\x81\x80\x00\x00\x00\x00\x00\x00\x00\x00\xc0\x0c"));
  EXPECT_FALSE(dns_read_name(self, 12, name, next));
  // The pointer at 12 leads to 14, and the one there leads back to 12.
  str forward =
      bytes(raw("\x00\x00\x81\x80\x00\x00\x00\x00\x00\x00\x00\x00"
                "\xc0\x0e\xc0\x0c"));
  EXPECT_FALSE(dns_read_name(forward, 12, name, next));
  std::string long_name(12, '\0');
  // Five labels of 64 bytes, 12 bytes of header aside, and the final zero make 321, over the limit
  // of 255.
  for (int i = 0; i < 5; i++) long_name += std::string(1, '\x3f') + std::string(63, 'a');
  long_name += '\0';
  EXPECT_FALSE(dns_read_name(bytes(long_name), 12, name, next));
  str cut =
      bytes(raw("\x00\x00\x81\x80\x00\x00\x00\x00\x00\x00\x00\x00\x05"
                "ab"));
  EXPECT_FALSE(dns_read_name(cut, 12, name, next));
}

TEST(dns_message, record_texts) {
  // Header, then SRV RDATA at 12 and NAPTR RDATA after it.
  std::string p(12, '\0');
  std::string srv =
      raw("\x00\x0a\x00\x3c\x13\xc4\x04sip1\x07"
          "example\x03"
          "com\x00");
  std::string naptr =
      raw("\x00\x64\x00\x0a\x01S\x07SIP+D2U\x00"
          "\x04_sip\x04_udp\x07"
          "example\x03"
          "com\x00");
  str packet = bytes(p + srv + naptr);
  dns_record r;
  r.rdata = 12;
  r.rdlength = static_cast<int32_t>(srv.size());
  str line, target;
  int port = 0;
  ASSERT_TRUE(dns_srv_text(packet, r, line, target, port));
  EXPECT_EQ(text(line), "10 60 sip1.example.com 5060");
  // rdata is an offset into the packet, so the NAPTR data starts right after the SRV data. Its
  // empty regexp is printed as "-", which keeps the number of fields constant.
  r.rdata = 12 + static_cast<int32_t>(srv.size());
  r.rdlength = static_cast<int32_t>(naptr.size());
  ASSERT_TRUE(dns_naptr_text(packet, r, line));
  EXPECT_EQ(text(line), "100 10 S SIP+D2U - _sip._udp.example.com");
  str a = bytes(raw("\xc0\x00\x02\x01"));
  r.rdata = 0;
  r.rdlength = 4;
  EXPECT_EQ(text(dns_a_text(a, r)), "192.0.2.1");
  EXPECT_FALSE(dns_name_is_valid(bytes("ab\xc1")));
  EXPECT_TRUE(dns_name_is_valid(str()));
}

}  // namespace
