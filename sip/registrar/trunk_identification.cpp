// Identification of the trunk an incoming request comes from: the line value first, then one
// pass over the trunks that fills the candidate slots of the rule table, best slot first.
#include "core/ip_text.h"
#include "core/log.h"
#include "core/str_format.h"
#include "net/dns_message.h"
#include "net/dns_resolver.h"
#include "sip/registrar/trunk.h"
#include "sip/transport/server_lock.h"

void (*trunk_register_response_hook)(trunk& t, sip_message& response) = nullptr;

namespace {

// What one trunk has in common with the request.
struct trunk_match {
  bool ip = false;            // an address entry of the request's transport and source address
  bool ip_and_port = false;   // ... with the source port as well
  bool user = false;          // the account is the Request-URI user of an address-literal URI
  bool from = false;          // From is account@registrar
  bool domain = false;        // a domain word is the Request-URI host, or "localhost"
  bool did = false;           // the Request-URI user in global form is one of the DIDs
  bool domain_source = false; // the source is an address the matching domain word resolves to
  bool no_addresses = false;  // the address discovery found nothing (or has not ended yet)
};

// The identification rules in order of preference; the first slot that any trunk fills wins,
// and within a slot the last trunk in name order.
struct identification_rule {
  char const* log_text;
  bool (*qualifies)(trunk_match const& m);
};

identification_rule const identification_rules[] = {
    {"Identify trunk (IP address and DID match) %s", [](trunk_match const& m) { return m.ip && m.did; }},
    {"Identify trunk (IP address and from match) %s", [](trunk_match const& m) { return m.ip && m.from; }},
    {"Identify trunk (IP address and user match) %s", [](trunk_match const& m) { return m.ip && m.user; }},
    {"Identify trunk (IP address/port and domain match) %s",
     [](trunk_match const& m) { return m.ip_and_port && m.domain; }},
    {"Identify trunk (IP address and domain match) %s",
     [](trunk_match const& m) { return m.ip && m.domain; }},
    {"Identify trunk (IP address/port match) %s", [](trunk_match const& m) { return m.ip_and_port; }},
    {"Identify trunk (IP address match) %s", [](trunk_match const& m) { return m.ip; }},
    // A domain name alone would let anyone who knows it call as the trunk: the source must be
    // an address the domain resolves to.
    {"Identify trunk (domain name match) %s",
     [](trunk_match const& m) { return m.domain && m.no_addresses && m.domain_source; }},
};
constexpr int rule_count = sizeof(identification_rules) / sizeof(identification_rules[0]);

void no_action(str const&) {}

bool is_loopback(str const& address) {
  if (address.length() == 4) return address[0] == 127;
  if (address.length() != 16) return false;
  for (int i = 0; i < 15; i++)
    if (address[i] != 0) return false;
  return address[15] == 1;
}

// True when the cached A (or AAAA) answer of `name` lists `source`. A name not in the cache is
// asked for, so a later request from the same source can match; this one does not.
bool name_resolves_to(str const& name, str const& source) {
  int const type = source.length() == 16 ? dns_type_aaaa : dns_type_a;
  str value;
  if (!dns_services.lookup(dns_services.resolve_cname(name), type, value)) {
    dns_services.request(name, type, callback(no_action, name));
    return false;
  }
  str const wanted = ip_address_text(source, false);
  for (int i = 0;; i++) {
    str word = value.word(i, str::lws);
    if (word.is_empty()) return false;
    if (word.char_at(0) == '[') word = host_part(word);
    if (word == wanted) return true;
  }
}

// Whether the source is an address of the domain word: "localhost" is the loopback address,
// an address literal itself, a name what DNS answers for it.
bool domain_word_source(str const& word, str const& source) {
  if (word == "localhost") return is_loopback(source);
  if (!is_host_name(word)) return parse_ip_address(word) == source;
  return name_resolves_to(word, source);
}

void match_addresses(trunk const& t, sip_message const& request, trunk_match& m) {
  str const transport = request.transport.text();
  str const source = ip_address_text(request.source.address, true);
  for (str const& entry : t.addresses) {
    int colon = entry.find_char(':');
    if (colon < 0 || entry.left(colon) != transport) continue;
    str const rest = entry.substr_from(colon + 1);
    if (host_part(rest) != host_part(source)) continue;
    m.ip = true;
    if (port_part(rest).to_int() == request.source.port) {
      m.ip_and_port = true;
      return;
    }
  }
}

trunk_match match_trunk(trunk const& t, sip_message const& request, str const& host,
                        str const& user) {
  trunk_match m;
  match_addresses(t, request, m);
  m.no_addresses = t.addresses.empty();
  for (str const& word : t.domains) {
    if (word != host && word != "localhost") continue;
    m.domain = true;
    // Resolving is only worth it when nothing but the domain-name rule can pick the trunk;
    // any matching word whose addresses include the source will do.
    if (!m.no_addresses) break;
    if (domain_word_source(word, request.source.address)) {
      m.domain_source = true;
      break;
    }
  }
  m.user = !t.account.is_empty() && t.account == user && !is_host_name(host);
  sip_uri const& from = request.from.uri();
  m.from = !t.account.is_empty() && !t.registrar.is_empty() && from.user() == t.account &&
           from.host() == t.registrar;
  m.did = !t.dids.empty() && !user.is_empty() &&
          t.dids.count(trunk_number_to_global(t.country_code, t.area_code, user)) > 0;
  return m;
}

}  // namespace

str plain_number_to_global(str const& country_code, str const& area_code, str const& number) {
  if (number.length() <= 5) return number;
  for (int32_t i = 0; i < number.length(); i++)
    if (number[i] < '0' || number[i] > '9') return number;
  if (number.starts_with("00")) return str("+") + number.substr_from(2);
  if (country_code.is_empty()) return number;
  if (number.starts_with("0")) return str("+") + country_code + number.substr_from(1);
  str area = area_code.starts_with("0") ? area_code.substr_from(1) : area_code;
  return str("+") + country_code + area + number;
}

str (*trunk_number_to_global)(str const& country_code, str const& area_code,
                              str const& number) = plain_number_to_global;

str find_trunk(sip_message const& request) {
  assert_locked(srv_run_mutex, "find_trunk");
  str line = request.request_uri.param("line");
  if (!line.is_empty()) {
    auto it = trunk::find_from_index(trunk::index_hash, line);
    if (it != srvtrunks.end()) {
      if (log_enabled(log_trunk, 5))
        log_message(log_trunk, 5, str_format("Identify trunk (line match) %s", it->second.name));
      return it->second.name;
    }
  }
  str const host = request.request_uri.host();
  str const user = request.request_uri.user();
  str slots[rule_count];
  bool filled[rule_count] = {};
  for (auto const& [name, t] : srvtrunks) {
    if (t.direction == "o") continue;
    trunk_match const m = match_trunk(t, request, host, user);
    for (int i = 0; i < rule_count; i++)
      if (identification_rules[i].qualifies(m)) {
        slots[i] = name;
        filled[i] = true;
      }
  }
  for (int i = 0; i < rule_count; i++) {
    if (!filled[i]) continue;
    if (log_enabled(log_trunk, 5))
      log_message(log_trunk, 5, str_format(identification_rules[i].log_text, slots[i]));
    return slots[i];
  }
  if (log_enabled(log_trunk, 8))
    log_message(
        log_trunk, 8,
        str_format("Could not find a trunk (%d trunks)", static_cast<int>(srvtrunks.size())));
  return str();
}
