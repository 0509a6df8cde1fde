// The tar writer and reader: header bytes, padding, limits and the checks on damaged archives.
#include "store/tar_archive.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/store/store_files.h"

using store_test::s;
using store_test::text_of;

namespace {

// Binary-safe: archives hold zero bytes.
str b(std::string const& t) { return str(t.data(), static_cast<int32_t>(t.size())); }

// The result is shorter than 512 bytes when the archive ends early, and substr throws when
// `offset` lies past its end, so callers check the archive's size first.
std::string header_of(std::string const& archive, size_t offset = 0) {
  return archive.substr(offset, 512);
}

// The classic checksum test: the byte sum with the checksum field counted as blanks.
bool checksum_ok(std::string const& header) {
  // Bytes are added as unsigned values; a plain char above 0x7f could count as negative and spoil
  // the sum.
  unsigned sum = 0;
  for (size_t i = 0; i < 512; i++)
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
  // Only the six octal digits at 148 to 153 are parsed, because the last two bytes of the field
  // are terminators. stoul throws when no digit is there.
  return std::stoul(header.substr(148, 6), nullptr, 8) == sum;
}

// A hand-made header for damaged-archive cases.
std::string make_header(std::string const& name, std::string const& size, char type) {
  // Zero fill terminates the name and the size. The checksum stays zero as well, and the reader
  // still accepts the undamaged case built this way, so each refusal comes from what the case
  // itself changes.
  std::string h(512, '\0');
  std::memcpy(&h[0], name.data(), std::min<size_t>(name.size(), 100));
  // The size is copied as given, without clamping. Eleven digits leave the twelfth byte of the
  // field zero.
  std::memcpy(&h[124], size.data(), size.size());
  h[156] = type;
  return h;
}

// Returns only the verdict of tar_read. The members are dropped, and the reader's explanation is
// handed out when the caller asks for it.
bool reads(std::string const& text, std::string* reason = nullptr) {
  std::vector<tar_member> members;
  str why;
  bool ok = tar_read(b(text), members, why);
  if (reason) *reason = text_of(why);
  return ok;
}

}  // namespace

TEST(tar_archive, writes_classic_headers) {
  tar_archive archive;
  // Written as an octal literal so that the same digits show up in the header's time field below.
  archive.mtime = 01234567;
  ASSERT_TRUE(tar_add_file(archive, s("pbx.xml"), s("abc")));
  ASSERT_TRUE(tar_add_directory(archive, s("domains")));
  std::string out = text_of(tar_finish(archive));
  // Five blocks: the file's header, "abc" padded to 512 bytes, the directory's header and two zero
  // blocks that end the archive. The directory's header therefore starts at 1024.
  ASSERT_EQ(out.size(), 512u * 5);
  std::string file = header_of(out), dir = header_of(out, 1024);
  // The explicit length keeps the terminating zero in the expected string; without it the
  // comparison would stop at seven characters.
  EXPECT_EQ(file.substr(0, 8), std::string("pbx.xml\0", 8));
  EXPECT_EQ(file.substr(100, 8), std::string("0100644\0", 8));
  // Octal 764 is user 500, and octal 144 in the next field is group 100.
  EXPECT_EQ(file.substr(108, 8), std::string("0000764\0", 8));
  EXPECT_EQ(file.substr(116, 8), std::string("0000144\0", 8));
  EXPECT_EQ(file.substr(124, 12), std::string("00000000003\0", 12));
  EXPECT_EQ(file.substr(136, 12), std::string("00001234567\0", 12));
  EXPECT_EQ(file[155], ' ');
  EXPECT_EQ(file[156], '0');
  EXPECT_EQ(out.substr(512, 3), "abc");
  EXPECT_EQ(dir.substr(0, 9), std::string("domains/\0", 9));
  EXPECT_EQ(dir.substr(100, 8), std::string("0040755\0", 8));
  EXPECT_EQ(dir.substr(124, 12), std::string("00000000000\0", 12));
  EXPECT_EQ(dir[156], '5');
  EXPECT_TRUE(checksum_ok(file));
  EXPECT_TRUE(checksum_ok(dir));
  EXPECT_EQ(out.substr(512 * 3), std::string(1024, '\0'));
}

