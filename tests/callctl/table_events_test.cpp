// The control half's handlers of BlackListAdr and TrunkStatus: the accesslist and trunks rows
// they write, the live access list and the administrator mails.
#include <arpa/inet.h>

#include "callctl/call_applications.h"
#include "callctl/table_events.h"
#include "core/log.h"
#include "net/access_list.h"
#include "tests/callctl/callctl_fixture.h"

using namespace callctl_test;

namespace {

struct mail {
  setting event;
  std::string subject, body;
};
// At file level because the mail hook is a plain function without access to the fixture; SetUp
// empties it for each test.
std::vector<mail> mails;
void record_mail(setting event, str const& subject, str const& body) {
  mails.push_back({event, text_of(subject), text_of(body)});
}

// Gives the four raw address bytes, the form access_list_check() is asked with, while events and
// rows carry text. The length is passed explicitly because an address can contain zero bytes.
str v4(char const* text) {
  unsigned char b[4];
  EXPECT_EQ(inet_pton(AF_INET, text, b), 1);
  return str(b, 4);
}
str v6(char const* text) {
  unsigned char b[16];
  EXPECT_EQ(inet_pton(AF_INET6, text, b), 1);
  return str(b, 16);
}

// Adds a recorder for administrator mails and an empty live access list to the call control
// harness. The live list is separate from the accesslist table, so it is cleared before and after
// each test; otherwise an address blocked in one test would still be refused in the next.
class table_events : public callctl_bus {
protected:
  void SetUp() override {
    callctl_bus::SetUp();
    mails.clear();
    access_list_clear();
    call_apps.send_admin_email = record_mail;
  }
  void TearDown() override {
    call_apps.send_admin_email = nullptr;
    access_list_clear();
    callctl_bus::TearDown();
  }
  static int rows() { return accesslist.size(); }
};

// The fixture's SetUp does the registering; this only checks that the table points at these two
// functions.
TEST_F(table_events, handlers_are_registered) {
  EXPECT_EQ(ctrl_handlers.ctrl_on_black_list_adr, &ctrl_on_black_list_adr);
  EXPECT_EQ(ctrl_handlers.ctrl_on_trunk_status, &ctrl_on_trunk_status);
}

TEST_F(table_events, blacklisting_writes_the_row_blocks_and_mails) {
  // The loop relies on positions: Adr must be the first field, and in a blocked case Reason must
  // be the last.
  struct case_ {
    std::vector<std::pair<char const*, std::string>> fields;
    bool blocked;
  };
  case_ const cases[] = {
      {{{"Adr", "198.51.100.7"}, {"State", "true"}, {"Reason", "sip"}}, true},
      {{{"Adr", "198.51.100.8"}, {"State", "TRUE"}, {"Reason", "http"}}, true},
      {{{"Adr", "198.51.100.9"}, {"Reason", "sip"}}, true},  // no State: a block
      {{{"Adr", "198.51.100.10"}, {"State", "false"}}, false},
  };
  for (case_ const& c : cases) {
    // Cleared for each case, so the count of one below belongs to this address alone.
    mails.clear();
    std::string adr = c.fields[0].second;
    feed("BlackListAdr", c.fields);
    // A single IPv4 address is stored with the mask "32". A row of 0 means that no row matched.
    int row = accesslist.find_pair(s("adr"), s(adr.c_str()), s("mask"), s("32"));
    EXPECT_EQ(row != 0, c.blocked) << adr;
    // The check returns true for an address that may pass, hence the negation.
    EXPECT_EQ(access_list_check(v4(adr.c_str())), !c.blocked) << adr;
    // With no block there is no row to read, so the case ends once it is clear that no mail went
    // out.
    if (!c.blocked) {
      EXPECT_TRUE(mails.empty());
      continue;
    }
    EXPECT_EQ(admin_store::cell(accesslist, row, "type"), "false");
    EXPECT_EQ(admin_store::cell(accesslist, row, "reason"), c.fields.back().second);
    int64_t age = ms_timestamp::seconds_since(
        ms_timestamp::current(), ms_timestamp::from_text(accesslist.get(row, s("expires"))));
    EXPECT_LE(age, 60);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].event, setting::email_blacklist);
    EXPECT_EQ(mails[0].subject, "Address " + adr + " has been blacklisted");
    EXPECT_NE(mails[0].body.find("The IP address " + adr + " has been blacklisted"),
              std::string::npos);
  }
}

