// Reading an answer datagram into the resolver's cache.
#include <vector>

#include "core/encoding.h"
#include "core/ip_text.h"
#include "core/log.h"
#include "core/str_format.h"
#include "net/dns_resolver.h"

namespace {

// What the resolver knows of the request an answer claims to belong to.
struct asked_question {
  str name;
  int type = 0;
  bool from_asked_server = false;
};

// Copies the fields out under dns_mutex, so the caller can check the answer without holding the
// lock. The request stays in pending_requests, whatever the answer turns out to be.
bool find_request(int id, str const& source, asked_question& q) {
  mutex_guard hold(dns_mutex);
  auto it = dns_services.pending_requests.find(id);
  if (it == dns_services.pending_requests.end()) return false;
  q.name = it->second.name;
  q.type = it->second.type;
  q.from_asked_server = it->second.asked.count(source) > 0;
  return true;
}

// The target is raw packet data, so it is logged as hex.
void log_invalid(str const& target) {
  if (log_enabled(log_sip, 1))
    log_message(
        log_sip, 1,
        str_format("DNS: Received invalid address specification %s", str_arg(hex_encode(target))));
}

// Reads the question entries; the last one is the question. False when one is malformed.
bool read_questions(str const& packet, int count, int32_t& p, str& qname, int& qtype) {
  for (int i = 0; i < count; i++) {
    int32_t next = 0;
    // The 4 bytes after the name are the type and the class. The class is skipped, and p ends on
    // the first answer record.
    if (!dns_read_name(packet, p, qname, next) || next + 4 > packet.length()) return false;
    qtype = static_cast<int>(u16_be_at(packet, next));
    p = next + 4;
  }
  return true;
}

// One unreadable record fails the whole list, though `out` then still holds the records read
// before it.
bool read_records(str const& packet, int count, int32_t p, std::vector<dns_record>& out) {
  for (int i = 0; i < count; i++) {
    dns_record r;
    if (!dns_read_record(packet, p, r, p)) return false;
    out.push_back(r);
  }
  return true;
}

// The names of the question's CNAME chain within the answer: the question name and every
// target reached from it. Records of other owners are never cached, so an answer cannot plant
// entries for names nobody asked about.
std::vector<str> cname_chain(str const& packet, std::vector<dns_record> const& records,
                             str const& qname) {
  std::vector<str> chain{dns_canonical_name(qname)};
  // Records may come in any order, so one pass is not enough. For question a with b->c listed
  // before a->b, the first pass adds b, the second adds c, and the third adds nothing and ends the
  // loop. The target_in test keeps a circular chain from growing.
  for (size_t pass = 0; pass <= records.size(); pass++) {
    bool grew = false;
    for (dns_record const& r : records) {
      str target;
      if (r.code != 5 || r.klass != 1 || !dns_cname_text(packet, r, target)) continue;
      str owner = dns_canonical_name(r.owner), to = dns_canonical_name(target);
      bool owner_in = false, target_in = false;
      for (str const& c : chain) owner_in |= c == owner, target_in |= c == to;
      if (owner_in && !target_in && !to.is_empty()) chain.push_back(to), grew = true;
    }
    if (!grew) break;
  }
  return chain;
}

bool in_chain(std::vector<str> const& chain, str const& owner) {
  str o = dns_canonical_name(owner);
  for (str const& c : chain)
    if (c == o) return true;
  return false;
}

struct answer_lists {
  // SRV and NAPTR lines are gathered here because all lines of a name go into the cache as one
  // entry, while addresses and aliases are added one by one.
  str srv, naptr;
  int srv_ttl = 0, naptr_ttl = 0;
  bool matched = false;
};

void take_ttl(int& kept, int ttl) {
  // With kept at 0 the first TTL is taken as it is; 300, 60, 120 leaves 60, so the joined lines
  // expire with the shortest-lived one.
  if (kept == 0 || ttl < kept) kept = ttl;
}

void take_record(str const& packet, dns_record const& r, str const& qname, int qcode,
                 std::vector<str> const& chain, answer_lists& lists) {
  bool is_question = dns_canonical_name(r.owner) == dns_canonical_name(qname);
  if (r.code == 1 || r.code == 28) {
    if (!in_chain(chain, r.owner)) return;
    str text = r.code == 1 ? dns_a_text(packet, r) : dns_aaaa_text(packet, r);
    if (text.is_empty()) return;
    dns_services.add_entry(r.owner, text, r.ttl, r.code == 1 ? dns_type_a : dns_type_aaaa);
    if (r.code == qcode && is_question) lists.matched = true;
  } else if (r.code == 5) {
    str target;
    if (!dns_cname_text(packet, r, target) || !dns_name_is_valid(target))
      return log_invalid(target);
    if (!in_chain(chain, r.owner)) return;
    dns_services.add_entry(r.owner, target, r.ttl, dns_type_cname);
    // An alias answers a question of any type. For a->b plus an address of b, only this line sets
    // matched, because the address record's owner is not the question name.
    if (is_question) lists.matched = true;
  } else if (r.code == 33) {
    str line, target;
    int port = 0;
    if (!dns_srv_text(packet, r, line, target, port)) return log_invalid(target);
    if (port == 0) {
      if (log_enabled(log_sip, 3))
        log_message(log_sip, 3,
                    str_format("Received DNS SRV answer with port set to zero for domain %s",
                               str_arg(r.owner)));
      return;
    }
    if (!dns_name_is_valid(target) || !is_question) return log_invalid(target);
    lists.srv += line + str::crlf;
    take_ttl(lists.srv_ttl, r.ttl);
    if (r.code == qcode) lists.matched = true;
  } else if (r.code == 35) {
    str line;
    if (!dns_naptr_text(packet, r, line)) return;
    take_ttl(lists.naptr_ttl, r.ttl);
    if (!is_question) return;
    lists.naptr += line + str::crlf;
    if (r.code == qcode) lists.matched = true;
  }
}

}  // namespace

