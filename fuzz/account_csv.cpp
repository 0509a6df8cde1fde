// Account CSV import: any text imported by a domain administrator creates accounts only in the
// session's domain, only of account types, each with its settings row, leaves the page's
// account ("id") as it was, and the domain's export afterwards names every account it made.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>

#include "fuzz/scratch_folder.h"
#include "store/account_lookup.h"
#include "store/domain_admin.h"
#include "store/schema.h"
#include "store/web_session.h"
#include "web/forms/account_csv.h"

namespace {

bool prepare() {
  fuzz_support::make_scratch_folder("velmora-fuzz-account-csv");
  load_database();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static bool ready = prepare();
  (void)ready;
  for (auto const& entry : table_catalogue) entry.object->clear();
  web_session admin;
  admin.access = web_session::access_admin;
  int d = create_domain(admin, str("fuzz.example"), str());
  int other = create_domain(admin, str("other.example"), str());
  if (d == 0 || other == 0) std::abort();
  web_session session;
  session.access = web_session::access_domain_admin;
  session.set_var("domain", str(d, 0));
  session.set_var("id", str("7"));
  import_accounts_csv(str(data, static_cast<int32_t>(size)), session);
  if (session.var("id") != "7") std::abort();
  for (int u = users.first_row(); u != 0; u = users.next_row(u)) {
    if (users.get(u, str("domain")).to_int() != d) std::abort();
    str type = users.get(u, str("type"));
    if (!is_account_type(type)) std::abort();
    if (!find_table(type).has_row(users.get(u, str("id")).to_int())) std::abort();
  }
  str exported = get_users_csv(d, std::map<str, str>());
  for (int u = users.first_row(); u != 0; u = users.next_row(u))
    if (exported.find(user_name(u)) < 0) std::abort();
  return 0;
}