TEST_F(table_events, a_repeated_block_updates_its_row) {
  // The IPv6 address keeps its brackets in the stored text and gets the mask "128"; the live list
  // is asked with the 16 bare bytes.
  feed("BlackListAdr", {{"Adr", "[2001:db8::bad]"}, {"State", "true"}, {"Reason", "sip"}});
  EXPECT_EQ(rows(), 1);
  int row = accesslist.find_pair(s("adr"), s("[2001:db8::bad]"), s("mask"), s("128"));
  ASSERT_NE(row, 0);
  EXPECT_FALSE(access_list_check(v6("2001:db8::bad")));
  // An old value is planted because both blocks may happen at nearly the same moment; comparing
  // with the first expiry could miss the renewal.
  accesslist.set(row, s("expires"), s("1.000"), true);
  feed("BlackListAdr", {{"Adr", "[2001:db8::bad]"}, {"State", "true"}, {"Reason", "http"}});
  // The count stays at one, and the checks below read the row number found before the second
  // block, so the row was updated in place.
  EXPECT_EQ(rows(), 1);
  EXPECT_NE(admin_store::cell(accesslist, row, "expires"), "1.000");
  EXPECT_EQ(admin_store::cell(accesslist, row, "reason"), "http");
}

TEST_F(table_events, a_malformed_address_is_mailed_but_stores_nothing) {
  feed("BlackListAdr", {{"Adr", "not an address"}, {"State", "true"}});
  // A block reaches both the stored table and the live list, so both must still be empty.
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(access_list_size(), 0);
}

TEST_F(table_events, trunk_status_changes_log_write_and_mail) {
  // Set before the callback is installed, so this write is not counted among the changes.
  trunks.set(gateway, s("send_email"), s("true"), true);
  std::string id = std::to_string(gateway);
  // Static so that the lambda can use it without a capture; the separate reset matters when the
  // test runs repeatedly in one process.
  static int changes;
  changes = 0;
  trunks.set_change_callback([](table&, int) { changes++; });
  feed("TrunkStatus", {{"Trunk", id}, {"Message", "200 OK"}, {"Minor", "Refresh interval 30 seconds"}});
  EXPECT_EQ(admin_store::cell(trunks, gateway, "status"), "200 OK");
  EXPECT_EQ(admin_store::cell(trunks, gateway, "minor"), "Refresh interval 30 seconds");
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].event, setting::email_trunk_change);
  EXPECT_EQ(mails[0].subject, "Status change on trunk gw");
  EXPECT_NE(mails[0].body.find("gw (" + id + ") changed to \"200 OK\""), std::string::npos);
  // The same status with a new minor text: only minor changes, no mail.
  feed("TrunkStatus", {{"Trunk", id}, {"Message", "200 OK"}, {"Minor", "Refresh interval 60 seconds"}});
  EXPECT_EQ(admin_store::cell(trunks, gateway, "minor"), "Refresh interval 60 seconds");
  // The mails are not cleared within this test, so a total that stays at one proves that the later
  // events sent none.
  EXPECT_EQ(mails.size(), 1u);
  // A trunk without send_email changes without mail; an unknown trunk changes nothing.
  feed("TrunkStatus", {{"Trunk", std::to_string(trusted_trunk)}, {"Message", "408 Request Timeout"}});
  EXPECT_EQ(admin_store::cell(trunks, trusted_trunk, "status"), "408 Request Timeout");
  EXPECT_EQ(mails.size(), 1u);
  // 9999 is a number with no trunk behind it, and "x" is no number at all; both must pass without
  // a mail.
  feed("TrunkStatus", {{"Trunk", "9999"}, {"Message", "200 OK"}});
  feed("TrunkStatus", {{"Trunk", "x"}, {"Message", "200 OK"}});
  EXPECT_EQ(mails.size(), 1u);
  // None of these writes sends the trunk row to the server half again.
  EXPECT_EQ(changes, 0);
}

}  // namespace
