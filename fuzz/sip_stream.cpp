// Feeds a byte stream to one SIP TCP connection as its thread would: in reads of arbitrary sizes,
// through the connection's framing (keep-alives, STUN, SIP by Content-Length, the input limit)
// and on into the SIP receive path, with a dispatcher that answers every request so that the
// answers travel back over the same connection.
//
// The same stream is also fed in reads of the full socket read size, and the two runs must frame
// the same messages and close at the same point: the framing may not depend on how TCP happened
// to split the stream.
//
// Input: two bytes that pick the read sizes, one byte of flags (bit 0: the connection serves an
// outbound registration, so keep-alives are answered; bits 1-5: how many more times the stream
// is repeated, to reach the input limit with small inputs), then the stream.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "sip/transport/pending_packet.h"
#include "sip/transport/receive_path.h"
#include "sip/transport/server_lock.h"
#include "sip/transport/sip_connection.h"
#include "sip/transport/transport_hooks.h"
#include "sip/transport/transport_steps.h"

namespace {

std::vector<std::string> framed;  // messages the framing handed on in this run
bool to_receive_path = false;     // whether they also go to the receive path

ip_port peer() { return ip_port(str(char(127), char(0), char(0), char(1)), 5062); }

void deliver(str const& key, str const& message, ip_port const&, str const& transport) {
  framed.emplace_back(message.data(), size_t(message.length()));
  // The connection has a null socket handle, so its own peer address is empty.
  if (to_receive_path) handle_sip_packet(key, message, peer(), transport);
}

void answer_request(sip_message& request, str const&) {
  if (request.method == m_ack) return;
  send_packet(sip_message(200, "OK", request));
}

void ignore_response(sip_message&) {}

// Read sizes from a small generator: the fuzzer picks the generator's seed and the largest size.
struct read_sizes {
  uint32_t state;
  int32_t largest;
  read_sizes(uint8_t a, uint8_t b) : state(0x9e3779b9u ^ (uint32_t(a) << 8 | b)) {
    static int32_t const largests[] = {1,  2,   3,    7,    20,
                                       64, 300, 1500, 9000, sip_connection_read_size};
    largest = largests[a % 10];
  }
  // Every read as large as the socket gives.
  read_sizes() : state(0), largest(sip_connection_read_size) {}
  int32_t next() {
    if (state == 0) return largest;
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return 1 + int32_t(state % uint32_t(largest));
  }
};

struct outcome {
  std::vector<std::string> messages;
  bool closed = false;
};

outcome run(str const& stream, int repeats, bool outbound, read_sizes sizes) {
  framed.clear();
  sip_connection record(tcp_socket(), true);
  record.key = peer().to_text();
  record.outbound = outbound;
  sip_connection& connection = enter_sip_connection(record);
  uint64_t const serial = connection.serial;
  outcome result;
  for (int r = 0; r <= repeats && !result.closed; r++) {
    for (int32_t at = 0; at < stream.length() && !result.closed;) {
      int32_t const n = std::min(sizes.next(), stream.length() - at);
      result.closed = !connection.receive(stream.view(at, at + n));
      at += n;
    }
  }
  result.messages = framed;
  erase_sip_connection(record.key, serial);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static int runs = 0;
  if (size < 3) return 0;
  if (runs == 0) {
    // Never open connections towards addresses taken from the input: stream connections stay
    // switched off (sip_streams_served), the stream fed below is entered by hand.
    sip_connection_deliver = &deliver;
    travel_forward_hook = answer_request;
    travel_backward_hook = ignore_response;
  }
  bool const outbound = data[2] & 1;
  int const repeats = (data[2] >> 1) & 31;
  str const stream(data + 3, int32_t(size - 3));
  srv_run_mutex.lock();
  to_receive_path = true;
  outcome const split = run(stream, repeats, outbound, read_sizes(data[0], data[1]));
  to_receive_path = false;
  outcome const whole = run(stream, repeats, outbound, read_sizes());
  srv_run_mutex.unlock();
  // The same messages in both runs, and a close in both or in neither.
  if (split.messages != whole.messages || split.closed != whole.closed) abort();
  // Keep memory bounded: the tables would otherwise hold every input for 32 s.
  if (++runs % 256 == 0) reset_transport_tables();
  return 0;
}
