// A store for the list builders: a scratch folder with the domain "localhost", two extensions
// (41 Alice Archer, 42 Bob Baker), an agent group 50 and a second domain "other.example" with
// extension 43; helpers that add call records, messages and calls rows.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "core/str.h"
#include "store/account_admin.h"
#include "store/domain_admin.h"
#include "store/schema.h"
#include "store/settings.h"
#include "support/test_support.h"

namespace list_test {

inline str s(std::string const& t) { return str(t.data(), int32_t(t.size())); }
inline std::string text(str const& v) { return std::string(v.data(), size_t(v.length())); }

class store_fixture : public ::testing::Test {
public:
  int domain = 0, other = 0, alice = 0, bob = 0, queue = 0, dave = 0;

  void SetUp() override {
    ASSERT_EQ(chdir(test_support::scratch_dir(
                        ::testing::UnitTest::GetInstance()->current_test_info()->name())
                        .c_str()),
              0);
    load_settings();
    load_database();
    web_session admin;
    admin.access = web_session::access_admin;
    domain = create_domain(admin, "localhost", "");
    other = create_domain(admin, "other.example", "");
    ASSERT_NE(domain, 0);
    ASSERT_NE(other, 0);
    alice = add_account(domain, "41", "extensions", "Alice", "Archer");
    bob = add_account(domain, "42", "extensions", "Bob", "Baker");
    queue = add_account(domain, "50", "acds", "", "");
    dave = add_account(other, "43", "extensions", "Dave", "Dunn");
  }

  static int add_account(int in_domain, char const* name, char const* type, char const* first,
                         char const* last) {
    web_session creator;
    creator.access = web_session::access_admin;
    creator.set_var("domain", str(in_domain, 0));
    int account = create_user(creator, {str(name)}, type);
    EXPECT_NE(account, 0) << name;
    int row = find_table(type).new_row(true);
    users.set(account, "id", str(row, 0), true);
    if (std::string(type) == "extensions") {
      extensions.set(row, "first_name", first, true);
      extensions.set(row, "display_name", last, true);
    }
    return account;
  }

  // A call record; the columns as name=value pairs.
  static int add_cdr(std::initializer_list<std::pair<char const*, std::string>> columns) {
    int row = cdr.new_row(false);
    for (auto const& [name, value] : columns) cdr.set(row, name, s(value));
    return row;
  }
};

}  // namespace list_test
