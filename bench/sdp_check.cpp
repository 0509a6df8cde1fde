// BM_sdp_offer: what an INVITE's offer costs before a call port may answer it: our parse of the
// body into an sdp_session and check_sdp (connection lines, ports, media lines), against
// libosip2 parsing the same text into its sdp_message (which refuses some malformed lines while
// it parses). BM_sdp_broken: the same for an offer without any connection line, which ours
// refuses. Prints the time per offer of each and the ratios.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/ratio_reporter.h"
#include "sip/syntax/sdp.h"

#ifdef HAVE_REF_libosip2
#include <osipparser2/osip_parser.h>
#include <osipparser2/sdp_message.h>
#endif

namespace {

// As a softphone offers it: audio with five codecs and DTMF, video beside it.
char const offer[] =
    "v=0\r\n"
    "o=- 3951632014 3951632014 IN IP4 192.0.2.10\r\n"
    "s=-\r\n"
    "c=IN IP4 192.0.2.10\r\n"
    "t=0 0\r\n"
    "m=audio 10000 RTP/AVP 9 0 8 18 101\r\n"
    "a=rtpmap:9 G722/8000\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:18 G729/8000\r\n"
    "a=fmtp:18 annexb=no\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-15\r\n"
    "a=ptime:20\r\n"
    "a=sendrecv\r\n"
    "m=video 10002 RTP/AVP 96\r\n"
    "c=IN IP4 192.0.2.10\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=sendrecv\r\n";

char const broken[] =
    "v=0\r\n"
    "o=- 3951632014 3951632014 IN IP4 192.0.2.10\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "m=audio 10000 RTP/AVP 0 8 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n";

void ours(benchmark::State& state, char const* text, sdp_fault expected) {
  str const body(text, int(strlen(text)));
  for (auto _ : state) {
    sdp_session sdp(body);
    sdp_fault fault = check_sdp(sdp);
    benchmark::DoNotOptimize(fault);
    if (fault != expected) state.SkipWithError("unexpected verdict");
  }
}

void BM_sdp_offer_ours(benchmark::State& state) { ours(state, offer, sdp_fault::none); }
void BM_sdp_broken_ours(benchmark::State& state) { ours(state, broken, sdp_fault::no_connection); }
BENCHMARK(BM_sdp_offer_ours);
BENCHMARK(BM_sdp_broken_ours);

#ifdef HAVE_REF_libosip2
void reference(benchmark::State& state, char const* text) {
  static bool initialised = parser_init() == 0;
  if (!initialised) state.SkipWithError("libosip2 parser_init failed");
  for (auto _ : state) {
    sdp_message_t* sdp = nullptr;
    sdp_message_init(&sdp);
    int result = sdp_message_parse(sdp, text);
    benchmark::DoNotOptimize(result);
    sdp_message_free(sdp);
  }
}

void BM_sdp_offer_ref(benchmark::State& state) { reference(state, offer); }
void BM_sdp_broken_ref(benchmark::State& state) { reference(state, broken); }
BENCHMARK(BM_sdp_offer_ref);
BENCHMARK(BM_sdp_broken_ref);
#endif

}  // namespace

VELMORA_BENCHMARK_MAIN_WITH_RATIOS()
