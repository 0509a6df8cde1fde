// The texts an administrator pastes: a dial plan's rules (saved from the text form) and a
// trunk's rate table. A save is taken whole or refused whole: a refused text leaves the rules as
// they were; a taken one stores only rules that route to trunks the plan may use, and its text
// form reads back into the same rules. A rate table that passes the check is imported line for
// line. The first byte chooses the text.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz/scratch_folder.h"
#include "apps/extcall/trunk_rates.h"
#include "store/domain_admin.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "store/settings.h"
#include "web/forms/admin_actions.h"
#include "web/forms/dial_plan_admin.h"

namespace {

int domain = 0, plan = 0, provider = 0;
web_session session;

int add_row(table& t, std::vector<std::pair<char const*, str>> const& cells) {
  int row = t.new_row(false);
  for (auto const& [c, v] : cells) t.set(row, str(c), v);
  (void)t.write_row(row, false);
  return row;
}

bool prepare() {
  fuzz_support::make_scratch_folder("velmora-fuzz-admin");
  load_settings();
  load_database();
  web_session admin;
  admin.access = web_session::access_admin;
  domain = create_domain(admin, "pbx.example", "");
  int other = create_domain(admin, "other.example", "");
  provider = add_row(trunks, {{"domain", id_text(domain)}, {"name", "provider"}});
  add_row(trunks, {{"domain", id_text(domain)}, {"name", "twin"}});
  add_row(trunks, {{"domain", id_text(domain)}, {"name", "twin"}});
  add_row(trunks, {{"domain", id_text(domain)}, {"name", "in"}, {"dir", "i"}});
  add_row(trunks, {{"domain", id_text(other)}, {"name", "shared"}, {"global", "true"}});
  plan = add_row(dial_plan, {{"domain", id_text(domain)}, {"name", "main"}});
  session.access = web_session::access_domain_admin;
  session.set_var("domain", id_text(domain));
  session.set_var("dialplan", id_text(plan));
  return true;
}

using rule = std::tuple<std::string, std::string, std::string, std::string>;

std::string text(str const& v) { return std::string(v.data(), size_t(v.length())); }

std::vector<rule> rules() {
  std::vector<rule> out;
  for (int row : dial_plan_entry.select(str("id"), id_text(plan), 100000, 0, false))
    out.emplace_back(text(dial_plan_entry.get(row, str("preference"))),
                     text(dial_plan_entry.get(row, str("trunk"))),
                     text(dial_plan_entry.get(row, str("pattern"))),
                     text(dial_plan_entry.get(row, str("replacement"))));
  std::sort(out.begin(), out.end());
  return out;
}

// The text form as a browser reads the script string.
std::string unescape(str const& escaped) {
  std::string in = text(escaped), out;
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] != '\\' || i + 1 >= in.size()) {
      out += in[i];
    } else if (in[++i] == 'n') {
      out += '\n';
    } else if (in[i] == 'x' && in.compare(i, 3, "x3c") == 0) {
      out += '<';
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

void dial_plan_text(std::string const& input) {
  std::vector<rule> before = rules();
  parameter_map fields{{str("dialplan"), id_text(plan)},
                       {str("csv"), str(input.data(), int32_t(input.size()))}};
  bool taken = save_dial_plan(session, fields, false);
  std::vector<rule> after = rules();
  if (!taken) {
    if (after != before) std::abort();
    return;
  }
  std::map<int, str> choices = dial_plan_trunk_choices(domain);
  for (rule const& r : after) {
    std::string const& t = std::get<1>(r);
    if (t != "-" && t != "+" && t != "*" && choices.count(atoi(t.c_str())) == 0) std::abort();
  }
  std::string again = unescape(dial_plan_csv_text(domain, id_text(plan)));
  if (again.empty()) return;
  fields[str("csv")] = str(again.data(), int32_t(again.size()));
  if (!save_dial_plan(session, fields, false) || rules() != after) std::abort();
}

void rate_table(std::string const& input) {
  str rates_text(input.data(), int32_t(input.size()));
  int line = 0;
  if (!rate_table_fault(rates_text, line).is_empty()) return;
  delete_trunk_rates(provider);
  import_trunk_rates(provider, rates_text);
  (void)trunk_rates_text(provider);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static bool ready = prepare();
  (void)ready;
  if (size < 1 || size > 20000) return 0;
  std::string input(reinterpret_cast<char const*>(data) + 1, size - 1);
  if (data[0] & 1)
    rate_table(input);
  else
    dial_plan_text(input);
  return 0;
}
