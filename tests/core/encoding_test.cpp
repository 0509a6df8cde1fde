/*
 * Checks the base64, hex, UTF-8 and UCS-2 conversions in two ways: against tables of edge cases,
 * and against OpenSSL, xxd and iconv on pseudo-random data. The tables pin down what happens to
 * broken, cut or oversized input, where the outside tools are no guide. The generators have fixed
 * seeds, so a failing round comes back on the next run. Data passes between std::string and str by
 * explicit length, because many cases hold NUL bytes.
 */
#include "core/encoding.h"

#include <gtest/gtest.h>
#include <iconv.h>
#include <openssl/evp.h>

#include <random>
#include <string>

#include "support/test_support.h"

namespace {

std::string text_of(str const& s) { return std::string(s.data(), size_t(s.length())); }
str str_of(std::string const& s) { return str(s.data(), int(s.size())); }

// The generator comes by reference, so successive calls go on through its sequence instead of
// giving the same bytes again.
std::string random_bytes(std::mt19937& rng, size_t n) {
  std::string out(n, '\0');
  for (char& c : out) c = char(rng() & 0xFF);
  return out;
}

TEST(base64, encodes_short_groups_with_padding) {
  struct {
    char const* in;
    char const* out;
  } const cases[] = {{"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"", ""}};
  for (auto const& c : cases) EXPECT_EQ(text_of(base64_encode(str(c.in), 18)), c.out);
  // With 0 groups a line, one line break comes before the first group and none between the two
  // groups.
  EXPECT_EQ(text_of(base64_encode(str("abcabc"), 0)), "\r\nYWJjYWJj");
}

TEST(base64, breaks_lines_after_n_groups) {
  // 54 bytes are 18 groups of three, which make exactly one line of 72 characters. No break
  // follows a full line until there is another group to write.
  std::string line54(54, 'x');
  std::string encoded = text_of(base64_encode(str_of(line54), 18));
  EXPECT_EQ(encoded.size(), 72u);
  EXPECT_EQ(encoded.find('\r'), std::string::npos);
  encoded = text_of(base64_encode(str_of(line54 + "x"), 18));
  // The 55th byte opens a 19th group: 72 characters, CR LF, then four more, of which two are
  // padding.
  ASSERT_EQ(encoded.size(), 72u + 2 + 4);
  EXPECT_EQ(encoded.substr(72, 2), "\r\n");
  EXPECT_EQ(encoded.substr(encoded.size() - 2), "==");
  EXPECT_EQ(text_of(base64_encode(str_of(std::string(3000, 'y')), 2147483647)).find('\n'),
            std::string::npos);
}

TEST(base64, decode_skips_foreign_bytes_and_stops_at_padding) {
  // Decoding ends at the first equals sign, so the group after YQ== is ignored. Missing padding is
  // accepted: YQ still gives one byte, while a lone Y carries only six bits and gives none.
  struct {
    std::string in;
    std::string out;
  } const cases[] = {{"YW Jj\r\n", "abc"}, {"YQ==YWJj", "a"}, {"YQ", "a"},  {"", ""},
                     {"!!!", ""},          {"Y", ""},         {"=YWJj", ""}};
  for (auto const& c : cases) EXPECT_EQ(text_of(base64_decode(str_of(c.in))), c.out) << c.in;
}

// Random buffers against OpenSSL's EVP_EncodeBlock and EVP_DecodeBlock.
TEST(base64, agrees_with_openssl) {
  std::mt19937 rng(7);
  for (size_t n = 0; n < 400; n++) {
    std::string data = random_bytes(rng, n);
    // Four characters for each started group of three, plus one for the NUL that EVP_EncodeBlock
    // adds: 4 bytes need 8 + 1. The resize below cuts that NUL off again.
    std::string expected(4 * ((n + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&expected[0]),
                              reinterpret_cast<unsigned char const*>(data.data()), int(n));
    expected.resize(size_t(len));
    EXPECT_EQ(text_of(base64_encode(str_of(data), 2147483647)), expected) << n;
    // The 72-column form is the same text with CR LF after every 72 characters.
    std::string wrapped = text_of(base64_encode(str_of(data), 18));
    std::string joined;
    for (size_t i = 0; i < wrapped.size();) {
      size_t eol = wrapped.find("\r\n", i);
      std::string line = wrapped.substr(i, eol == std::string::npos ? std::string::npos : eol - i);
      // Only a line ended by CR LF must be full; the last one may be shorter.
      if (eol != std::string::npos) {
        EXPECT_EQ(line.size(), 72u);
      }
      joined += line;
      i = eol == std::string::npos ? wrapped.size() : eol + 2;
    }
    EXPECT_EQ(joined, expected);
    EXPECT_EQ(text_of(base64_decode(str_of(wrapped))), data) << n;
    if (n > 0) {
      std::string decoded(expected.size(), '\0');
      int dlen = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&decoded[0]),
                                 reinterpret_cast<unsigned char const*>(expected.data()),
                                 int(expected.size()));
      // EVP_DecodeBlock counts padding as decoded zero bytes, so one byte of data comes back as a
      // length of 3. Hence the lower bound here and the comparison of the first n bytes only.
      ASSERT_GE(dlen, int(n));
      EXPECT_EQ(decoded.substr(0, n), text_of(base64_decode(str_of(expected))));
    }
    if (HasFailure()) break;
  }
}

TEST(hex, encode_and_decode_cases) {
  EXPECT_EQ(text_of(hex_encode(str(std::string("\x00\xab", 2).c_str(), 2), false)), "00ab");
  EXPECT_EQ(text_of(hex_encode(str(std::string("\x00\xab", 2).c_str(), 2), true)), "00AB");
  EXPECT_TRUE(hex_encode(str(), false).is_empty());
  // An odd last digit is dropped, as in abc. A bad digit inside a pair makes the result empty,
  // while a NUL ends the text and keeps the bytes before it.
  struct {
    std::string in;
    std::string out;
    bool null;
  } const cases[] = {{"0aFf", "\x0a\xff", false},
                     {"abc", "\xab", false},
                     {"0g", "", true},
                     {std::string("ab\0cd", 5), "\xab", false},
                     {"", "", true}};
  for (auto const& c : cases) {
    str got = hex_decode(str_of(c.in));
    EXPECT_EQ(text_of(got), c.out) << c.in;
    if (c.null) {
      EXPECT_TRUE(got.is_empty());
    }
  }
  // A bad digit makes the whole number 0, so 1x is not 1. Longer values keep their low 32 bits:
  // FFFFFFFF becomes -1 and 100000001 becomes 1.
  struct {
    char const* in;
    int32_t value;
  } const numbers[] = {{"ff", 255}, {"1x", 0}, {"", 0}, {"FFFFFFFF", -1}, {"100000001", 1}};
  for (auto const& c : numbers) EXPECT_EQ(hex_to_int(str(c.in)), c.value) << c.in;
  EXPECT_EQ(hex_digit_value('b'), 11);
  // A letter that is no hex digit gives 0, the same as the digit 0, so this result alone cannot
  // tell a caller that the input was bad.
  EXPECT_EQ(hex_digit_value('G'), 0);
}

// hex_encode against `xxd -p` on random data.
TEST(hex, agrees_with_xxd) {
  if (!test_support::have_program("xxd")) GTEST_SKIP() << "xxd missing";
  std::mt19937 rng(11);
  std::string dir = test_support::scratch_dir("hex");
  for (size_t n : {1u, 2u, 31u, 1000u, 4097u}) {
    std::string data = random_bytes(rng, n);
    std::string path = dir + "/data.bin";
    test_support::write_file(path, data);
    std::string output;
    ASSERT_EQ(test_support::run_command("xxd -p " + path, &output), 0);
    std::string digits;
    // xxd breaks its plain output into lines of 30 bytes, so the line feeds must go before the
    // comparison; 31 bytes is the first size here that needs it.
    for (char c : output)
      if (c != '\n') digits += c;
    EXPECT_EQ(text_of(hex_encode(str_of(data), false)), digits);
    EXPECT_EQ(text_of(hex_decode(str_of(digits))), data);
  }
}

TEST(hex, number_texts_and_big_endian_bytes) {
  // Width 0 means as many digits as the value needs, with at least one. A larger width pads with
  // zeros, a smaller one cuts the upper digits (0x1234 at 2 gives 34), and a width of 20 is
  // capped.
  struct {
    uint64_t value;
    int width;
    char const* text;
  } const cases[] = {{0, 0, "0"},
                     {0x1A, 0, "1A"},
                     {0x1A, 6, "00001A"},
                     {0x1234, 2, "34"},
                     {0xFFFFFFFF, 0, "FFFFFFFF"},
                     {5, 20, "00000000000000005"}};
  for (auto const& c : cases) EXPECT_EQ(text_of(uint64_to_hex(c.value, c.width)), c.text);
  EXPECT_EQ(text_of(uint_to_bytes_be(0x01020304, 2)), "\x03\x04");
  EXPECT_EQ(text_of(uint_to_bytes_be(0x01020304, 6)), std::string("\0\0\x01\x02\x03\x04", 6));
  EXPECT_TRUE(uint_to_bytes_be(7, 0).is_empty());
  // The count is in hex digits here, so 4 gives two bytes, whereas uint_to_bytes_be above counts
  // bytes. Both keep the low end of the value.
  EXPECT_EQ(text_of(u64_to_bytes_be(0x0102030405060708ull, 16)),
            "\x01\x02\x03\x04\x05\x06\x07\x08");
  EXPECT_EQ(text_of(u64_to_bytes_be(0x0102030405060708ull, 4)), "\x07\x08");
}

TEST(utf8, character_references) {
  // The number is the decoded code point: C3 A4 is 0xE4, or 228. A wrong second byte is dropped
  // together with its lead byte, but stray bytes such as 80 and FF pass unchanged. A missing third
  // byte counts as zero, so E2 82 gives 0x2080, or 8320.
  struct {
    std::string in;
    std::string out;
  } const cases[] = {{"\xC3\xA4", "&#228;"},
                     {"plain", "plain"},
                     {"a\xE2\x82\xAC!", "a&#8364;!"},
                     {"\xF0\x9F\x98\x80", "&#128512;"},
                     {"\xC3"
                      "A",
                      ""},
                     {"\x80\xFF", "\x80\xFF"},
                     {"x\xC3", "x"},
                     {"\xE2\x82", "&#8320;"}};
  for (auto const& c : cases) EXPECT_EQ(text_of(utf8_to_char_refs(str_of(c.in))), c.out) << c.in;
}

// A sequence cut by the end of the view reads zeros, never the bytes that follow in storage.
TEST(utf8, truncated_views_never_read_past_their_end) {
  str whole("\xC3\xA4\xE2\x82\xAC");
  EXPECT_EQ(text_of(utf8_to_char_refs(whole.left(1))), "");
  // The next byte in storage is AC; reading it would give 8364 instead of 8320.
  EXPECT_EQ(text_of(utf8_to_char_refs(whole.substr(2, 2))), "&#8320;");
  EXPECT_EQ(text_of(utf8_to_ucs2(whole.left(1))), "");
  EXPECT_EQ(text_of(utf8_to_ucs2(whole.substr(2, 2))), "");
  str pair("\x00\x41\x00\x42", 4);
  // The cut unit takes zero as its low byte and becomes U+0000; reading on would give B.
  EXPECT_EQ(text_of(ucs2_to_utf8(pair.left(3))), std::string("A\0", 2));
}

std::string iconv_convert(char const* to, char const* from, std::string const& in) {
  iconv_t cd = iconv_open(to, from);
  if (cd == iconv_t(-1)) return "<no iconv>";
  // Four bytes for each input byte is more than either direction needs, so the conversion cannot
  // run out of room. iconv lowers ol as it writes, which makes the size less ol the length
  // written.
  std::string out(in.size() * 4 + 8, '\0');
  char* ip = const_cast<char*>(in.data());
  size_t il = in.size();
  char* op = &out[0];
  size_t ol = out.size();
  size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  if (r == size_t(-1)) return "<iconv failed>";
  out.resize(out.size() - ol);
  return out;
}

// Random valid text of the basic multilingual plane against the C library's iconv.
TEST(utf8, ucs2_conversions_agree_with_iconv) {
  std::mt19937 rng(3);
  for (int round = 0; round < 300; round++) {
    std::u32string points;
    int n = int(rng() % 40);
    for (int i = 0; i < n; i++) {
      uint32_t cp;
      // Picks one-, two- and three-byte UTF-8 forms equally often: 1 to 0x7F, 0x80 to 0x7FF, and
      // 0x800 to 0xFFFF. Surrogates are drawn again, since they are not valid characters on their
      // own.
      switch (rng() % 3) {
        case 0: cp = 1 + rng() % 0x7F; break;
        case 1: cp = 0x80 + rng() % 0x780; break;
        default:
          do cp = 0x800 + rng() % 0xF800;
          while (cp >= 0xD800 && cp <= 0xDFFF);
      }
      points += char32_t(cp);
    }
    std::string be;
    for (char32_t cp : points) {
      be += char(cp >> 8);
      be += char(cp & 0xFF);
    }
    std::string utf8 = iconv_convert("UTF-8", "UCS-2BE", be);
    EXPECT_EQ(text_of(ucs2_to_utf8(str_of(be))), utf8);
    // The two functions differ in byte order: ucs2_to_utf8 reads big-endian units and utf8_to_ucs2
    // writes little-endian ones, so one's output cannot be fed straight to the other.
    EXPECT_EQ(text_of(utf8_to_ucs2(str_of(utf8))), iconv_convert("UCS-2LE", "UTF-8", utf8));
    if (HasFailure()) break;
  }
}

TEST(utf8, ucs2_drops_broken_and_long_sequences) {
  // A four-byte sequence does not fit one 16-bit unit and is skipped whole, so the B after it
  // survives. A wrong byte inside a sequence is lost with it, and a stray 80 becomes the unit
  // 0x0080.
  struct {
    std::string in;
    std::string out;
  } const cases[] = {{"A", std::string("A\0", 2)},
                     {"\xC3"
                      "A",
                      ""},
                     {"\xF0\x9F\x98\x80"
                      "B",
                      std::string("B\0", 2)},
                     {"\x80", std::string("\x80\0", 2)},
                     {"\xE2\x82"
                      "A",
                      ""}};
  for (auto const& c : cases) EXPECT_EQ(text_of(utf8_to_ucs2(str_of(c.in))), c.out) << c.in;
}

}  // namespace
