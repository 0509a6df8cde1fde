/*
 * Checks the fixed pool of call ports: slots are handed out in rotation, the lookups follow
 * allocation and release, and a released slot comes back clean after a new setup. The tests work
 * on the global call_ports, the two indexes and dialog_cseqs, which have to agree after a release.
 * A port's key is its Call-ID and tag joined by "#". The order of use is alloc_call_port,
 * setup_call_port, then free_call_port, which also posts a DialogEND event.
 */
#include "callport/call_port_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "callport/server_half_fixture.h"

namespace {

using namespace server_half_test;

class call_port_table : public server_half_fixture {};

TEST_F(call_port_table, allocation_rotates_and_ends_at_512) {
  int first = alloc_call_port("a", "1");
  ASSERT_GE(first, 0);
  free_call_port(first);
  // The cursor moves on: the freed port is not taken again at once.
  int second = alloc_call_port("b", "1");
  // The modulo covers the wrap: after slot 511 comes slot 0.
  EXPECT_EQ(second, (first + 1) % call_port_count);
  // Starts at 1 because "b" already holds a slot; 511 more fill the pool, and the next request
  // gets -1.
  for (int i = 1; i < call_port_count; i++)
    ASSERT_GE(alloc_call_port(str_format("c%d", i), "t"), 0) << i;
  EXPECT_EQ(alloc_call_port("full", "t"), -1);
  EXPECT_EQ(call_ports_in_use(), call_port_count);
  EXPECT_EQ(call_port_index.size(), size_t(call_port_count));
  EXPECT_EQ(call_port_index2.size(), size_t(call_port_count));
}

// The keys come back sorted whatever order the ports were taken and given back in.
TEST_F(call_port_table, keys_in_order_are_sorted) {
  char const* const ids[] = {"m", "b", "zz", "a", "k", "b2", "q"};
  std::vector<int> ports;
  for (char const* id : ids) ports.push_back(alloc_call_port(id, "t"));
  free_call_port(ports[4]);
  std::vector<std::string> keys;
  for (str const& key : call_port_keys_in_order()) keys.push_back(text_of(key));
  // "k" is missing because it was ports[4], and "b#t" precedes "b2#t" because "#" sorts before
  // "2".
  EXPECT_EQ(keys, (std::vector<std::string>{"a#t", "b#t", "b2#t", "m#t", "q#t", "zz#t"}));
  // ports[4] is released a second time here, which has no effect because its slot was not handed
  // out again.
  for (int port : ports) free_call_port(port);
  EXPECT_TRUE(call_port_keys_in_order().empty());
}

TEST_F(call_port_table, indexes_follow_allocation_and_release) {
  int a = alloc_call_port("same", "x");
  int b = alloc_call_port("same", "y");
  EXPECT_EQ(find_call_port("same", "x"), a);
  EXPECT_EQ(find_call_port_by_key("same#y"), b);
  EXPECT_EQ(find_call_port_by_callid("same"), a);
  free_call_port(a);
  EXPECT_EQ(find_call_port("same", "x"), -1);
  EXPECT_EQ(find_call_port_by_callid("same"), b);
  // The CSeq record stays while another leg carries the Call-ID.
  EXPECT_TRUE(dialog_cseqs.count("same"));
  free_call_port(b);
  EXPECT_TRUE(call_port_index.empty());
  EXPECT_TRUE(call_port_index2.empty());
  EXPECT_FALSE(dialog_cseqs.count("same"));
  free_call_port(b);  // twice: nothing
  free_call_port(-1);
  free_call_port(call_port_count);
}

// A Call-ID and tag find exactly the port whose key is their text joined by "#", whatever the
// lengths (keys shorter and longer than the hashed ends, keys that share their ends) and
// wherever a "#" inside them falls.
TEST_F(call_port_table, parts_find_the_key_they_join_to) {
  struct entry {
    char const* call_id;
    char const* tag;
  };
  entry const ports[] = {
      {"a", "1"},
      {"", ""},
      {"1-4711@127.0.0.1", "a83ff2c1"},
      {"1-4712@127.0.0.1", "a83ff2c1"},
      {"2-4711@127.0.0.1", "b83ff2c1"},
      {"x#y", "z"},
      {"abcdefgh", "ijklmnop"},
      {"abcdefghi", "jklmnop"},
  };
  std::vector<int> indexes;
  for (entry const& e : ports) indexes.push_back(alloc_call_port(e.call_id, e.tag));
  for (size_t i = 0; i < indexes.size(); i++) {
    ASSERT_GE(indexes[i], 0);
    str call_id(ports[i].call_id), tag(ports[i].tag);
    EXPECT_EQ(find_call_port(call_id, tag), indexes[i]) << i;
    EXPECT_EQ(find_call_port_by_key(call_id + "#" + tag), indexes[i]) << i;
  }
  struct miss {
    char const* call_id;
    char const* tag;
  };
  // "x" and "y#z" join to "x#y#z", the key of {"x#y", "z"}: the text decides, as before.
  EXPECT_EQ(find_call_port("x", "y#z"), indexes[5]);
  // These come close to a stored key: one character short, one digit off, or, as with "abcdefghij"
  // and "klmnop", the same letters and length with the "#" in another place.
  miss const misses[] = {
      {"a", ""}, {"", "1"}, {"1-4711@127.0.0.1", "a83ff2c"}, {"1-4711@127.0.0.2", "a83ff2c1"},
      {"abcdefgh", "ijklmno"}, {"abcdefghij", "klmnop"}, {"a#1", ""},
  };
  for (miss const& m : misses)
    EXPECT_EQ(find_call_port(str(m.call_id), str(m.tag)), -1) << m.call_id << " " << m.tag;
  for (int index : indexes) free_call_port(index);
  for (entry const& e : ports) EXPECT_EQ(find_call_port(str(e.call_id), str(e.tag)), -1);
  EXPECT_TRUE(call_port_index.empty());
}

TEST_F(call_port_table, release_resets_and_setup_restores_the_set_up_values) {
  int i = alloc_call_port("k", "t");
  setup_call_port(i);
  // The reference stays on slot i through release and reuse, so the checks below see what each
  // step leaves in it.
  call_port& p = call_ports[i];
  EXPECT_EQ(p.key, "k#t");
  EXPECT_EQ(p.auth.nonce_count, 1);
  EXPECT_TRUE(p.report_media_timeout);
  EXPECT_FALSE(p.setup_time.is_zero());
  p.local.assign("<sip:a@b>;tag=t");
  p.remote.assign("<sip:c@d>;tag=r");
  p.terminated = p.incoming = p.challenge_bye = true;
  p.report_media_timeout = false;
  p.last_invite.set(sip_message(str("INVITE sip:a@b SIP/2.0\r\nCall-ID: k\r\n\r\n")));
  p.challenge_nonces.emplace("n", 0);
  free_call_port(i);
  EXPECT_EQ(p.index, -1);
  EXPECT_TRUE(p.key.is_empty());
  EXPECT_TRUE(p.local.to_text().is_empty());
  EXPECT_TRUE(p.remote.to_text().is_empty());
  EXPECT_TRUE(p.last_invite.is_empty());
  EXPECT_TRUE(p.challenge_nonces.empty());
  ASSERT_EQ(alloc_call_port("k2", "t"), (i + 1) % call_port_count);
  int j = alloc_call_port("k3", "t");
  // Freeing and allocating moves the cursor on by one slot per pass. j starts at i + 2, so 510
  // passes bring it back to i; the bound of 512 ends the loop if that does not happen.
  for (int n = 0; n < call_port_count && j != i; n++) {
    free_call_port(j);
    j = alloc_call_port(str_format("k%d", n + 4), "t");
  }
  ASSERT_EQ(j, i);
  setup_call_port(j);
  EXPECT_FALSE(p.terminated || p.incoming || p.challenge_bye);
  EXPECT_TRUE(p.report_media_timeout);
}

TEST_F(call_port_table, release_posts_dialog_end_with_the_key) {
  int i = alloc_call_port("call-9", "tag9");
  (void)take_events();
  free_call_port(i);
  auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  // The event names the full key and not just the Call-ID, so the key has to be taken before the
  // release clears it in the slot.
  EXPECT_NE(events[0].find("<sns:DialogEND><Call-ID>call-9#tag9</Call-ID>"), std::string::npos)
      << events[0];
}

}  // namespace

namespace {

using namespace server_half_test;

class call_port_table_keys : public server_half_fixture {};

// The Call-ID contains a "#" of its own. Cutting the key odd#call#tag at its first "#" would give
// "odd" and leave the entries for "odd#call" behind.
TEST_F(call_port_table_keys, call_id_with_hash_leaves_both_indexes_on_release) {
  int i = alloc_call_port("odd#call", "tag");
  setup_call_port(i);
  EXPECT_EQ(find_call_port_by_callid("odd#call"), i);
  free_call_port(i);
  EXPECT_TRUE(call_port_index.empty());
  EXPECT_TRUE(call_port_index2.empty());
  EXPECT_FALSE(dialog_cseqs.count("odd#call"));
}

}  // namespace
