/*
 * Works out where a SIP packet goes by running a list of text steps until one names a transport,
 * an address and a port. run_route_steps takes the front step and calls the handler for its first
 * word; the handler puts more exact steps in its place at the front, ahead of those still waiting.
 * The handlers here return true only while a DNS answer is awaited, and then leave their step in
 * the list, so that a later run repeats it. The list, the pass count and the failure reply are
 * shared through route_context.
 */
#include "sip/transport/dns_route.h"

#include <cstdint>
#include <cstring>

#include "core/ip_text.h"
#include "core/lock.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/text.h"
#include "core/text_concat.h"
#include "net/dns_message.h"
#include "net/dns_resolver.h"
#include "net/network_config.h"
#include "sip/syntax/sip_keywords.h"
#include "sip/transport/naptr.h"

namespace {

void sip_log(int level, str const& text) {
  if (log_enabled(log_sip, level)) log_message(log_sip, level, text);
}

// More than two characters are required, so "[]" does not count as an address.
bool bracketed_address(str const& text) {
  int32_t const n = text.length();
  return n > 2 && text[0] == '[' && text[n - 1] == ']';
}

// Inserts steps at the front so that they run in the order given.
void push_steps_in_order(route_context& context, std::vector<str> const& steps) {
  context.steps->push_front_in_order(steps);
}

// The "a" and "aaaa" steps for a transport, host and port, IPv4 first, each only while its
// family is in use.
void add_address_steps(std::vector<str>& out, str const& transport, str const& host,
                       str const& port) {
  // With both families in use, udp, example.org and 5060 give "a udp example.org 5060", then "aaaa
  // udp example.org 5060"; with neither in use nothing is added.
  if (system_ipv4) out.push_back(concat_text({"a ", transport, " ", host, " ", port}));
  if (system_ipv6) out.push_back(concat_text({"aaaa ", transport, " ", host, " ", port}));
}

// A step with an unknown transport is removed here, so a caller just returns false and the run
// goes on with the next step.
bool check_transport(route_context& context, str const& transport) {
  if (is_route_transport(transport)) return true;
  sip_log(0, str_format("Unknown transport layer %s", transport));
  route_pop_step(context);
  return false;
}

// The common body of the A and AAAA steps.
bool route_step_address(route_context& context, str const step, bool ipv6) {
  // Set before the outcome is known, so the reply is already in place if no later step finds an
  // address.
  route_set_failure(context, 500, "Address Resolution Failed");
  str const transport = route_step_word(step, 1);
  if (!check_transport(context, transport)) return false;
  str host = route_step_word(step, 2);
  // An address of the other family has nothing to look up here.
  if (ipv6 ? is_ipv4_quad(host) : is_ipv6_literal(host)) {
    route_pop_step(context);
    return false;
  }
  str port = route_step_word(step, 3);
  if (port.is_empty()) port = str("5060");
  str address;
  // A host that is already an address is its own answer and costs no lookup.
  if (bracketed_address(host) || !is_host_name(host)) {
    address = host;
  } else if (!route_wait_for_dns(context, host, ipv6 ? dns_type_aaaa : dns_type_a, address)) {
    // The step stays at the front for the repeat. Only the local copy of the host was changed to
    // its alias, so the repeat starts from the original name.
    return true;
  }
  route_pop_step(context);
  if (address.is_empty()) return false;
  // An answer that is itself a name becomes a new step of the same family. Such a chain is
  // followed one pass at a time and so falls under the pass limit.
  if (is_host_name(address)) {
    route_push_step(context, concat_text({ipv6 ? "aaaa " : "a ", transport, " ",
                                          address.field(0, ' '), " ", port}));
  } else if (address[0] == '[') {
    route_push_step(context, concat_text({transport, " ", address, " ", port}));
  } else {
    route_push_step(context, concat_text({transport, " ", address.field(0, ' '), " ", port}));
  }
  return false;
}

// Used when the context has no resume function, so that the DNS request still has something to
// call.
void resume_nothing(int) {}

}  // namespace

// Either pointer may be null, and that part of the failure is then not recorded.
void route_set_failure(route_context& context, int code, char const* reason) {
  if (context.failure_code) *context.failure_code = code;
  if (context.failure_reason) *context.failure_reason = str(reason);
}

// Words count from 0, and a step with too few gives an empty text. In "a udp  5060", with two
// blanks, word 2 is empty and word 3 is "5060".
str route_step_word(str const& step, int n) {
  // Words are separated by single blanks, so an empty word (an empty host) keeps its place.
  char const* const d = step.peek();
  int32_t const length = step.length();
  int32_t start = 0;
  for (int i = 0; i < n; i++) {
    void const* blank = memchr(d + start, ' ', size_t(length - start));
    if (blank == nullptr) return str();
    start = int32_t(static_cast<char const*>(blank) - d) + 1;
  }
  // A CR or LF ends the word too, although the count above goes by blanks alone.
  int32_t end = start;
  while (end < length && d[end] != ' ' && d[end] != '\r' && d[end] != '\n') end++;
  return step.view(start, end);
}

