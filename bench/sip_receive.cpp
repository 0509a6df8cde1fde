// The SIP receive path per OPTIONS request: parse, checks, repetition lookup, Via stamping,
// dispatch and the 200 answer through send_packet, with the repetition table already holding
// `state.range(0)` messages of other calls (as under load: 32 s of traffic) and kept at that
// size. The reference is libosip2 parsing the same text alone, so the ratio says what the whole
// path costs in units of one plain parse, and the runs over table sizes show that the lookup does
// not grow with the table.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/ratio_reporter.h"
#include "core/str_format.h"
#include "sip/syntax/sip_keywords.h"
#include "sip/transport/pending_packet.h"
#include "sip/transport/receive_path.h"
#include "sip/transport/repetition.h"
#include "sip/transport/transport_hooks.h"
#include "sip/transport/transport_steps.h"

#ifdef HAVE_REF_libosip2
#include <osipparser2/osip_parser.h>
#endif

namespace {

str options_text(int n) {
  return str_format(
      "OPTIONS sip:service@192.0.2.20:5060 SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 192.0.2.10:5061;branch=z9hG4bK-%d-1-0\r\n"
      "From: <sip:sipp@192.0.2.10:5061>;tag=%d\r\n"
      "To: <sip:service@192.0.2.20:5060>\r\n"
      "Call-ID: %d-4711@192.0.2.10\r\n"
      "CSeq: 1 OPTIONS\r\n"
      "Max-Forwards: 70\r\n"
      "Content-Length: 0\r\n\r\n",
      n, n, n);
}

void answer(sip_message& request, str const&) {
  if (request.method != m_ack) send_packet(sip_message(200, "OK", request));
}

void BM_receive_options_ours(benchmark::State& state) {
  reset_transport_tables();
  travel_forward_hook = answer;
  // 64 sources, so that the table's size stays within every source's share of the store.
  std::vector<ip_port> sources;
  for (int i = 0; i < 64; i++) sources.emplace_back(str(char(192), char(0), char(2), char(10 + i)), 5061);
  int n = 0;
  for (; n < state.range(0); n++) handle_sip_packet("udp:1", options_text(n), sources[n % 64], c_udp);
  // Every request is a new one; the text is made inside the loop on both sides. The oldest
  // received message (with the answer kept in it) leaves as each new one comes, as it would
  // after 32 s under steady load, so the table keeps its size; a pending packet that is left
  // (the answers are finished at once) goes too.
  int32_t oldest = received_packet_counter - n;
  for (auto _ : state) {
    handle_sip_packet("udp:1", options_text(n), sources[n % 64], c_udp);
    n++;
    erase_received_packet(oldest++);
    if (!pending_packets.empty()) erase_pending_packet(std::prev(pending_packets.end()));
  }
  state.counters["received_packets"] = double(received_packets_size());
  reset_transport_tables();
}
BENCHMARK(BM_receive_options_ours)->Arg(1000)->Arg(100000);

#ifdef HAVE_REF_libosip2
void BM_receive_options_ref(benchmark::State& state) {
  static bool initialised = parser_init() == 0;
  benchmark::DoNotOptimize(initialised);
  int n = 0;
  for (auto _ : state) {
    str text = options_text(n++);
    osip_message_t* m = nullptr;
    osip_message_init(&m);
    benchmark::DoNotOptimize(osip_message_parse(m, text.data(), size_t(text.length())));
    osip_message_free(m);
  }
}
BENCHMARK(BM_receive_options_ref)->Arg(1000)->Arg(100000);
#endif

}  // namespace

VELMORA_BENCHMARK_MAIN_WITH_RATIOS()
