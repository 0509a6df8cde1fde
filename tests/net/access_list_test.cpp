#include "net/access_list.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "net/net_settings.h"

namespace {

str v4(char const* text) {
  unsigned char b[4];
  EXPECT_EQ(inet_pton(AF_INET, text, b), 1) << text;
  return str(b, 4);
}

str v6(char const* text) {
  unsigned char b[16];
  EXPECT_EQ(inet_pton(AF_INET6, text, b), 1) << text;
  return str(b, 16);
}

str ip(char const* text) {
  return std::string(text).find(':') != std::string::npos ? v6(text) : v4(text);
}

struct report {
  std::string address;
  bool state;
  std::string reason;
};
std::vector<report> reports;

void record_report(str const& address_text, bool state, str const& reason) {
  reports.push_back({std::string(address_text.data(), address_text.length()), state,
                     std::string(reason.data(), reason.length())});
}

char const* attempts_setting = "4";
char const* period_setting = "1000";
str read_setting(setting number) {
  if (number == setting::blacklist_attempts) return str(attempts_setting);
  if (number == setting::blacklist_period) return str(period_setting);
  if (number == setting::blacklist_expires) return str("3600");
  return str();
}

class access_list : public ::testing::Test {
protected:
  void SetUp() override {
    access_list_clear();
    reports.clear();
    attempts_setting = "4";
    period_setting = "1000";
    set_black_list_reporter(record_report);
    set_net_setting_reader(read_setting);
  }
  void TearDown() override {
    access_list_clear();
    set_black_list_reporter(nullptr);
    set_net_setting_reader(nullptr);
  }
  static rtimestamp at_ms(int ms) { return rtimestamp::from_ms(1000000 + ms); }
};

TEST_F(access_list, longest_prefix_decides) {
  struct entry {
    char const* address;
    int length;
    bool allow;
  };
  struct check {
    char const* address;
    bool accepted;
  };
  struct {
    std::vector<entry> entries;
    std::vector<check> checks;
  } cases[] = {
      {{{"10.0.0.0", 8, false}, {"10.1.2.3", 32, true}},
       {{"10.1.2.3", true}, {"10.1.2.4", false}, {"11.0.0.1", true}}},
      // Deny every IPv4 source except one /24; IPv6 sources are not affected.
      {{{"0.0.0.0", 0, false}, {"192.0.2.0", 24, true}},
       {{"192.0.2.77", true},
        {"192.0.3.1", false},
        {"8.8.8.8", false},
        {"2001:db8::1", true},
        {"::", true}}},
      // Entries at the odd lengths.
      {{{"172.16.5.8", 29, false}, {"172.16.5.0", 24, true}},
       {{"172.16.5.15", false}, {"172.16.5.16", true}, {"172.16.5.7", true}}},
      {{{"192.0.2.1", 30, false}}, {{"192.0.2.3", false}, {"192.0.2.4", true}}},
      // IPv6: /128, then /64, then /0.
      {{{"2001:db8::", 64, false}, {"2001:db8::5", 128, true}},
       {{"2001:db8::5", true},
        {"2001:db8::6", false},
        {"2001:db8:0:1::5", true},
        {"10.0.0.1", true}}},
      {{{"::", 0, false}}, {{"2001:db8::1", false}, {"::1", false}, {"127.0.0.1", true}}},
      // A deny entry for IPv4 0.0.0.0/0 never covers an IPv6 source whose high bytes are zero.
      {{{"0.0.0.0", 0, false}}, {{"::1", true}, {"::ffff:10.0.0.1", true}}},
      // Nothing listed: everything accepted.
      {{}, {{"203.0.113.9", true}, {"fe80::1", true}}},
  };
  for (auto const& c : cases) {
    access_list_clear();
    for (entry const& e : c.entries) EXPECT_TRUE(access_list_set(ip(e.address), e.length, e.allow));
    for (check const& k : c.checks)
      EXPECT_EQ(access_list_check(ip(k.address)), k.accepted) << k.address;
  }
}

TEST_F(access_list, only_listed_prefix_lengths_hold_entries) {
  for (int length : {23, 31, 12, 33, -1})
    EXPECT_FALSE(access_list_set(v4("10.0.0.0"), length, false)) << length;
  for (int length : {96, 48, 127, 32})
    EXPECT_FALSE(access_list_set(v6("2001:db8::"), length, false)) << length;
  EXPECT_EQ(access_list_size(), 0);
  EXPECT_TRUE(access_list_check(v4("10.0.0.1")));
}

TEST_F(access_list, remove_and_replace_entries) {
  ASSERT_TRUE(access_list_set(v4("10.9.8.7"), 16, false));
  EXPECT_FALSE(access_list_check(v4("10.9.1.1")));
  ASSERT_TRUE(access_list_set(v4("10.9.0.0"), 16, true));  // same prefix: replaced
  EXPECT_TRUE(access_list_check(v4("10.9.1.1")));
  EXPECT_EQ(access_list_size(), 1);
  EXPECT_TRUE(access_list_remove(v4("10.9.200.200"), 16));
  EXPECT_FALSE(access_list_remove(v4("10.9.0.0"), 16));
  EXPECT_EQ(access_list_size(), 0);
}

TEST_F(access_list, many_entries_added_and_removed_stay_consistent) {
  // Enough entries to make the table grow and entries collide, removed in a scattered order.
  std::map<uint32_t, bool> expected;
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  auto addr = [](uint32_t v) { return str(char(v >> 24), char(v >> 16), char(v >> 8), char(v)); };
  for (int round = 0; round < 4000; round++) {
    uint32_t v = 0xC6336400u | (next() >> 16 & 0x3FF);  // 198.51.100.0 + 0..1023
    if (next() % 3 == 0) {
      EXPECT_EQ(access_list_remove(addr(v), 32), expected.erase(v) > 0);
    } else {
      bool allow = next() % 2 == 0;
      ASSERT_TRUE(access_list_set(addr(v), 32, allow));
      expected[v] = allow;
    }
  }
  EXPECT_EQ(access_list_size(), static_cast<int>(expected.size()));
  for (uint32_t i = 0; i < 1024; i++) {
    uint32_t v = 0xC6336400u | i;
    auto it = expected.find(v);
    EXPECT_EQ(access_list_check(addr(v)), it == expected.end() || it->second) << i;
  }
}

TEST_F(access_list, addresses_of_other_lengths_are_refused) {
  EXPECT_FALSE(access_list_check(str()));
  EXPECT_FALSE(access_list_check(str("\x0a\x00\x00", 3)));
  EXPECT_FALSE(access_list_check(str(static_cast<unsigned char>(1), 5)));
  EXPECT_FALSE(access_list_set(str(static_cast<unsigned char>(1), 5), 0, true));
}

TEST_F(access_list, repeated_failures_blacklist_and_tell_the_control_half) {
  str a = v4("198.51.100.7");
  for (int i = 0; i < 3; i++) report_authentication_result(at_ms(i * 100), a, false, str("sip"));
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(access_list_check(a));
  report_authentication_result(at_ms(300), a, false, str("sip"));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].address, "198.51.100.7");
  EXPECT_TRUE(reports[0].state);
  EXPECT_EQ(reports[0].reason, "sip");
  EXPECT_FALSE(access_list_check(a));
  EXPECT_TRUE(access_list_check(v4("198.51.100.8")));
  // A further failure repeats the report.
  report_authentication_result(at_ms(350), a, false, str("sip"));
  EXPECT_EQ(reports.size(), 2u);
}

