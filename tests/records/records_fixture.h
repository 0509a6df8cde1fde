// The start of every records test that reads tables: a fresh scratch folder named after the
// test as working directory, and the tables loaded (empty) from it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "callctl/call_applications.h"
#include "core/file.h"
#include "records/mail_spool.h"
#include "store/schema.h"
#include "store/service_hooks.h"
#include "system/time_zone.h"
#include "web/server/web_files.h"
#include "web/templates/dictionary.h"
#include "support/test_support.h"

namespace records_test {

// The folder, or empty when it could not be entered (the test then fails).
inline std::string enter_fresh_store() {
  std::string dir =
      test_support::scratch_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  if (chdir(dir.c_str()) != 0) {
    ADD_FAILURE() << "cannot enter " << dir;
    return std::string();
  }
  load_database();
  return dir;
}

// A `users` row of the type with its primary name (and display name) in the domain.
inline int add_account(int domain, char const* type, int type_row, char const* name,
                       char const* display = "") {
  int account = users.new_row(false);
  users.set(account, str("type"), str(type));
  users.set(account, str("id"), str(type_row, 0));
  users.set(account, str("domain"), str(domain, 0));
  int alias = user_alias.new_row(false);
  user_alias.set(alias, str("name"), str(name));
  user_alias.set(alias, str("display"), str(display));
  user_alias.set(alias, str("user"), str(account, 0));
  user_alias.set(alias, str("domain"), str(domain, 0));
  users.set(account, str("alias"), str(alias, 0));
  return account;
}

// Mails spool to "spool"; templates and the dictionary are the built-in web files.
inline void use_built_in_mail_files() {
  spool_directory = "spool";
  register_web_files();
  web_file_reader = read_web_file;
  load_dictionary();
}

// The spooled mails, oldest first, taken out of the spool.
inline std::vector<mail_message> take_spooled_mails() {
  std::vector<mail_message> out;
  for (str const& path : spool_files()) {
    out.push_back(parse_spool_file(read_file(path)));
    (void)remove_file(path);
  }
  return out;
}

// Local times through the built-in time-zone table, as the daemon wires them: a zone's, a
// domain's and an account's (its own, else its domain's). `clear_time_zone_sources` undoes it.
inline void use_time_zone_sources() {
  load_time_zones();
  call_apps.zone_local_time = [](int64_t seconds, str const& zone) {
    return local_time_text(uint32_t(seconds), zone.is_empty() ? system_timezone() : zone);
  };
  call_apps.domain_local_time = [](int64_t seconds, int domain) {
    return local_time_text(uint32_t(seconds), domain_timezone(domain));
  };
  account_timezone_source = user_timezone;
  domain_timezone_source = domain_timezone;
}
inline void clear_time_zone_sources() {
  call_apps.zone_local_time = nullptr;
  call_apps.domain_local_time = nullptr;
  account_timezone_source = nullptr;
  domain_timezone_source = nullptr;
}

}  // namespace records_test