TEST(tar_archive, no_padding_after_whole_blocks) {
  tar_archive archive;
  ASSERT_TRUE(tar_add_file(archive, s("a"), s(std::string(512, 'x'))));
  ASSERT_TRUE(tar_add_file(archive, s("b"), s("y")));
  std::string out = text_of(tar_finish(archive));
  // Header and one full block for "a", header and one padded block for "b", two end blocks. An
  // extra padding block after the 512 bytes of "a" would move the header of "b" from 1024 to 1536.
  EXPECT_EQ(out.size(), 512u * 6);
  EXPECT_EQ(out[1024], 'b');
}

TEST(tar_archive, refuses_names_longer_than_the_header_field) {
  tar_archive archive;
  std::string longest(tar_max_name, 'n');
  EXPECT_TRUE(tar_add_file(archive, s(longest), s("1")));
  // Checked before the first refusal, since a refused entry sets the flag.
  EXPECT_FALSE(archive.incomplete);
  EXPECT_FALSE(tar_add_file(archive, s(longest + "x"), s("2")));
  EXPECT_FALSE(tar_add_directory(archive, s(longest)));  // with its "/" one byte too long
  EXPECT_TRUE(archive.incomplete);
  std::map<str, str> files;
  // Refused entries leave nothing behind: the archive still unpacks and holds just the one file.
  // This also shows that the longest name the writer takes is one the reader accepts.
  ASSERT_TRUE(tar_unpack(tar_finish(archive), files));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(text_of(files.begin()->first), longest);
}

TEST(tar_archive, size_limit_skips_entries_and_empties_the_result) {
  tar_archive archive;
  // Room for four blocks. Adding an entry checks the limit without the 1024 bytes of end blocks;
  // tar_finish checks it again with them.
  archive.set_max_size(512 * 4);
  EXPECT_TRUE(tar_add_file(archive, s("a"), s("1")));  // 1024 bytes
  // One header and two content blocks make 1536 bytes, and 1024 + 1536 = 2560 exceeds 2048. The
  // data must stay at 1024 bytes, with no half-written entry.
  EXPECT_FALSE(tar_add_file(archive, s("b"), s(std::string(600, 'x'))));
  EXPECT_FALSE(archive.data.length() != 1024);
  EXPECT_TRUE(archive.incomplete);
  EXPECT_EQ(tar_finish(archive).length(), 2048);
  EXPECT_TRUE(tar_add_file(archive, s("c"), s("2")));  // now 2048: no room to end
  // The data alone fills the limit, and the end blocks would bring it to 3072, so the result is
  // empty rather than an archive without its end.
  EXPECT_TRUE(tar_finish(archive).is_empty());
}

TEST(tar_archive, octal_fields) {
  EXPECT_EQ(text_of(tar_octal(8, 3)), "010");
  EXPECT_EQ(text_of(tar_octal(01234, 2)), "34");  // low digits kept
  // An empty range counts as zero, while a character that is no octal digit gives -1, as the
  // trailing blank does below.
  EXPECT_EQ(tar_parse_octal(nullptr, nullptr), 0);
  char const text[] = "0017 ";
  EXPECT_EQ(tar_parse_octal(text, text + 4), 15);
  EXPECT_EQ(tar_parse_octal(text, text + 5), -1);
}

TEST(tar_archive, entry_names) {
  struct {
    std::string block;
    std::string name;
  } const cases[] = {
      {"users/1.xml", "users/1.xml"},
      {"a b", ""},                 // blank
      {"a\x01", ""},               // control character
      {"\xc3\xa9", ""},            // not ASCII
      {std::string(99, 'x'), ""},  // no terminator within 99 bytes
      {std::string(98, 'x'), std::string(98, 'x')},
  };
  // An empty expected name means that the block is refused.
  for (auto const& c : cases) {
    std::string block = c.block;
    // Zero fill supplies the terminator, so only the name of 99 characters lacks one within the
    // bytes examined.
    block.resize(512, '\0');
    EXPECT_EQ(text_of(tar_entry_name(block.data())), c.name) << c.block;
  }
}