TEST_F(access_list, ipv6_blacklisting_denies_the_full_address) {
  str a = v6("2001:db8::bad");
  for (int i = 0; i < 4; i++) report_authentication_result(at_ms(i), a, false, str("http"));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].address, "[2001:db8::bad]");
  EXPECT_FALSE(access_list_check(a));
  EXPECT_TRUE(access_list_check(v6("2001:db8::bae")));
}

TEST_F(access_list, success_clears_the_count) {
  str a = v4("198.51.100.9");
  report_authentication_result(at_ms(0), a, false, str("sip"));
  report_authentication_result(at_ms(10), a, false, str("sip"));
  report_authentication_result(rtimestamp(), a, true, str());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FALSE(reports[0].state);
  EXPECT_EQ(authentication_failures_size(), 0);
  for (int i = 0; i < 3; i++) report_authentication_result(at_ms(20 + i), a, false, str("sip"));
  EXPECT_EQ(reports.size(), 1u);  // counting started again
  EXPECT_TRUE(access_list_check(a));
  // A success without a record tells nothing.
  report_authentication_result(rtimestamp(), v4("198.51.100.10"), true, str());
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(access_list, failures_spread_beyond_the_period_do_not_blacklist) {
  str a = v4("198.51.100.11");
  for (int i = 0; i < 8; i++) report_authentication_result(at_ms(i * 600), a, false, str("sip"));
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(access_list_check(a));
}

TEST_F(access_list, late_failure_starts_a_new_count) {
  // A failure after the period must not be added to a record that has merely not been purged.
  attempts_setting = "2";
  str a = v4("198.51.100.17");
  report_authentication_result(at_ms(0), a, false, str("sip"));
  report_authentication_result(at_ms(1500), a, false, str("sip"));
  EXPECT_TRUE(reports.empty());
  report_authentication_result(at_ms(1600), a, false, str("sip"));
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(access_list, old_records_are_purged_by_later_reports) {
  report_authentication_result(at_ms(0), v4("198.51.100.12"), false, str("sip"));
  report_authentication_result(at_ms(10), v4("198.51.100.13"), false, str("sip"));
  EXPECT_EQ(authentication_failures_size(), 2);
  report_authentication_result(at_ms(5000), v4("198.51.100.14"), false, str("sip"));
  EXPECT_EQ(authentication_failures_size(), 1);
}

// An address that fails without pause (a trusted phone system, every INVITE of which counts)
// restarts its record each period; the failures of the periods before must still go.
TEST_F(access_list, failures_without_pause_keep_only_those_of_the_period) {
  attempts_setting = "1000000000";
  str a = v4("198.51.100.18"), b = v4("198.51.100.19");
  for (int ms = 0; ms < 20000; ms += 5) {
    report_unauthenticated_request(at_ms(ms), a, str("sip"));
    if (ms % 100 == 0) report_authentication_result(at_ms(ms), b, false, str("sip"));
  }
  EXPECT_TRUE(reports.empty());
  // The windows of this period and perhaps the last one of each address, and not an entry
  // for each of the 4,200 failures of 20 s.
  EXPECT_LE(authentication_failure_times_size(), 4);
  EXPECT_EQ(authentication_failures_size(), 2);
  report_authentication_result(at_ms(30000), v4("198.51.100.20"), false, str("sip"));
  EXPECT_EQ(authentication_failure_times_size(), 1);
  EXPECT_EQ(authentication_failures_size(), 1);
}

TEST_F(access_list, first_failure_never_blacklists) {
  attempts_setting = "1";
  str a = v4("198.51.100.15");
  report_authentication_result(at_ms(0), a, false, str("sip"));
  EXPECT_TRUE(reports.empty());
  report_authentication_result(at_ms(1), a, false, str("sip"));
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(access_list, white_listed_addresses_are_not_counted) {
  str a = v4("192.0.2.50");
  ASSERT_TRUE(access_list_set(v4("192.0.2.0"), 24, true));
  ASSERT_TRUE(access_list_set(a, 32, false));
  EXPECT_FALSE(access_list_check(a));  // the /32 deny wins the check...
  for (int i = 0; i < 10; i++) report_authentication_result(at_ms(i), a, false, str("sip"));
  EXPECT_TRUE(reports.empty());  // ...but the /24 allow makes it white-listed
  EXPECT_EQ(authentication_failures_size(), 0);
}

TEST_F(access_list, default_settings_without_a_reader) {
  set_net_setting_reader(nullptr);
  str a = v4("198.51.100.16");
  for (int i = 0; i < 4; i++) report_authentication_result(at_ms(i), a, false, str("sip"));
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(access_list, challenged_requests_count_against_a_higher_limit) {
  // An office of phones behind one address starting at once: every first request is
  // challenged, and that alone must not block the address.
  str a = v4("198.51.100.20");
  for (int i = 0; i < 39; i++) report_unauthenticated_request(at_ms(i), a, str("sip"));
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(access_list_check(a));
  // The failed credentials of the same window still count as the limit says.
  for (int i = 0; i < 3; i++) report_authentication_result(at_ms(40 + i), a, false, str("sip"));
  EXPECT_TRUE(reports.empty());
  // The fortieth request without credentials: a scanner that never authenticates is blocked.
  report_unauthenticated_request(at_ms(50), a, str("sip"));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].state);
  EXPECT_FALSE(access_list_check(a));
}

TEST_F(access_list, a_success_clears_the_challenged_count_too) {
  str a = v4("198.51.100.21");
  for (int i = 0; i < 30; i++) report_unauthenticated_request(at_ms(i), a, str("sip"));
  report_authentication_result(rtimestamp(), a, true, str());
  EXPECT_EQ(authentication_failures_size(), 0);
  for (int i = 0; i < 30; i++) report_unauthenticated_request(at_ms(40 + i), a, str("sip"));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FALSE(reports[0].state);
  EXPECT_TRUE(access_list_check(a));
}

TEST_F(access_list, a_very_high_limit_switches_blacklisting_off) {
  // Ten times this limit does not fit in 32 bits; it must not wrap into a limit of nothing.
  attempts_setting = "1000000000";
  str a = v4("198.51.100.23");
  for (int i = 0; i < 50; i++) report_unauthenticated_request(at_ms(i), a, str("sip"));
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(access_list_check(a));
}

TEST_F(access_list, wrong_passwords_block_after_a_challenge) {
  // One phone with a mistyped password: its challenged first request does not count towards
  // the four failed answers that block it.
  str a = v4("198.51.100.22");
  report_unauthenticated_request(at_ms(0), a, str("sip"));
  for (int i = 1; i <= 3; i++) report_authentication_result(at_ms(i), a, false, str("sip"));
  EXPECT_TRUE(reports.empty());
  report_authentication_result(at_ms(4), a, false, str("sip"));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].state);
}

