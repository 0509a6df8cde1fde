#include "sip/transport/naptr.h"

#include <algorithm>
#include <vector>

#include "core/log.h"
#include "core/regex.h"
#include "core/str_format.h"
#include "net/dns_message.h"
#include "net/network_config.h"
#include "sip/syntax/sip_keywords.h"
#include "sip/transport/transport_steps.h"

namespace {

void sip_log(int level, str const& text) {
  if (log_enabled(log_sip, level)) log_message(log_sip, level, text);
}

struct service_marks {
  bool sip = false;
  bool sips = false;
  bool d2u = false;
  bool d2t = false;
  bool e2u = false;
};

service_marks read_service_marks(str const& service) {
  service_marks marks;
  str const separators(":+");
  for (int n = 0;; n++) {
    str const word = service.word(n, separators);
    if (word.is_empty()) break;
    if (word.equals_nocase_cstr("SIP")) marks.sip = true;
    if (word.equals_nocase_cstr("SIPS")) marks.sips = true;
    if (word.equals_nocase_cstr("D2U")) marks.d2u = true;
    if (word.equals_nocase_cstr("D2T")) marks.d2t = true;
    if (word.equals_nocase_cstr("E2U")) marks.e2u = true;
  }
  return marks;
}

struct naptr_record {
  int order = 0;
  int preference = 0;
  str line;
};

// RFC 3403 4.1: records are taken by ascending order, then by ascending preference; both are
// strict orderings, not weights.
std::vector<str> order_naptr_records(str const& answer) {
  std::vector<naptr_record> records;
  str rest = answer;
  while (!rest.is_empty()) {
    str const line = rest.pop_line();
    if (line.is_empty()) continue;
    naptr_record r;
    r.order = line.field(0, ' ').to_int();
    r.preference = line.field(1, ' ').to_int();
    r.line = line;
    if (r.order < 0 || r.order > 65535) continue;
    records.push_back(r);
  }
  std::stable_sort(records.begin(), records.end(),
                   [](naptr_record const& a, naptr_record const& b) {
                     return a.order != b.order ? a.order < b.order : a.preference < b.preference;
                   });
  std::vector<str> out;
  for (naptr_record const& r : records) out.push_back(r.line);
  return out;
}

void log_flags_of(naptr_flags const& flags) {
  if (flags.p) sip_log(1, str("P Flag on NAPTR record ignored"));
  if (!flags.s && !flags.a && !flags.u && !flags.p) sip_log(1, str("NAPTR: No flag set"));
}

// The steps of one record of a plain or secure lookup, in the order they run: the URI steps,
// then the addresses (IPv4 first), then the SRV name.
void plain_record_steps(naptr_mode mode, service_marks const& marks, naptr_flags const& flags,
                        str const& target, std::vector<str>& out) {
  char const* transport = nullptr;
  char const* port = nullptr;
  if (marks.sip && marks.d2u) {
    transport = "udp", port = "5060";
  } else if (marks.sip && marks.d2t) {
    transport = "tcp", port = "5060";
  } else if (marks.sips && marks.d2t) {
    transport = "tls", port = "5061";
  } else {
    return;
  }
  // RFC 3263 4.1: for a SIPS URI only services over TLS are acceptable.
  if (mode == naptr_mode::secure && str(transport) != "tls") return;
  if (flags.p || flags.u) out.push_back(str_format("url %s", target));
  if (flags.a && system_ipv4) out.push_back(str_format("a %S %s %S", transport, target, port));
  if (flags.a && system_ipv6) out.push_back(str_format("aaaa %S %s %S", transport, target, port));
  if (flags.s) out.push_back(str_format("srv %S %s", transport, target));
  log_flags_of(flags);
}

// The steps of one ENUM record (RFC 6116). A terminal U record rewrites the Request-URI and
// replaces the packet's other steps; the result says whether it did.
bool enum_record_steps(route_context& context, naptr_flags const& flags, str const& target,
                       std::vector<str>& out) {
  if (flags.u) {
    if (context.request_uri) context.request_uri->assign(target);
    context.steps->clear();
    out.push_back(str_format("url %s", target));
  }
  if (flags.a && system_ipv4) out.push_back(str_format("a udp %s 5060", target));
  if (flags.a && system_ipv6) out.push_back(str_format("aaaa udp %s 5060", target));
  // A non-terminal S record has no transport in ENUM; the SRV step drops it.
  if (flags.s) out.push_back(str_format("srv ? %s", target));
  log_flags_of(flags);
  return flags.u;
}

// The steps of a domain without NAPTR records (RFC 3263 4.1 last paragraphs): its SRV names,
// then its own addresses.
std::vector<str> fallback_steps(naptr_mode mode, str const& domain, str const& port_text) {
  bool const secure = mode == naptr_mode::secure;
  str port = port_text;
  if (port.is_empty()) port = str(secure ? "5061" : "5060");
  str const host = domain.field(0, ' ');
  char const* transport = secure ? "tls" : "udp";
  std::vector<str> steps;
  steps.push_back(str_format("srv tls %s%s", srv_prefix_tls, domain));
  if (!secure) {
    steps.push_back(str_format("srv tcp %s%s", srv_prefix_tcp, domain));
    steps.push_back(str_format("srv udp %s%s", srv_prefix_udp, domain));
  }
  if (system_ipv6) steps.push_back(str_format("aaaa %S %s %s", transport, host, port));
  if (system_ipv4) steps.push_back(str_format("a %S %s %s", transport, host, port));
  return steps;
}

}  // namespace

