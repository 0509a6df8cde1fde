// Framing a received SIP message (cut it off the buffer by its Content-Length) and reading one
// header, ours against libosip2, which parses the whole message to answer the same questions.
#include <osipparser2/osip_parser.h>

#include <string>

#include "core/lock.h"
#include "core/message_head.h"
#include "ratio_reporter.h"

namespace {

// Content-Length has to equal the bytes after the blank line: 5 + 46 + 5 + 20 + 7 + 24 + 22 = 129,
// line ends included. Change the body and this number must follow, or the framing no longer fits
// the message.
char const invite[] =
    "INVITE sip:service@127.0.0.1:15070 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 127.0.0.1:15071;branch=z9hG4bK-25480-1-0\r\n"
    "From: sipp <sip:sipp@127.0.0.1:15071>;tag=25480SIPpTag001\r\n"
    "To: service <sip:service@127.0.0.1:15070>\r\n"
    "Call-ID: 1-25480@127.0.0.1\r\n"
    "CSeq: 1 INVITE\r\n"
    "Contact: sip:sipp@127.0.0.1:15071\r\n"
    "Max-Forwards: 70\r\n"
    "Subject: Performance Test\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length:   129\r\n"
    "\r\n"
    "v=0\r\n"
    "o=user1 53655765 2353687637 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "t=0 0\r\n"
    "m=audio 6004 RTP/AVP 0\r\n"
    "a=rtpmap:0 PCMU/8000\r\n";

void BM_frame_and_call_id_ours(benchmark::State& state) {
  // The buffer is filled once and consumed is never used to advance it, so each iteration cuts the
  // same message.
  str buffer(invite);
  // SIP allows "i" as the short form of Call-ID, so the lookup is given both names.
  str call_id_name("Call-ID"), compact("i");
  for (auto _ : state) {
    str message;
    int32_t consumed;
    if (cut_first_message(buffer, message, consumed) != message_cut::complete)
      state.SkipWithError("cut");
    // Only the head is searched, which keeps the SDP lines out of the lookup.
    str call_id = header_value_compact(message_head(message), call_id_name, compact, ':', str::lws);
    benchmark::DoNotOptimize(call_id.length());
  }
}

void BM_frame_and_call_id_ref(benchmark::State& state) {
  // libosip2 needs its parser set up before the first message is parsed.
  parser_init();
  std::string buffer(invite);
  for (auto _ : state) {
    osip_message_t* sip = nullptr;
    // Each iteration allocates a message and frees it below, so both are part of the reference
    // time.
    osip_message_init(&sip);
    if (osip_message_parse(sip, buffer.data(), buffer.size()) != 0) state.SkipWithError("parse");
    benchmark::DoNotOptimize(osip_message_get_call_id(sip));
    benchmark::DoNotOptimize(osip_message_get_content_length(sip));
    osip_message_free(sip);
  }
}

}  // namespace

BENCHMARK(BM_frame_and_call_id_ours);
BENCHMARK(BM_frame_and_call_id_ref);

int main(int argc, char** argv) {
  single_threaded = 0;
  return run_benchmarks_with_ratios(argc, argv);
}