// A Digest credentials value of `user` with response `response`.
str credentials(std::string const& user, std::string const& response) {
  std::string text = "Digest username=\"" + user + "\",realm=\"localhost\",nonce=\"n1\","
                     "uri=\"sip:localhost\",response=\"" + response + "\"";
  return str(text.data(), static_cast<int>(text.size()));
}

std::string registered_address_text;
bool fake_registered_address(str const& address) {
  return registered_address_text.size() > 0 && address == ip(registered_address_text.c_str());
}

TEST_F(access_list, a_repeated_identical_response_counts_once) {
  // baresip resends its INVITE with the same nonce and the same wrong response on every try.
  str a = v4("198.51.100.30");
  for (int i = 0; i < 8; i++)
    report_failed_credentials(at_ms(i), a, str("sip"), credentials("100", "aaaa"));
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(access_list_check(a));
  // Four different responses are four attempts, and block as before.
  for (int i = 0; i < 3; i++)
    report_failed_credentials(at_ms(10 + i), a, str("sip"),
                              credentials("100", "b" + std::to_string(i)));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].state);
  EXPECT_FALSE(access_list_check(a));
}

TEST_F(access_list, loopback_addresses_are_never_blacklisted) {
  // Not even when phones are registered there: no account is refused either.
  registered_address_text = "127.0.0.1";
  set_registered_address_check(fake_registered_address);
  for (char const* text : {"127.0.0.1", "127.4.5.6", "::1", "::ffff:127.0.0.1"}) {
    str a = ip(text);
    EXPECT_TRUE(is_loopback_address(a)) << text;
    for (int i = 0; i < 50; i++) {
      report_failed_credentials(at_ms(i), a, str("sip"), credentials("100", std::to_string(i)));
      report_authentication_result(at_ms(i), a, false, str("http"));
      report_unauthenticated_request(at_ms(i), a, str("sip"));
    }
    EXPECT_TRUE(access_list_check(a)) << text;
  }
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(refused_accounts_size(), 0);
  for (char const* text : {"128.0.0.1", "::2", "::ffff:10.0.0.1", "126.255.255.255"})
    EXPECT_FALSE(is_loopback_address(ip(text))) << text;
  set_registered_address_check(nullptr);
  registered_address_text.clear();
}

