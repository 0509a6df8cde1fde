#include "system/sntp_server.h"

#include "core/log.h"
#include "core/str_format.h"
#include "net/ip_port.h"
#include "net/network_config.h"
#include "core/setting_values.h"
#include "system/system_state.h"

udp sntp_socket4;
udp sntp_socket6;

namespace {

int const packet_size = 48;
uint32_t const seconds_1900_to_1970 = 2208988800u;

void put_u32(unsigned char* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// NTP timestamp: seconds since 1900 (wrapping in 2036 as NTP era 0 does) and the binary
// fraction of the milliseconds.
void put_timestamp(unsigned char* p, uint64_t now_ms) {
  put_u32(p, uint32_t(now_ms / 1000 + seconds_1900_to_1970));
  put_u32(p + 4, uint32_t(now_ms % 1000) * 4294967u);
}

}  // namespace

str sntp_reply(str const& request, uint64_t now_ms, str const& reference_id) {
  if (request.length() < packet_size) return str();
  unsigned char const* in = reinterpret_cast<unsigned char const*>(request.data());
  if ((in[0] & 7) != 3) return str();
  unsigned char out[packet_size] = {};
  // RFC 4330 5: a server copies the client's version number; clients drop replies whose
  // version or originate timestamp does not match what they sent.
  int version = (in[0] >> 3) & 7;
  if (version < 1) version = 3;
  out[0] = uint8_t(version << 3 | 4);
  out[1] = 2;     // stratum: synchronised to the host clock, which has its own source
  out[3] = 0xEE;  // precision 2^-18 s
  for (int i = 0; i < 4; i++) out[12 + i] = uint8_t(reference_id.char_at(i));
  // Originate timestamp = the client's transmit timestamp (RFC 4330 5).
  for (int i = 0; i < 8; i++) out[24 + i] = in[40 + i];
  put_timestamp(out + 32, now_ms);
  put_timestamp(out + 40, now_ms);
  return str(out, packet_size);
}

void start_sntp_server() {
  str port_text = get_setting(setting::ip_ntp_port);
  if (!port_text.is_number()) return;
  int port = port_text.to_int();
  if (system_ipv4 && !sntp_socket4.open(port, ipv4_any_address(), true)) sntp_socket4.close();
  if (system_ipv6 && !sntp_socket6.open(port, ipv6_any_address(), true)) sntp_socket6.close();
  // Every port the exchange listens on is in the log, as the SIP and web ports are.
  for (udp* socket : {&sntp_socket4, &sntp_socket6}) {
    if (!socket->is_open()) continue;
    if (log_enabled(log_general, 1))
      log_message(log_general, 1,
                  str_format("SNTP: Listening on %s",
                             ip_port(socket->bind_address(), socket->local_port()).to_text()));
  }
}

void handle_sntp_request(str const& datagram, ip_port const& source) {
  str local = get_local_address(source.address);
  str reference = local.length() == 4 ? local : str("IPv6");
  str reply = sntp_reply(datagram, now_milliseconds(), reference);
  if (reply.is_empty()) return;
  udp& socket = source.address.length() == 16 ? sntp_socket6 : sntp_socket4;
  if (!socket.is_open()) return;
  (void)socket.send_to(source, reply.data(), reply.length());
}
