// Feeds arbitrary datagrams to the DNS answer reader: the name and record readers at every
// early offset, and the resolver's answer processing for a pending request of each type
// asking "sip.example.com" (seeds carry that question). Names never exceed their bound and
// offsets never leave the datagram.
#include <stdint.h>
#include <stdlib.h>

#include "core/ip_text.h"
#include "net/dns_resolver.h"

namespace {

void check_readers(str const& packet) {
  for (int32_t offset = 0; offset < 64 && offset < packet.length(); offset++) {
    str name;
    int32_t next = -1;
    bool ok = dns_read_name(packet, offset, name, next);
    if (next < offset || next > packet.length()) abort();
    if (ok && name.length() > dns_max_name_length) abort();
    dns_record record;
    int32_t after = -1;
    if (dns_read_record(packet, offset, record, after)) {
      if (record.rdata < 0 || record.rdata + record.rdlength > packet.length()) abort();
      if (after != record.rdata + record.rdlength) abort();
      str line, target;
      int port = 0;
      (void)dns_a_text(packet, record);
      (void)dns_aaaa_text(packet, record);
      (void)dns_cname_text(packet, record, target);
      (void)dns_srv_text(packet, record, line, target, port);
      (void)dns_naptr_text(packet, record, line);
    }
  }
}

void receive_as(str const& packet, int type, ip_port const& server) {
  dns_services.clear();
  int id = dns_packet_id(packet);
  if (id == 0) id = 1;
  dns_request& r = dns_services.pending_requests[id];
  r.id = id;
  r.name = str("sip.example.com");
  r.type = type;
  r.asked.insert(server.address);
  dns_services.pending_ids[dns_cache_key(r.name, type)] = id;
  dns_services.receive(packet, server);
  // Whatever was cached lies on the question's chain or is the question's own.
  for (auto const& [key, entry] : dns_services.cache)
    if (key.length() > 300 || !dns_name_is_valid(entry.value.field(0, ' '))) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size > 4096) return 0;
  str packet(data, static_cast<int32_t>(size));
  check_readers(packet);
  ip_port server(parse_ip_address(str("127.0.0.1")), dns_server_port);
  for (int type = 0; type <= 4; type++) receive_as(packet, type, server);
  dns_services.clear();
  return 0;
}
