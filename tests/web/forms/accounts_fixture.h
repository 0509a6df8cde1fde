// A store in a scratch folder with the domain "localhost" and a second domain, the dictionary,
// this folder's template commands and actions, and a page request whose session works in the
// first domain; `run` evaluates one template command and gives what it wrote.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "core/str.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/domain_admin.h"
#include "store/schema.h"
#include "store/settings.h"
#include "support/test_support.h"
#include "web/forms/form_actions.h"
#include "web/server/http_request.h"
#include "web/server/web_files.h"
#include "web/templates/dictionary.h"
#include "web/templates/template_processor.h"

namespace accounts_test {

inline str s(std::string const& t) { return str(t.data(), int32_t(t.size())); }
inline std::string text(str const& v) { return std::string(v.data(), size_t(v.length())); }

class accounts : public ::testing::Test {
public:
  int domain = 0, other = 0;
  web_session admin, session;
  template_request request;

  void SetUp() override {
    ASSERT_EQ(chdir(test_support::scratch_dir(
                        ::testing::UnitTest::GetInstance()->current_test_info()->name())
                        .c_str()),
              0);
    load_settings();
    load_database();
    register_web_server();  // the store reads web files (the dictionary) through it
    register_web_files();
    load_dictionary();
    register_form_handlers();
    admin.access = web_session::access_admin;
    domain = create_domain(admin, "localhost", "");
    other = create_domain(admin, "other.example", "");
    ASSERT_NE(domain, 0);
    admin.set_var("domain", str(domain, 0));
    session.access = web_session::access_domain_admin;
    session.set_var("domain", str(domain, 0));
    request.page_session = &session;
  }

  // A new account of the type with its settings row, in the domain (default: the first).
  int add(char const* names, char const* type, int in_domain = 0) {
    web_session creator;
    creator.access = web_session::access_admin;
    creator.set_var("domain", str(in_domain != 0 ? in_domain : domain, 0));
    std::vector<str> list;
    str all(names);
    for (int i = 0; !all.field(i, ' ').is_empty(); i++) list.push_back(all.field(i, ' '));
    int account = create_user(creator, list, str(type));
    if (account == 0) return 0;
    int row = find_table(str(type)).new_row(true);
    users.set(account, "id", str(row, 0), true);
    return account;
  }
  int row_of(int account) { return users.get(account, "id").to_int(); }

  std::string run(std::string const& command, std::string const& page = "dom_accounts.htm") {
    request.output = str();
    (void)evaluate_variable(request, s(command), s(page));
    return text(request.output);
  }
};

}  // namespace accounts_test
