// Button lists: copies are shared lists with their own keys, deleted lists keep no keys, and key
// records reach the owners of a list.
#include "presence/button_lists.h"

#include <map>

#include "presence/button_records.h"
#include "store/account_admin.h"
#include "tests/presence/lamps_fixture.h"

using namespace lamps_test;

namespace {

// Runs copying, deletion, lookup and sending of key lists on rows that the lamps_store helpers
// write straight into the store. Each test calls the presence functions under pbx_mutex and then
// reads back either the rows or the messages posted to the bus. Where messages are read, the lock
// is held in a block of its own and released first.
class button_lists_test : public lamps_store {};

TEST_F(button_lists_test, a_copied_list_is_shared_and_a_deleted_one_keeps_no_keys) {
  int own = list(a, alice);
  key(own, "1", "speed", "41", 0);
  key(own, "2", "extension", "41", bob);
  int copy = 0;
  {
    mutex_guard hold(pbx_mutex);
    copy = copy_button_list(own, s("copy"));
  }
  ASSERT_NE(copy, 0);
  EXPECT_TRUE(button_lists.get(copy, s("user")).is_empty());
  EXPECT_EQ(button_lists.get(copy, s("domain")), button_lists.get(own, s("domain")));
  // The row numbers come back in an ordered set, so rbegin is the highest one: the copy of key 2,
  // provided keys are copied in ascending order. Its user column shows that the watched account is
  // copied too.
  std::set<int> copied = buttons.select(s("profile"), str(copy, 0), no_limit, 0, false);
  ASSERT_EQ(copied.size(), 2u);
  EXPECT_EQ(text_of(buttons.get(*copied.rbegin(), s("user"))), std::to_string(bob));
  {
    mutex_guard hold(pbx_mutex);
    delete_button_list(copy);
  }
  EXPECT_EQ(buttons.count(s("profile"), str(copy, 0)), 0);
  EXPECT_FALSE(button_lists.has_row(copy));
  EXPECT_EQ(buttons.count(s("profile"), str(own, 0)), 2);
}

TEST_F(button_lists_test, private_list_wins_over_the_profile) {
  int shared = list(a);
  use_list(alice, shared);
  mutex_guard hold(pbx_mutex);
  EXPECT_EQ(button_list_of_account(alice), shared);
  int own = create_button_list(a, s("mine"));
  button_lists.set(own, s("user"), str(alice, 0), true);
  EXPECT_EQ(button_list_of_account(alice), own);
  // An account with neither a private list nor a profile gives 0, the same value a refused
  // creation returns.
  EXPECT_EQ(button_list_of_account(open), 0);
  EXPECT_EQ(button_list_of_account(hunt), 0);
  EXPECT_EQ(create_button_list(0, s("none")), 0);
}

TEST_F(button_lists_test, a_shared_list_reaches_each_owner_and_a_private_one_its_account) {
  int shared = list(a);
  int k = key(shared, "1", "extension", "60", hunt);
  for (int owner : {alice, bob, open}) {
    use_list(owner, shared);
    binding(owner, "", ("phone-" + std::to_string(owner)).c_str(), true);
  }
  // This binding lacks the buttons mark, so alice still counts once and the three owners make
  // three records.
  binding(alice, "", "unmarked", false);
  {
    mutex_guard hold(pbx_mutex);
    send_button_state(k, false);
  }
  EXPECT_EQ(records().size(), 3u);
  int own = list(a, bob);
  int p = key(own, "1", "extension", "60", hunt);
  {
    mutex_guard hold(pbx_mutex);
    // Bob also still has the shared list as his profile, but the changed key belongs to the list
    // whose user column names him, so only his phone is told.
    send_button_state(p, false);
  }
  auto to_bob = sent();
  ASSERT_EQ(to_bob.size(), 1u);
  EXPECT_EQ(to_bob[0].get("ID"), "phone-" + std::to_string(bob));
}

TEST_F(button_lists_test, a_list_of_a_thousand_keys_goes_out_in_messages_that_fit_a_datagram) {
  int shared = list(a);
  for (int n = 1; n <= 1000; n++)
    key(shared, std::to_string(n).c_str(), "speed", ("4" + std::to_string(n)).c_str(), 0);
  use_list(alice, shared);
  int reg = binding(alice, "", "phone-1000", true);
  {
    mutex_guard hold(pbx_mutex);
    send_buttons_to_subscriber(reg);
  }
  std::vector<std::string> bodies = records();
  ASSERT_GT(bodies.size(), 1u);
  std::map<std::string, int> seen;
  for (std::string const& body : bodies) {
    EXPECT_LE(int(body.size()), key_records_room);
    // Each message ends with a whole record: the next begins with "k=".
    EXPECT_EQ(body.compare(0, 2, "k="), 0);
    // The first hit is at the "k" itself, so its number starts 2 further on; later hits are at the
    // line break before "k=", so theirs starts 4 further on.
    for (size_t at = body.find("k="); at != std::string::npos; at = body.find("\r\nk=", at + 1)) {
      size_t begin = body[at] == 'k' ? at + 2 : at + 4;
      seen[body.substr(begin, body.find("\r\n", begin) - begin)]++;
    }
  }
  // A thousand different numbers, each seen once, prove that no key is lost or repeated where one
  // message ends and the next begins.
  ASSERT_EQ(seen.size(), 1000u);
  for (auto const& [number, count] : seen) EXPECT_EQ(count, 1) << number;
}

}  // namespace
