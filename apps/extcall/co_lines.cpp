#include "apps/extcall/co_lines.h"

#include "core/time_value.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "store/table.h"

namespace {

bool hold_expired(int line, int64_t now) {
  str ts = colines.get(line, str("ts"));
  if (ts.is_empty()) return true;
  return now - int64_t(ts.to_int()) >= co_line_hold_seconds;
}

}  // namespace

bool allocate_co_line(int trunk, str const& excluded_type, int& line, int account) {
  line = 0;
  std::set<int> lines = colines.select(str("trunk"), id_text(trunk), no_limit, 0, false);
  if (lines.empty()) return true;
  int64_t now = now_seconds();
  if (account != 0) {
    for (int l : lines) {
      if (colines.get(l, str("user")) == id_text(account) && !hold_expired(l, now) &&
          colines.get(l, str("call")).is_empty()) {
        line = l;
        return true;
      }
    }
  }
  for (int l : lines) {
    if (!colines.get(l, str("call")).is_empty()) continue;
    if (!colines.get(l, str("user")).is_empty() && !hold_expired(l, now)) continue;
    if (colines.get(l, str("type")) == excluded_type) continue;
    line = l;
    return true;
  }
  return false;
}