void route_pop_step(route_context& context) {
  if (!context.steps->empty()) context.steps->pop_front();
}

void route_push_step(route_context& context, str const& step) { context.steps->push_front(step); }

bool is_route_transport(str const& word) { return word == "udp" || word == "tcp" || word == "tls"; }

bool is_ipv6_literal(str const& text) {
  bool colon = false;
  for (int32_t i = 0; i < text.length(); i++) {
    int const c = text[i];
    if (c == ':') {
      colon = true;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return colon;
}

// Digits and exactly three dots are enough; the size of the numbers is not looked at.
bool is_ipv4_quad(str const& text) {
  int dots = 0;
  for (int32_t i = 0; i < text.length(); i++) {
    int const c = text[i];
    if (c == '.') {
      dots++;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

// Returns true when the caller can go on, with an empty answer meaning failure, and false when a
// request was sent and the caller must stop with its step still in the list. The name is replaced
// by what its CNAME resolves to.
bool route_wait_for_dns(route_context& context, str& name, int type, str& answer) {
  name = dns_services.resolve_cname(name);
  answer.clear();
  // The resolver never calls back for an empty name: fail the step now rather than leave the
  // packet waiting for its transaction timeout.
  if (dns_canonical_name(name).is_empty()) {
    sip_log(6, str("DNS: Cannot resolve empty DNS address"));
    return true;
  }
  if (dns_services.lookup(name, type, answer)) return true;
  dns_services.request(name, type,
                       callback(context.resume ? context.resume : &resume_nothing, context.number));
  return false;
}

bool route_step_url(route_context& context, str const step) {
  // Nothing below waits for DNS, so the step can be removed before its successors are known.
  route_pop_step(context);
  sip_uri const uri(route_step_word(step, 1));
  // Lower-cased because is_route_transport knows the lower-case words only.
  str transport = uri.param(c_transport).to_lower();
  str const host = uri.host();
  bool const secure = uri.scheme() == c_sips;
  str port = uri.port();
  // RFC 3261 26.2.2: a sips URI is reached over TLS only, whatever its transport parameter says.
  if (secure && !transport.is_empty() && transport != "tls") {
    sip_log(5, str_format("SIPS URI %s with transport %s: using TLS", uri.to_text(), transport));
    transport = str("tls");
  }
  std::vector<str> steps;
  if (!transport.is_empty()) {
    // A named transport goes straight to the address lookups, with no NAPTR or SRV step to supply
    // a port, so the default is filled in here.
    if (port.is_empty()) port = str(transport == "tls" ? "5061" : "5060");
    add_address_steps(steps, transport, host, port);
  } else if (!is_host_name(host)) {
    if (port.is_empty()) port = str(secure ? "5061" : "5060");
    steps.push_back(concat_text({secure ? "tls " : "udp ", host, " ", port}));
  } else if (port.is_empty()) {
    // Only a name with neither transport nor port gets here: "sip:example.org" gives "naptr
    // example.org".
    steps.push_back(concat_text({secure ? "naptrs " : "naptr ", host}));
  } else {
    add_address_steps(steps, str(secure ? "tls" : "udp"), host, port);
  }
  push_steps_in_order(context, steps);
  return false;
}

bool route_step_a(route_context& context, str const step) {
  return route_step_address(context, step, false);
}

bool route_step_aaaa(route_context& context, str const step) {
  return route_step_address(context, step, true);
}

bool route_step_srv(route_context& context, str const step) {
  route_set_failure(context, 500, "Address Resolution Problem");
  str const transport = route_step_word(step, 1);
  if (!check_transport(context, transport)) return false;
  str name = route_step_word(step, 2);
  str answer;
  if (!route_wait_for_dns(context, name, dns_type_srv, answer)) return true;
  route_pop_step(context);
  std::vector<str> steps;
  // A record reads priority, weight, target, port. For udp, "10 60 sip1.example.org 5070" gives
  // address steps for sip1.example.org and 5070; steps for later records stay behind them in the
  // list as alternatives.
  for (str const& record : order_dns_records(answer)) {
    str const target = record.field(2, ' ');
    str const port = record.field(3, ' ');
    // RFC 2782: a target of "." means the service is decidedly not available there.
    if (target.is_empty() || target == ".") continue;
    if (is_host_name(target)) {
      add_address_steps(steps, transport, target, port);
    } else {
      steps.push_back(concat_text({transport, " ", target, " ", port}));
    }
  }
  push_steps_in_order(context, steps);
  return false;
}

std::vector<str> order_dns_records(str const& answer) {
  return order_dns_records(answer, &random_number);
}

namespace {

struct ordered_record {
  str line;
  int priority = 0;
  // 64 bits wide because take_weighted multiplies sums of weights by 32768; two weights of 65535
  // would already overflow 32 bits.
  int64_t weight = 0;
};

// RFC 2782: one draw per pick; the record whose running weight sum first reaches the drawn
// share of the total is taken. A weight-0 record is taken only for a draw of 0 or when the
// others are gone.
void take_weighted(std::vector<ordered_record>& group, int (*draw)(), std::vector<str>& out) {
  int64_t total = 0;
  for (ordered_record const& r : group) total += r.weight;
  while (!group.empty()) {
    // The mask gives 0 to 32767, even for a negative draw.
    int64_t const a = draw() & 0x7fff;
    int64_t running = 0;
    // The last record always passes the test below, as the sum has then reached the total. If all
    // weights are 0 the first one passes, so the group keeps its order.
    size_t chosen = group.size() - 1;
    for (size_t i = 0; i < group.size(); i++) {
      running += group[i].weight;
      // Compares a/32768 with running/total without dividing. For weights 10 and 30, a draw of
      // 8192 gives 327680 on both sides and takes the first; 8193 gives 327720 and takes the
      // second.
      if (a * total <= running * 32768) {
        chosen = i;
        break;
      }
    }
    out.push_back(group[chosen].line);
    total -= group[chosen].weight;
    group.erase(group.begin() + static_cast<long>(chosen));
  }
}

}  // namespace

std::vector<str> order_dns_records(str const& answer, int (*draw)()) {
  std::vector<ordered_record> records;
  str rest = answer;
  while (!rest.is_empty()) {
    str const line = rest.pop_line();
    if (line.is_empty()) continue;
    ordered_record r;
    r.line = line;
    r.priority = line.field(0, ' ').to_int();
    int const weight = line.field(1, ' ').to_int();
    // A negative weight counts as 0, so the running sum never falls.
    r.weight = weight < 0 ? 0 : weight;
    // Records outside the 16-bit range never come from a well-formed answer.
    if (r.priority < 0 || r.priority > 65535) continue;
    records.push_back(r);
  }
  std::vector<str> out;
  // Lowest priority still to be handled. With priorities 20, 10, 10 the first round takes both 10s
  // and sets it to 11, the second takes the 20, and the third finds nothing and ends.
  int floor = 0;
  for (;;) {
    int best = 65536;
    std::vector<ordered_record> group;
    for (ordered_record const& r : records) {
      if (r.priority < floor) continue;
      if (r.priority < best) {
        group.clear();
        best = r.priority;
      }
      if (r.priority == best) group.push_back(r);
    }
    if (group.empty()) break;
    floor = best + 1;
    take_weighted(group, draw, out);
  }
  return out;
}

route_result run_route_steps(route_context& context, direct_step_fn direct) {
  while (!context.steps->empty()) {
    // A copy, since the handlers remove the list's own entry while still reading the step.
    str const step = context.steps->front();
    str const kind = route_step_word(step, 0);
    if (log_enabled(log_sip, 9)) sip_log(9, str_format("Resolve %d: %s", -context.number, step));
    // The counter is reached through a pointer and not reset here, so it goes on counting when a
    // run is repeated after a DNS wait. This ends loops such as two names that answer with each
    // other.
    int const passes = (*context.route_passes)++;
    if (passes > route_pass_limit) {
      sip_log(
          1, str_format("Cannot route packet %d (too many iterations): %s", -context.number, step));
      return route_result::too_many_passes;
    }
    bool stop = false;
    if (is_route_transport(kind)) {
      if (direct) {
        // If direct returns false it must have removed the step itself, or the same step comes
        // round again until the pass limit.
        stop = direct(context, step);
      } else {
        route_pop_step(context);
      }
    } else if (kind == "url") {
      stop = route_step_url(context, step);
    } else if (kind == "enum") {
      str const user = context.request_uri ? context.request_uri->user() : str();
      // A missing '+' is only logged; the lookup is made all the same.
      if (user.char_at(0) != '+') {
        sip_log(5,
                str_format(
                    "ENUM: Routing call to Request-URI %s (leading '+' missing in the dial plan?)",
                    user));
      }
      stop = route_step_naptr(context, step, naptr_mode::enum_lookup);
    } else if (kind == "naptr") {
      stop = route_step_naptr(context, step, naptr_mode::plain);
    } else if (kind == "naptrs") {
      stop = route_step_naptr(context, step, naptr_mode::secure);
    } else if (kind == "a") {
      stop = route_step_a(context, step);
    } else if (kind == "aaaa") {
      stop = route_step_aaaa(context, step);
    } else if (kind == "srv") {
      stop = route_step_srv(context, step);
    } else {
      sip_log(0, str_format("Internal error: Unknown DNS resolve type %s", kind));
      route_pop_step(context);
    }
    if (stop) return route_result::handed_on;
  }
  // The method decides only whether this is logged; the result is the same.
  if (context.method != "DISCOVER") {
    sip_log(6, str_format("Could not determine destination address on %d", -context.number));
  }
  return route_result::exhausted;
}