TEST(tar_archive, round_trip_through_the_reader) {
  tar_archive archive;
  ASSERT_TRUE(tar_add_directory(archive, s("recordings")));
  ASSERT_TRUE(tar_add_file(archive, s("recordings/x.wav"), s(std::string(1000, 'w'))));
  std::vector<tar_member> members;
  str reason;
  ASSERT_TRUE(tar_read(tar_finish(archive), members, reason));
  ASSERT_EQ(members.size(), 2u);
  EXPECT_TRUE(members[0].directory);
  EXPECT_EQ(text_of(members[0].name), "recordings/");
  EXPECT_FALSE(members[1].directory);
  // The 1000 bytes are padded to 1024 in the archive. Getting exactly 1000 back shows that the
  // reader cuts the content by the header's size and not by whole blocks.
  EXPECT_EQ(text_of(members[1].content), std::string(1000, 'w'));
}

TEST(tar_archive, refuses_damaged_archives) {
  std::string end(1024, '\0');
  // One complete member: a header and a content block of 3 + 509 bytes.
  std::string good = make_header("a", "00000000003", '0') + std::string("abc").append(509, '\0');
  struct {
    char const* what;
    std::string text;
  } const cases[] = {
      {"empty", ""},
      {"only end blocks", end},
      {"not tar", std::string("<html>hello</html>").append(1006, ' ')},
      {"blank in name", make_header("a b", "00000000000", '0') + end},
      {"blank in size", make_header("a", "0000000 003", '0') + good + end},
      {"truncated content", make_header("a", "00000001000", '0') + std::string(100, 'x')},
      {"size past the end", make_header("a", "00000004000", '0') + end},
      {"size over 2 GiB", make_header("a", "77777777777", '0') + end},
      {"short tail", good + std::string(100, '\0')},
      {"symbolic link", make_header("l", "00000000000", '2') + end},
      {"directory with content", make_header("d/", "00000000003", '5') + good + end},
  };
  // Sizes are octal: 1000 announces 512 bytes where 100 follow, 4000 announces 2048 where 1024
  // follow, and eleven sevens are 8 GiB less one byte, more than an int32_t holds. The HTML text
  // is filled up to 1024 bytes, so its length alone does not give it away.
  for (auto const& c : cases) EXPECT_FALSE(reads(c.text)) << c.what;
  std::string why;
  EXPECT_TRUE(reads(good + end, &why)) << why;
  EXPECT_TRUE(reads(good + end + good + end));  // stray zero blocks pass
}

TEST(tar_archive, refuses_ustar_names_with_a_prefix) {
  std::string h = make_header("1.xml", "00000000000", '0');
  // Six bytes, so that the terminating zero of the magic is copied too.
  std::memcpy(&h[257], "ustar", 6);
  // The ustar prefix field starts at 345. The full name would be "domains/1.xml"; the reader must
  // refuse it rather than report the bare "1.xml".
  std::memcpy(&h[345], "domains", 7);
  std::string reason;
  EXPECT_FALSE(reads(h + std::string(1024, '\0'), &reason));
  EXPECT_NE(reason.find("longer"), std::string::npos) << reason;
}

TEST(tar_archive, unpack_stops_at_a_directory) {
  tar_archive archive;
  ASSERT_TRUE(tar_add_file(archive, s("domain.xml"), s("<domain/>")));
  ASSERT_TRUE(tar_add_directory(archive, s("d")));
  ASSERT_TRUE(tar_add_file(archive, s("1"), s("x")));
  std::map<str, str> files;
  // A failed unpack keeps the files read before the directory, and "1" after it is not reached.
  // Callers must check the result before using the map.
  EXPECT_FALSE(tar_unpack(tar_finish(archive), files));
  // Asserted before the lookup below, because operator[] would insert a missing name.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(text_of(files[s("domain.xml")]), "<domain/>");
}

TEST(tar_archive, confined_names) {
  struct {
    char const* name;
    bool confined;
  } const cases[] = {
      {"users/1.xml", true}, {"recordings/", true}, {"../x", false}, {"/etc/x", false},
      {"a/../../x", false},  {"/", false},          {"..", false},   {"../", false},
      {"a//b", false},       {"./a", false},        {"", false},
  };
  // A name is judged part by part: an empty, "." or ".." part refuses it, wherever it stands. One
  // trailing slash is accepted after a real name, as directories carry it, but not in "/" or
  // "../".
  for (auto const& c : cases) EXPECT_EQ(tar_name_is_confined(s(c.name)), c.confined) << c.name;
}