TEST_F(access_list, a_wrong_phone_behind_a_registered_address_refuses_only_its_account) {
  registered_address_text = "203.0.113.40";
  set_registered_address_check(fake_registered_address);
  str a = v4("203.0.113.40");
  for (int i = 0; i < 6; i++)
    report_failed_credentials(at_ms(i * 10), a, str("sip"),
                              credentials("105", "r" + std::to_string(i)));
  // The address stays open; account 105 is refused from it, and only from it.
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(access_list_check(a));
  EXPECT_TRUE(account_refused(at_ms(100), a, str("105")));
  EXPECT_FALSE(account_refused(at_ms(100), a, str("106")));
  EXPECT_FALSE(account_refused(at_ms(100), v4("203.0.113.41"), str("105")));
  // For setting blacklist_expires (default 3600 s).
  EXPECT_TRUE(account_refused(at_ms(3599 * 1000), a, str("105")));
  EXPECT_FALSE(account_refused(at_ms(3601 * 1000), a, str("105")));
  set_registered_address_check(nullptr);
  registered_address_text.clear();
}

TEST_F(access_list, the_account_refused_is_the_one_that_failed_most) {
  // Another phone's single mistake may come last: the account with the failures is refused.
  registered_address_text = "203.0.113.45";
  set_registered_address_check(fake_registered_address);
  str a = v4("203.0.113.45");
  for (int i = 0; i < 3; i++)
    report_failed_credentials(at_ms(i), a, str("sip"), credentials("105", std::to_string(i)));
  report_failed_credentials(at_ms(5), a, str("sip"), credentials("106", "x"));
  EXPECT_TRUE(account_refused(at_ms(10), a, str("105")));
  EXPECT_FALSE(account_refused(at_ms(10), a, str("106")));
  EXPECT_TRUE(reports.empty());
  set_registered_address_check(nullptr);
  registered_address_text.clear();
}

