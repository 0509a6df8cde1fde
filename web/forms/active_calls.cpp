#include "web/forms/active_calls.h"

#include "callctl/call_rows.h"
#include "core/html_text.h"
#include "core/xml_element.h"
#include "records/cdr_format.h"
#include "store/account_address.h"
#include "store/schema.h"
#include "store/service_hooks.h"
#include "web/forms/list_framing.h"
#include "web/server/ajax_answers.h"

namespace {

// A stored text as element content on one line.
str xml_text(str const& value) { return xml_escape(single_line_text(value)); }

// " [trunk name]" when the row runs over a trunk.
str trunk_suffix(int row) {
  int trunk = row == 0 ? 0 : calls.get(row, str("trunk")).to_int();
  if (trunk == 0) return str();
  return " [" + xml_text(trunks.get(trunk, str("name"))) + "]";
}

// The audio level of one statistics report, the second word of the report.
str gain_text(str const& report) {
  str level = report.field(1, ' ');
  return level.is_empty() ? str() : level_db_text(level);
}

str call_element(int row, int domain, str const& zone) {
  str out = "<Call><Start>";
  out += local_date_time_text(calls.get(row, str("start")), zone);
  out += "</Start><From>";
  out += xml_text(party_display_text(calls.get(row, str("from")), domain));
  out += trunk_suffix(row);
  out += "</From><To>";
  out += xml_text(party_display_text(calls.get(row, str("to")), domain));
  out += trunk_suffix(other_call_row(row));
  out += "</To><State>";
  out += xml_text(calls.get(row, str("state")));
  out += "</State><Index>";
  out += str(row, 0);
  out += "</Index><Gain>";
  out += gain_text(calls.get(row, str("stat0")));
  out += gain_text(calls.get(row, str("stat1")));
  out += "</Gain></Call>";
  return out;
}

str active_calls_entry(bool domain_view, int domain) {
  return xml_active_calls(domain_view, str(), domain);
}

}  // namespace

str xml_active_calls(bool domain_view, str const&, int domain) {
  std::set<int> rows =
      domain_view
          ? calls.select_pair(str("domain"), str(domain, 0), str("reference"), str(), no_limit, 0,
                              false)
          : calls.select(str("reference"), str(), no_limit, 0, false);
  str zone;
  if (domain_view && domain_timezone_source != nullptr) zone = domain_timezone_source(domain);
  str out = "<Calls>";
  for (int row : rows) out += call_element(row, domain, zone);
  out += "</Calls>";
  return out;
}

void register_active_calls() { active_calls_source = active_calls_entry; }
