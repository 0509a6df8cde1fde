// Permission lists of extensions ("picom", "disturb"): "*", number patterns, empty.
#include "apps/features/account_permissions.h"

#include "store/account_admin.h"
#include "store/domain_admin.h"
#include "tests/store/admin_fixture.h"

using store_test::s;

namespace {

class account_permissions : public store_test::admin_store {};

// Calls run from the caller's extension row to the target's name: 41 carries the list, and the
// targets are 42 and 512.
TEST_F(account_permissions, star_and_patterns_admit_empty_refuses) {
  web_session session = admin_in(0);
  int d = create_domain(session, s("example.com"), s(""));
  web_session in_domain = admin_in(d);
  auto add = [&](char const* name) {
    int u = create_user(in_domain, {s(name)}, s("extensions"));
    // The user's id column holds the number of a new extensions row; set() below follows that link
    // to reach the list.
    users.set(u, s("id"), str(extensions.new_row(false), 0), true);
    return u;
  };
  int a = add("41"), b = add("42"), c = add("512");
  auto set = [&](char const* value) {
    extensions.set(users.get(a, s("id")).to_int(), s("picom"), s(value), true);
  };
  struct {
    char const* list;
    int other;
    bool allowed;
  } const cases[] = {
      {"", b, false}, {"*", b, true},     {"*", c, true},       {"42", b, true},
      {"42", c, false}, {"5*  4?", b, true}, {"5*  4?", c, true}, {"43 44", b, false},
  };
  // "5*  4?" has two spaces between its patterns: 42 passes by "4?" and 512 by "5*", while "43 44"
  // matches neither target.
  for (auto const& k : cases) {
    set(k.list);
    EXPECT_EQ(account_permits(a, k.other, s("picom")), k.allowed) << k.list << " " << k.other;
  }
}

}  // namespace
