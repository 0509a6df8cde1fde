// Fuzz target for the ordering of DNS answers and the NAPTR and ENUM steps made from them. The
// first byte picks the mode (SRV ordering, NAPTR for sip, for sips, or ENUM), the rest is the
// answer text, one record per line. SRV ordering must give a permutation of the usable records
// in ascending priority; NAPTR steps must be steps the routing loop knows.
#include <cstdint>
#include <cstdlib>
#include <map>

#include "sip/syntax/sip_uri.h"
#include "sip/transport/dns_route.h"
#include "sip/transport/naptr.h"

namespace {

int fixed_draw() { return 12345; }

void check_srv(str const& answer) {
  std::vector<str> const ordered = order_dns_records(answer, &fixed_draw);
  std::map<str, int> lines;
  str rest = answer;
  while (!rest.is_empty()) {
    str const line = rest.pop_line();
    int const priority = line.field(0, ' ').to_int();
    if (!line.is_empty() && priority >= 0 && priority <= 65535) lines[line]++;
  }
  int last = -1;
  for (str const& line : ordered) {
    if (--lines[line] < 0) std::abort();
    int const priority = line.field(0, ' ').to_int();
    if (priority < last) std::abort();
    last = priority;
  }
  for (auto const& [line, left] : lines)
    if (left != 0) std::abort();
}

void check_naptr(naptr_mode mode, str const& answer) {
  route_step_list steps;
  int passes = 0, failure = 0;
  str reason;
  sip_uri uri;
  uri.assign(str("sip:+4930123456@example.com"));
  route_context context;
  context.steps = &steps;
  context.route_passes = &passes;
  context.failure_code = &failure;
  context.failure_reason = &reason;
  context.request_uri = &uri;
  for (str const& step : naptr_answer_steps(context, mode, answer)) {
    str const kind = step.field(0, ' ');
    if (kind != "url" && kind != "a" && kind != "aaaa" && kind != "srv") std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size == 0) return 0;
  str const answer(data + 1, int(size - 1));
  switch (data[0] % 4) {
    case 0: check_srv(answer); break;
    case 1: check_naptr(naptr_mode::plain, answer); break;
    case 2: check_naptr(naptr_mode::secure, answer); break;
    default: check_naptr(naptr_mode::enum_lookup, answer); break;
  }
  return 0;
}
