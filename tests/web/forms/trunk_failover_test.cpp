// The failover rules of all trunks on one page: each trunk's select shows its rule, and only a
// rule of the list for a trunk that exists is stored.
#include "web/forms/trunk_failover.h"

#include <gtest/gtest.h>

#include "tests/web/forms/accounts_fixture.h"

using accounts_test::s;
using accounts_test::text;

namespace {

// Sets up two trunks, one in the fixture's domain with a stored rule and one in another domain
// without, then renders the failover selects and saves posted rules. The field name "failover:"
// plus the trunk's row id ties the two halves together: the page prints it and
// save_trunk_failover_fields reads the row from it.
class trunk_failover : public accounts_test::accounts {
public:
  int ours = 0, theirs = 0;
  void SetUp() override {
    accounts::SetUp();
    ours = trunks.new_row(false);
    trunks.set(ours, "domain", str(domain, 0));
    trunks.set(ours, "name", "<Carrier>");
    trunks.set(ours, "failover", "only_5xx", true);
    theirs = trunks.new_row(false);
    trunks.set(theirs, "domain", str(other, 0));
    trunks.set(theirs, "name", "Backup", true);
  }
};

TEST_F(trunk_failover, every_trunk_shows_its_rule_escaped) {
  std::string rows = run("failover_list always only_5xx never", "reg_failover.htm");
  // The closing quote is part of the search text, so that the id 1 does not match a select for 12.
  std::string mine = "name=\"failover:" + std::to_string(ours) + "\">";
  std::string other_select = "name=\"failover:" + std::to_string(theirs) + "\">";
  ASSERT_NE(rows.find(mine), std::string::npos) << rows;
  ASSERT_NE(rows.find(other_select), std::string::npos) << rows;
  // Options come in the order of the list given to run(), and the stored rule is the one selected.
  EXPECT_NE(rows.find(mine + "<option value=\"always\">after any failure</option><option "
                             "value=\"only_5xx\" selected>"),
            std::string::npos) << rows;
  // An empty rule means never.
  EXPECT_NE(rows.find("</option><option value=\"never\" selected>never</option></select></td></tr>"),
            std::string::npos) << rows;
  // The trunk name is typed by people and must reach the page as character references, not as a
  // tag.
  EXPECT_NE(rows.find("&#60;Carrier&#62;"), std::string::npos) << rows;
}

TEST_F(trunk_failover, only_a_listed_rule_of_a_trunk_is_stored) {
  struct {
    std::string field, value;
    bool ok;
    char const* stored;
  } const cases[] = {
      {"failover:" + std::to_string(ours), "always", true, "always"},
      {"failover:" + std::to_string(ours), "sometimes", false, "always"},
      {"failover:" + std::to_string(ours), "never\r\nx", false, "always"},
      {"failover:" + std::to_string(ours), "never", true, "never"},
      {"failover:99999", "always", false, "never"},
      {"failover:-1", "always", false, "never"},
      {"failover:x", "always", false, "never"},
  };
  // The cases share one row, so their order counts: "always" must survive two refused values, then
  // "never" is stored and must survive the three field names that refer to no trunk.
  for (auto const& c : cases) {
    parameter_map fields;
    fields[s(c.field)] = s(c.value);
    EXPECT_EQ(save_trunk_failover_fields(fields), c.ok) << c.field << " " << c.value;
    EXPECT_EQ(text(trunks.get(ours, "failover")), c.stored) << c.field << " " << c.value;
  }
  // A refused id must not create the row it names.
  EXPECT_FALSE(trunks.has_row(99999));
}

}  // namespace
