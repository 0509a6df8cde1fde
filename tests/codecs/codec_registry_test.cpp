/*
 * These tests pin down how codecs are numbered, named and looked up. Start-up through init_codecs
 * assigns the fixed codec ids and fills the process-wide map, which the fixture tests then query
 * by payload type, by name and by preference list. The codec_map tests build maps of their own and
 * use the registry only as a source of codec ids. Because names registered by one test stay known
 * to later ones, checks that expect a new id or an unknown name depend on no earlier test having
 * registered it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "codecs/codec_registry.h"

namespace {

// Copies the preference order into a vector, duplicates included, so a whole list can be compared
// at once.
std::vector<int> system_list() {
  return {local_codec_maping.preference.begin(), local_codec_maping.preference.end()};
}

// The registry is process-wide and only grows, so every test starts from the same start-up.
class codec_registry : public ::testing::Test {
protected:
  void SetUp() override { init_codecs("0 8 9 18 2 3"); }
};

TEST_F(codec_registry, start_up_gives_ids_one_to_eight_in_order) {
  EXPECT_EQ(codec_dtmf, 1);
  EXPECT_EQ(codec_ulaw, 2);
  EXPECT_EQ(codec_alaw, 3);
  EXPECT_EQ(codec_gsm, 4);
  EXPECT_EQ(codec_g726, 5);
  EXPECT_EQ(codec_linear, 6);
  EXPECT_EQ(codec_g722, 7);
  EXPECT_EQ(codec_g729, 8);
  EXPECT_EQ(codec_name(codec_g726), "g726-32/8000");
  EXPECT_EQ(codec_name(codec_dtmf), "telephone-event/8000");
  // Neither 0 nor an id far beyond the registered ones belongs to a codec, and both give an empty
  // name.
  EXPECT_TRUE(codec_name(0).is_empty());
  EXPECT_TRUE(codec_name(100000).is_empty());
}

TEST_F(codec_registry, static_payload_types_of_the_system_map) {
  struct {
    int payload_type, codec;
  } const cases[] = {{0, codec_ulaw}, {2, codec_g726},  {3, codec_gsm},    {8, codec_alaw},
                     {9, codec_g722}, {18, codec_g729}, {101, codec_dtmf}, {1, -1},
                     {96, -1},        {127, -1},        {-1, -1},          {128, -1}};
  // An unmapped type inside the range, such as 96, and one outside it, such as 128, both give -1.
  for (auto const& c : cases) EXPECT_EQ(local_codec(c.payload_type), c.codec) << c.payload_type;
  EXPECT_EQ(local_payload_type(codec_linear), -1);  // L16 is offered only when a list names it
  EXPECT_EQ(local_payload_type(codec_dtmf), 101);
  EXPECT_EQ(local_payload_type(0), -1);
}

// Ordered so that iLBC is the first name registered after start-up (id 9).
TEST_F(codec_registry, registers_names_lower_case_without_channels) {
  EXPECT_EQ(register_codec_name("PCMU/8000"), codec_ulaw);
  EXPECT_EQ(register_codec_name("G729A/8000"), codec_g729);
  EXPECT_EQ(register_codec_name("L16/8000/1"), codec_linear);
  EXPECT_EQ(register_codec_name("iLBC/8000/1"), 9);
  EXPECT_EQ(codec_name(9), "ilbc/8000");
  EXPECT_EQ(register_codec_name("iLBC/8000/1"), 9);
  EXPECT_EQ(register_codec_name("ilbc/8000"), 9);
}

// A number that maps to no codec gives -1, while an unknown word gives 0. A word may be a mere
// beginning of a name: "g72" fits g726, g722 and g729 and yields g729, the one with the highest
// id. A word longer than the name, such as "ulawx", does not match.
TEST_F(codec_registry, codec_list_words) {
  struct {
    char const* word;
    int const* codec;  // null: expect `value`
    int value;
  } const cases[] = {
      {"101", &codec_dtmf, 0},     {"0", &codec_ulaw, 0},     {" 8 ", &codec_alaw, 0},
      {"96", nullptr, -1},         {"-1", nullptr, -1},       {"PCMA", &codec_alaw, 0},
      {"g726-32", &codec_g726, 0}, {"g726", &codec_g726, 0},  {"G729a", &codec_g729, 0},
      {"u", &codec_ulaw, 0},       {"g72", &codec_g729, 0},   {"g722", &codec_g722, 0},
      {"GSM", &codec_gsm, 0},      {"l16", &codec_linear, 0}, {"telephone-event", &codec_dtmf, 0},
      {"alaw", &codec_alaw, 0},    {"ulawx", nullptr, 0},     {"", nullptr, 0},
  };
  for (auto const& c : cases)
    EXPECT_EQ(codec_from_name(c.word), c.codec ? *c.codec : c.value) << c.word;
}

TEST_F(codec_registry, a_name_from_a_peer_becomes_a_codec_list_word) {
  // Holds only while speex is unregistered, so it must come before the registration below.
  EXPECT_EQ(codec_from_name("speex"), 0);
  int speex = register_codec_name("SPEEX/8000");
  EXPECT_GT(speex, 8);
  EXPECT_EQ(codec_from_name("speex"), speex);
  EXPECT_EQ(codec_from_name("Speex"), speex);
}

// The telephone-event codec ends every list although no setting names it, so even an empty setting
// yields one entry. Repeated numbers stay repeated, and surrounding white space is ignored.
TEST_F(codec_registry, preference_lists_from_the_setting) {
  struct {
    char const* setting;
    std::vector<int const*> codecs;
  } const cases[] = {
      {"0 8 9 18 2 3",
       {&codec_ulaw, &codec_alaw, &codec_g722, &codec_g729, &codec_g726, &codec_gsm, &codec_dtmf}},
      {"18 0", {&codec_g729, &codec_ulaw, &codec_dtmf}},
      {"", {&codec_dtmf}},
      {"0 0", {&codec_ulaw, &codec_ulaw, &codec_dtmf}},
      {"  3\r\n", {&codec_gsm, &codec_dtmf}},
  };
  for (auto const& c : cases) {
    load_codec_preferences(c.setting);
    std::vector<int> expected;
    for (int const* codec : c.codecs) expected.push_back(*codec);
    EXPECT_EQ(system_list(), expected) << c.setting;
  }
}

TEST(codec_map, a_codec_keeps_its_last_payload_type) {
  // Without the fixture, the test must run start-up itself to have valid codec ids.
  init_codecs("0");
  codec_map map;
  map.add(96, codec_g729);
  map.add(18, codec_g729);
  EXPECT_EQ(map.get_codec(96), codec_g729);
  EXPECT_EQ(map.get_codec(18), codec_g729);
  EXPECT_EQ(map.get_payload_type(codec_g729), 18);
  EXPECT_EQ(map.get_codec(0), -1);
  map.clear();
  EXPECT_EQ(map.get_codec(96), -1);
  EXPECT_EQ(map.get_payload_type(codec_g729), -1);
}

// The lookups answer from tables for small ids and from the maps beyond; both must agree
// with the maps whatever the order of additions.
TEST(codec_map, lookups_agree_with_the_maps) {
  codec_map map;
  // Types 0, 8 and 96 are added twice with different codecs, and codecs 3 and 64 under two types
  // each, so overwriting is exercised in both directions.
  int const additions[][2] = {{0, 1}, {8, 2}, {96, 70}, {97, 63}, {96, 64}, {8, 40000},
                              {101, 3}, {0, 3}, {18, -1}, {120, 64}};
  for (auto const& a : additions) {
    map.add(a[0], a[1]);
    // Runs one step past each end of 0 to 127.
    for (int pt = -1; pt <= 128; pt++) {
      auto found = map.payload_map.find(pt);
      EXPECT_EQ(map.get_codec(pt), found == map.payload_map.end() ? -1 : found->second) << pt;
    }
    for (int codec : {-1, 0, 1, 2, 3, 40, 63, 64, 70, 40000}) {
      auto found = map.reverse_map.find(codec);
      EXPECT_EQ(map.get_payload_type(codec), found == map.reverse_map.end() ? -1 : found->second)
          << codec;
    }
  }
  // A copy must answer from its own lookup tables: 96 was last given codec 64, and codec 64 was
  // last added under 120.
  codec_map copy = map;
  EXPECT_EQ(copy.get_codec(96), 64);
  EXPECT_EQ(copy.get_payload_type(64), 120);
  map.clear();
  EXPECT_EQ(map.get_codec(96), -1);
  EXPECT_EQ(map.get_payload_type(3), -1);
}

TEST(codec_map, skips_payload_types_outside_0_to_127) {
  init_codecs("0");
  codec_map map;
  // A skipped type must leave the reverse direction untouched too, or the codec would be offered
  // under an invalid number.
  for (int payload_type : {-1, 128, 255, 100000}) map.add(payload_type, codec_g722);
  EXPECT_TRUE(map.payload_map.empty());
  EXPECT_EQ(map.get_payload_type(codec_g722), -1);
  map.add(127, codec_g722);
  EXPECT_EQ(map.get_payload_type(codec_g722), 127);
}

// What the SDP reader does with an m-line of 0 and 96 and "a=rtpmap:96 telephone-event/8000".
TEST(codec_map, rtpmap_lines_override_static_numbers) {
  init_codecs("0");
  codec_map peer;
  for (int format : {0, 96})
    if (format <= 95 && local_codec(format) > 0) peer.add(format, local_codec(format));
  // The name is already registered, so this returns codec_dtmf itself; the peer's map then holds
  // it at 96 while the system map has it at 101.
  peer.add(96, register_codec_name("telephone-event/8000"));
  EXPECT_EQ(peer.get_codec(0), codec_ulaw);
  EXPECT_EQ(peer.get_codec(96), codec_dtmf);
  EXPECT_EQ(peer.get_payload_type(codec_dtmf), 96);
}

}  // namespace
