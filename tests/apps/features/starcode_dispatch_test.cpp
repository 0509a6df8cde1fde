// What each dialled code does with the default codes of a new domain: the first state and the
// changes to the extension, the agent groups and the call; unknown codes and failed
// preconditions give "unavail" or the row's own failure state.
#include <functional>
#include <map>

#include "tests/apps/features/starcode_fixture.h"

using namespace starcode_test;

namespace {

std::vector<std::string>& agent_calls() {
  static std::vector<std::string> v;
  return v;
}

class starcode_dispatch : public starcode {
protected:
  int acd = 0;
  void SetUp() override {
    starcode::SetUp();
    acd = account(a, "70", "acds");
    agent_calls().clear();
    call_apps.agent_login_all = [](int a) {
      agent_calls().push_back("in all " + std::to_string(a));
      return true;
    };
    call_apps.agent_logout_all = [](int a) {
      agent_calls().push_back("out all " + std::to_string(a));
      return true;
    };
    call_apps.agent_in_any_acd = [](int) { return false; };
    call_apps.agent_login = [](int a, int g, bool single) {
      agent_calls().push_back("in " + std::to_string(a) + " " + std::to_string(g) +
                              (single ? " single" : ""));
      return true;
    };
    call_apps.agent_logout = [](int, int, bool) { return false; };
    call_apps.agent_in_acd = [](int, int) { return false; };
  }
};

TEST_F(starcode_dispatch, every_code_row_as_a_table) {
  struct code_case {
    std::string dialled;
    char const* state;
    std::map<std::string, std::string> before, after;  // alice's extension columns
    char const* ivr_var1 = nullptr;
  };
  std::vector<code_case> const cases = {
      {"", "unavail", {}, {}},
      {"*63", "unavail", {}, {}},  // no call record to trace
      {"*91", "unavail", {}, {}},  // no received call to list
      {"*92", "unavail", {}, {}},
      {"*67", "bcide", {}, {{"block_cid", "true"}}},
      {"*68", "bcidd", {{"block_cid", "true"}}, {{"block_cid", "false"}}},
      {"*70", "cfr1", {}, {}},
      {"*72", "cfad", {{"cfa", "100"}}, {{"cfa", ""}}},
      {"*74", "cfbd", {{"cfb", "100"}}, {{"cfb", ""}}},
      {"*76", "cfnd", {{"cfn", "100"}}, {{"cfn", ""}}},
      {"*78", "dnde", {}, {{"dnd", "true"}}},
      {"*79", "dndd", {{"dnd", "true"}}, {{"dnd", "false"}}},
      {"*90", "ie", {}, {}},
      {"*99", "clrvm", {{"vm_indicator", "2/0 (0/0)"}}, {{"vm_indicator", ""}}},
      {"*98", "mailbox_rec", {}, {}},
      {"*98", "unavail", {{"mb_enable", "false"}}, {}},
      {"*98", "pin", {{"mb_pin", "1234"}}, {}, ""},
      {"*98*7", "unavail", {{"mb_enable", "orbit"}}, {}},
      {"*98nobody", "unavail", {}, {}},
      {"*9841", "unavail", {}, {}},  // an extension has no prompt to record
      {"*88", "banoe", {}, {{"anonymous", "true"}}},
      {"*89", "banod", {{"anonymous", "true"}}, {{"anonymous", "false"}}},
      {"*95", "unavail", {}, {{"vmail_option", ""}}},
      {"*95", "vme", {{"email_address", "a@b.example"}},
       {{"vmail_option", "read"}, {"email_vmail", "attach"}}},
      {"*96", "vmd", {}, {{"vmail_option", "keep"}, {"email_vmail", "none"}}},
      {"*71", "cfae", {}, {{"cfa", ""}}},
      {"*71-100", "cfae2", {}, {{"cfa", "100"}}, "100"},
      {"*7140", "cfad", {{"cfa", "100"}}, {{"cfa", ""}}},
      {"*73", "cfbe", {}, {{"cfb", ""}}},
      {"*73100", "cfbe2", {}, {{"cfb", "100"}}, "100"},
      {"*75-100", "cfne2", {}, {{"cfn", "-100"}}, "-100"},
      {"*85", "pe", {{"orbits", "*"}}, {}},
      {"*85", "park_failed", {}, {}},  // no call to park
      {"*85701", "park_failed", {}, {}},
      {"*86", "re", {}, {}},
      {"*86701", "unavail", {}, {}},  // an empty orbit: call control found nothing there
      {"*77", "unavail", {}, {}},
      {"*77100", "unavail", {}, {}},  // no call to transfer
      {"*8141", "unavail", {}, {}},   // no permission
      {"*8141", "unavail", {{"barge", "*"}}, {}},  // bob has no call
      {"*83nobody", "unavail", {{"listen", "*"}}, {}},
      {"*62", "wkw", {}, {}},
      {"*61", "credit", {}, {}},
      {"*64", "agent_login", {}, {}},
      {"*6470", "agent_login", {}, {}},
      {"*6460", "unavail", {}, {}},  // a hunt group is no agent group
      {"*6499", "unavail", {}, {}},  // nobody of that name
      {"*65", "agent_logout", {}, {}},
      {"*6570", "unavail", {}, {}},
      {"*7a", "unavail", {}, {}},
      {"#*72", "unavail", {}, {}},
      {"*72 ", "unavail", {{"cfa", "100"}}, {{"cfa", "100"}}},
      {"*71\x01", "unavail", {}, {{"cfa", ""}}},
      {"*71" + std::string(197, '1'), "unavail", {}, {{"cfa", ""}}},
  };
  for (auto const& c : cases) {
    for (char const* column : {"cfa", "cfb", "cfn", "dnd", "block_cid", "anonymous", "orbits",
                               "vm_indicator", "mb_pin", "mb_enable", "email_address",
                               "vmail_option", "email_vmail", "barge", "listen"})
      set_extension(alice, column, "");
    for (auto const& [column, value] : c.before) set_extension(alice, column.c_str(), value.c_str());
    row = 0;
    EXPECT_EQ(dispatch(c.dialled), c.state) << c.dialled;
    for (auto const& [column, value] : c.after)
      EXPECT_EQ(ext(alice, column.c_str()), value) << c.dialled << " " << column;
    // The dispatcher's texts reach the row when the object of the event ends.
    if (c.ivr_var1 != nullptr) {
      EXPECT_EQ(cell(row, "ivr_var1"), c.ivr_var1) << c.dialled;
    }
    mutex_guard hold(pbx_mutex);
    calls.clear();
  }
  EXPECT_EQ(agent_calls(), (std::vector<std::string>{
                               "in all " + std::to_string(alice),
                               "in " + std::to_string(alice) + " " + std::to_string(acd) +
                                   " single",
                               "out all " + std::to_string(alice)}));
}

}  // namespace
