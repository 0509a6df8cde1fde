// The store of the accounts tests with the accounts the call and message lists need: in the
// domain "localhost" two extensions (41 Alice Archer, 42 Bob Baker) and an agent group 50, in
// the second domain "other.example" extension 43; and a helper that adds call records.
#pragma once

#include <string>

#include "tests/web/forms/accounts_fixture.h"

namespace list_test {

using accounts_test::s;
using accounts_test::text;

class store_fixture : public accounts_test::accounts {
public:
  int alice = 0, bob = 0, queue = 0, dave = 0;

  void SetUp() override {
    accounts::SetUp();
    alice = extension("41", "Alice", "Archer", domain);
    bob = extension("42", "Bob", "Baker", domain);
    queue = add("50", "acds");
    dave = extension("43", "Dave", "Dunn", other);
  }

  int extension(char const* name, char const* first, char const* last, int in_domain) {
    int account = add(name, "extensions", in_domain);
    EXPECT_NE(account, 0) << name;
    extensions.set(row_of(account), "first_name", first, true);
    extensions.set(row_of(account), "display_name", last, true);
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