std::vector<str> naptr_answer_steps(route_context& context, naptr_mode mode, str const& answer) {
  std::vector<str> steps;
  str const user = context.request_uri ? context.request_uri->user() : str();
  for (str const& record : order_naptr_records(answer)) {
    str const service = record.field(3, ' ');
    if (!naptr_service_is_sip(service)) continue;
    naptr_flags const flags = parse_naptr_flags(record.field(2, ' '));
    str rule = record.field(4, ' ');
    if (rule == "-") rule.clear();
    str target;
    if (!rule.is_empty()) target = regex_replace(user, rule);
    if (target.is_empty()) target = record.field(5, ' ');
    // RFC 3403 4.1: a replacement of "." means there is none.
    if (target.is_empty() || target == ".") continue;
    service_marks const marks = read_service_marks(service);
    if (mode != naptr_mode::enum_lookup) {
      plain_record_steps(mode, marks, flags, target, steps);
    } else if (marks.e2u && enum_record_steps(context, flags, target, steps)) {
      break;  // the first terminal record decides where the call goes
    }
  }
  return steps;
}

naptr_flags parse_naptr_flags(str const& text) {
  naptr_flags flags;
  for (int32_t i = 0; i < text.length(); i++) {
    switch (text[i]) {
      case 'S':
      case 's': flags.s = true; break;
      case 'A':
      case 'a': flags.a = true; break;
      case 'U':
      case 'u': flags.u = true; break;
      case 'P':
      case 'p': flags.p = true; break;
      default: break;
    }
  }
  return flags;
}

bool naptr_service_is_sip(str const& service) {
  str const separators(":+");
  for (int n = 0;; n++) {
    str const word = service.word(n, separators);
    if (word.is_empty()) return false;
    if (word.equals_nocase(c_sip) || word.equals_nocase(c_sips)) return true;
  }
}

bool route_step_naptr(route_context& context, str const step, naptr_mode mode) {
  sip_uri const domain_uri(route_step_word(step, 1));
  str domain = domain_uri.host();
  str const port = domain_uri.port();
  if (dns_canonical_name(domain).is_empty()) {
    // Nothing to look up, and no fallback names to build from it: the step fails now.
    sip_log(6, str("DNS: Cannot resolve empty DNS address"));
    route_pop_step(context);
    return false;
  }
  str answer;
  if (!route_wait_for_dns(context, domain, dns_type_naptr, answer)) return true;
  route_pop_step(context);
  std::vector<str> const steps = answer.is_empty() ? fallback_steps(mode, domain, port)
                                                   : naptr_answer_steps(context, mode, answer);
  context.steps->push_front_in_order(steps);
  return false;
}