TEST_F(access_list, a_guesser_behind_a_registered_address_is_blocked_after_some_accounts) {
  // Going through the accounts: each is refused in turn until blacklist_attempts (4) of them
  // are, and the address is blocked at the next count.
  registered_address_text = "203.0.113.50";
  set_registered_address_check(fake_registered_address);
  str a = v4("203.0.113.50");
  int t = 0;
  for (int user = 0; user < 4 && reports.empty(); user++)
    for (int i = 0; i < 4; i++)
      report_failed_credentials(at_ms(t++), a, str("sip"),
                                credentials(std::to_string(200 + user), std::to_string(i)));
  EXPECT_EQ(refused_accounts_size(), 3);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].state);
  EXPECT_FALSE(access_list_check(a));
  set_registered_address_check(nullptr);
  registered_address_text.clear();
}

TEST_F(access_list, an_address_without_registrations_is_blocked_for_one_account) {
  registered_address_text = "203.0.113.60";
  set_registered_address_check(fake_registered_address);
  str a = v4("203.0.113.61");
  for (int i = 0; i < 4; i++)
    report_failed_credentials(at_ms(i), a, str("sip"), credentials("100", std::to_string(i)));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FALSE(access_list_check(a));
  EXPECT_EQ(refused_accounts_size(), 0);
  set_registered_address_check(nullptr);
  registered_address_text.clear();
}

TEST_F(access_list, digest_credentials_name_their_user) {
  struct {
    char const* value;
    char const* user;
  } const cases[] = {
      {"Digest username=\"100\",realm=\"x\"", "100"},
      {"Digest realm=\"x\", UserName = \"alice@example.com\", nonce=\"n\"", "alice@example.com"},
      {"Digest realm=\"x\",username=bob,nonce=\"n\"", "bob"},
      {"Digest realm=\"x\",nousername=\"no\"", ""},
      {"Digest username=\"unterminated", "unterminated"},
      {"", ""},
  };
  for (auto const& c : cases) {
    str user = digest_credentials_user(str(c.value));
    EXPECT_EQ(std::string(user.data(), user.length()), c.user) << c.value;
  }
}

}  // namespace