bool dns_resolver::process_answer(str const& packet, int id, str const& source) {
  // A header is 12 bytes. The mask keeps the response bit and the four opcode bits: 0x85 gives
  // 0x80 and passes, while a query's 0x01 gives 0 and is dropped.
  if (packet.length() < 12 || (packet[2] & 0xF8) != 0x80) return false;
  asked_question asked;
  if (!find_request(id, source, asked)) return false;
  if (!asked.from_asked_server) {
    if (log_enabled(log_sip, 2))
      log_message(log_sip, 2, str_format("DNS: Ignoring answer %d from a server not asked", id));
    return false;
  }
  int rcode = packet[3] & 0x0F;
  int qdcount = static_cast<int>(u16_be_at(packet, 4));
  // Only the answer count is read, so records in the authority and additional sections never reach
  // the cache.
  int ancount = static_cast<int>(u16_be_at(packet, 6));
  int32_t p = 12;
  str qname;
  int qcode = 0;
  if (qdcount < 1 || !read_questions(packet, qdcount, p, qname, qcode)) return false;
  // RFC 5452 9.1: the answer must repeat the question we asked.
  if (dns_canonical_name(qname) != asked.name || qcode != dns_query_type(asked.type)) {
    if (log_enabled(log_sip, 2))
      log_message(log_sip, 2, str_format("DNS: Answer %d does not match its question", id));
    return false;
  }
  // 3 (no such name) and 5 (refused) are cached as negative results; other errors, such as 2
  // (server failure), return false below and leave the cache unchanged.
  if (rcode == 3 || rcode == 5) {
    add_entry(asked.name, str(), dns_negative_ttl, asked.type);
    return true;
  }
  if (rcode != 0) return false;
  std::vector<dns_record> records;
  // All records are parsed before the first is cached, so a packet broken halfway leaves nothing
  // behind.
  if (!read_records(packet, ancount, p, records)) {
    if (log_enabled(log_sip, 2))
      log_message(log_sip, 2, str_format("DNS: Malformed answer %d ignored", id));
    return false;
  }
  // The chain needs the full record list, since an address may precede the CNAME that leads to it.
  std::vector<str> chain = cname_chain(packet, records, qname);
  answer_lists lists;
  for (dns_record const& r : records)
    if (r.klass == 1) take_record(packet, r, qname, qcode, chain, lists);
  if (!lists.srv.is_empty()) add_entry(qname, lists.srv, lists.srv_ttl, dns_type_srv);
  if (!lists.naptr.is_empty()) add_entry(qname, lists.naptr, lists.naptr_ttl, dns_type_naptr);
  // Reached with matched false when, for example, the server reports success but sends no records.
  if (!lists.matched) store_negative_if_missing(qname, asked.type);
  return true;
}
