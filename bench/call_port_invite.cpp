// BM_build_invite: a call port's INVITE with its SDP offer, from the dialog's values to the text
// on the wire (identity, route, Contact, the port's fixed headers, the SDP body, and the
// transport's share: CSeq, branch, Via, the pending entry with its timers), against libosip2
// building the same message field by field from ready texts (SDP and branch included) and
// writing it. Ours does more work per message; the ratio bounds what building costs us.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/ratio_reporter.h"
#include "callport/call_port.h"
#include "callport/call_port_table.h"
#include "codecs/codec_registry.h"
#include "media/media_port.h"
#include "media/sdp_media.h"
#include "sip/transport/pending_packet.h"
#include "sip/transport/transport_hooks.h"
#include "sip/transport/transport_steps.h"

#ifdef HAVE_REF_libosip2
#include <osipparser2/osip_parser.h>
#include <osipparser2/sdp_message.h>
#endif

namespace {

int port_index = -1;

void prepare() {
  if (port_index >= 0) return;
  route_pending_packet_hook = [](int) {};
  init_codecs("0 8 3 2 9 18");
  media_register();
  port_index = alloc_call_port("bench-invite@pbx.example", "4f2a9c");
  setup_call_port(port_index);
  call_port& port = call_ports[port_index];
  port.local.assign("\"Alice\" <sip:100@pbx.example>;tag=4f2a9c");
  port.remote.assign("<sip:200@pbx.example>");
  port.set_outbound_proxy("sip:200@192.0.2.20:5060", str(), str());
  port.identity = "<sip:100@pbx.example>";
  set_codecs(port_index, "0 8", false);
  shared_codecs(port_index);
  write_sdp_media(port_index);
}

void BM_build_invite_ours(benchmark::State& state) {
  prepare();
  call_port& port = call_ports[port_index];
  str const destination(char(192), char(0), char(2), char(20));
  for (auto _ : state) {
    port.last_invite_sent.clear();
    port.send_invite();
    str text = pending_packets.begin()->second.message.to_text(destination, transport_type::udp);
    benchmark::DoNotOptimize(text);
    clear_pending_packets();
  }
}
BENCHMARK(BM_build_invite_ours);

#ifdef HAVE_REF_libosip2
void BM_build_invite_ref(benchmark::State& state) {
  static bool ready = parser_init() == 0;
  (void)ready;
  char const* sdp =
      "v=0\r\no=- 1 1 IN IP4 192.0.2.10\r\ns=-\r\nc=IN IP4 192.0.2.10\r\nt=0 0\r\n"
      "m=audio 49170 RTP/AVP 0 8 101\r\na=rtpmap:0 pcmu/8000\r\na=rtpmap:8 pcma/8000\r\n"
      "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-16\r\na=sendrecv\r\n";
  for (auto _ : state) {
    osip_message_t* m = nullptr;
    osip_message_init(&m);
    osip_message_set_method(m, osip_strdup("INVITE"));
    osip_uri_t* uri = nullptr;
    osip_uri_init(&uri);
    osip_uri_parse(uri, "sip:200@192.0.2.20:5060");
    osip_message_set_uri(m, uri);
    osip_message_set_version(m, osip_strdup("SIP/2.0"));
    osip_message_set_via(m, "SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK-37f87759d430ee0b41bb36be0a116b31;rport");
    osip_message_set_from(m, "\"Alice\" <sip:100@pbx.example>;tag=4f2a9c");
    osip_message_set_to(m, "<sip:200@pbx.example>");
    osip_message_set_call_id(m, "bench-invite@pbx.example");
    osip_message_set_cseq(m, "1854 INVITE");
    osip_message_set_max_forwards(m, "70");
    osip_message_set_contact(m, "<sip:100@192.0.2.10:5060>");
    osip_message_set_supported(m, "100rel, replaces, norefersub");
    osip_message_set_header(m, "Allow-Events", "refer");
    osip_message_set_allow(m, "INVITE, ACK, CANCEL, BYE, REFER, PRACK, INFO, UPDATE");
    osip_message_set_accept(m, "application/sdp");
    osip_message_set_user_agent(m, "velmora-PBX/4.0.0.3204");
    osip_message_set_header(m, "P-Asserted-Identity", "<sip:100@pbx.example>");
    osip_message_set_content_type(m, "application/sdp");
    osip_message_set_body(m, sdp, strlen(sdp));
    char* out = nullptr;
    size_t out_len = 0;
    if (osip_message_to_str(m, &out, &out_len) == 0) osip_free(out);
    osip_message_free(m);
  }
}
BENCHMARK(BM_build_invite_ref);
#endif

}  // namespace

int main(int argc, char** argv) { return run_benchmarks_with_ratios(argc, argv); }
