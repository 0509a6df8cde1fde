// Parse + write of a typical INVITE with SDP and of a 200 OK: ours side by side with
// libosip2 (osip_message_parse + osip_message_to_str) and sofia-sip (msg_make +
// msg_as_string), on the same texts. Prints messages per second and the ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "sip/syntax/sip_message.h"

#ifdef HAVE_REF_libosip2
#include <osipparser2/osip_parser.h>
#endif
#ifdef HAVE_REF_sofia_sip_ua
#include <sofia-sip/msg.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_parser.h>
#include <sofia-sip/su_alloc.h>
#endif

namespace {

char const invite_text[] =
    "INVITE sip:bob@192.0.2.20:5060;transport=udp SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKcdb9d58486897a78;rport\r\n"
    "Contact: <sip:alice-0x5621bfeb2a70@192.0.2.10:5060>\r\n"
    "Max-Forwards: 70\r\n"
    "To: <sip:bob@192.0.2.20:5060;transport=udp>\r\n"
    "From: \"Alice\" <sip:alice@192.0.2.20:5060>;tag=79e25d9c0d3545a2\r\n"
    "Call-ID: e79f17294c19511f\r\n"
    "CSeq: 11200 INVITE\r\n"
    "User-Agent: baresip v1.0.0 (x86_64/linux)\r\n"
    "Allow: INVITE,ACK,BYE,CANCEL,OPTIONS,NOTIFY,SUBSCRIBE,INFO,MESSAGE,REFER\r\n"
    "Supported: replaces, 100rel\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 341\r\n"
    "\r\n"
    "v=0\r\n"
    "o=- 278746292 15254303 IN IP4 192.0.2.10\r\n"
    "s=-\r\n"
    "c=IN IP4 192.0.2.10\r\n"
    "t=0 0\r\n"
    "a=tool:baresip 1.0.0\r\n"
    "m=audio 13786 RTP/AVP 0 8 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-15\r\n"
    "a=sendrecv\r\n"
    "a=label:1\r\n"
    "a=rtcp-rsize\r\n"
    "a=ssrc:370618821 cname:sip:alice@127.0.0.1:15070\r\n"
    "a=minptime:20\r\n"
    "a=ptime:20\r\n";

// Answers a BYE and has no body, so this scenario measures the header work without any SDP.
char const ok_text[] =
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK-11078-1-7;received=192.0.2.10;rport=5060\r\n"
    "From: sipp <sip:sipp@192.0.2.10:5060>;tag=11078SIPpTag001\r\n"
    "To: service <sip:service@192.0.2.20:5060>;tag=11055SIPpTag011\r\n"
    "Call-ID: 1-11078@192.0.2.10\r\n"
    "CSeq: 2 BYE\r\n"
    "Contact: <sip:192.0.2.20:5060;transport=UDP>\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

// scenario "/" side -> messages per second of each repetition
std::map<std::string, std::vector<double>> rates;

// Must be called after the timing loop, when state.iterations() holds the number of messages
// handled. kIsRate makes the library divide that count by the elapsed time, so reporters see the
// finished rate under this counter's name.
void record(benchmark::State& state) {
  state.counters["msgs_per_s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void velmora(benchmark::State& state, char const* text, size_t len) {
  str const input(text, int(len));
  str const destination(char(192), char(0), char(2), char(10));
  size_t bytes = 0;
  for (auto _ : state) {
    sip_message m(input);
    str out = m.to_text(destination, transport_type::udp);
    bytes += size_t(out.length());
    benchmark::DoNotOptimize(out);
  }
  benchmark::DoNotOptimize(bytes);
}

void BM_parse_write_invite_velmora(benchmark::State& state) {
  // sizeof counts the terminating NUL of the array, so one is subtracted to pass only the message
  // bytes.
  velmora(state, invite_text, sizeof invite_text - 1);
  record(state);
}
void BM_parse_write_200_velmora(benchmark::State& state) {
  velmora(state, ok_text, sizeof ok_text - 1);
  record(state);
}
BENCHMARK(BM_parse_write_invite_velmora);
BENCHMARK(BM_parse_write_200_velmora);

#ifdef HAVE_REF_libosip2
void osip(benchmark::State& state, char const* text, size_t len) {
  // A function static, so parser_init runs once before the first parse, however often the library
  // calls this function for calibration, repetitions or the other scenario.
  static bool initialised = parser_init() == 0;
  benchmark::DoNotOptimize(initialised);
  for (auto _ : state) {
    osip_message_t* m = nullptr;
    osip_message_init(&m);
    // The write is only tried on a message that parsed. The string it returns is a separate
    // allocation and is released here, while the message itself is freed on either path.
    if (osip_message_parse(m, text, len) == 0) {
      char* out = nullptr;
      size_t out_len = 0;
      if (osip_message_to_str(m, &out, &out_len) == 0) osip_free(out);
    }
    osip_message_free(m);
  }
}
void BM_parse_write_invite_osip(benchmark::State& state) {
  osip(state, invite_text, sizeof invite_text - 1);
  record(state);
}
void BM_parse_write_200_osip(benchmark::State& state) {
  osip(state, ok_text, sizeof ok_text - 1);
  record(state);
}
BENCHMARK(BM_parse_write_invite_osip);
BENCHMARK(BM_parse_write_200_osip);
#endif

#ifdef HAVE_REF_sofia_sip_ua
void sofia(benchmark::State& state, char const* text, size_t len) {
  for (auto _ : state) {
    msg_t* m = msg_make(sip_default_mclass(), 0, text, ssize_t(len));
    // sip_object gives the parsed SIP view of the message; without one there is nothing to write.
    if (m && sip_object(m)) {
      size_t out_len = 0;
      // The string is allocated from the message's own memory home, so msg_destroy releases it
      // with the message and it needs no free of its own.
      char* out = msg_as_string(msg_home(m), m, nullptr, 0, &out_len);
      benchmark::DoNotOptimize(out);
    }
    msg_destroy(m);
  }
}
void BM_parse_write_invite_sofia(benchmark::State& state) {
  sofia(state, invite_text, sizeof invite_text - 1);
  record(state);
}
void BM_parse_write_200_sofia(benchmark::State& state) {
  sofia(state, ok_text, sizeof ok_text - 1);
  record(state);
}
BENCHMARK(BM_parse_write_invite_sofia);
BENCHMARK(BM_parse_write_200_sofia);
#endif

// Collects the rates as the runs finish, then prints the comparisons.
class rate_reporter : public benchmark::ConsoleReporter {
public:
  // Keeps the normal console output and files each repetition's rate in the shared map, which main
  // reads once all runs are done.
  void ReportRuns(std::vector<Run> const& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (auto const& r : runs) {
      // With repetitions the library also reports aggregates such as mean and standard deviation;
      // taking those in as samples would distort the median.
      if (r.run_type != Run::RT_Iteration) continue;
      auto it = r.counters.find("msgs_per_s");
      if (it == r.counters.end()) continue;
      std::string name = r.benchmark_name();
      // The benchmark's name decides the key: "BM_parse_write_invite_osip" becomes "invite/osip".
      // A name without "invite" counts as "200", and the side is whatever follows the last
      // underscore, so new benchmarks must keep this pattern.
      std::string scenario = name.find("invite") != std::string::npos ? "invite" : "200";
      std::string side = name.substr(name.rfind('_') + 1);
      rates[scenario + "/" + side].push_back(it->second.value);
    }
  }
};

}  // namespace

// Prints from the collected rates rather than through ratio_reporter, whose pairing looks for
// _ours and _ref names, while these end in the library's name.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  rate_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nours against the reference (median rate of the repetitions)\n");
  for (char const* scenario : {"invite", "200"}) {
    // Looking up an absent key adds an empty list, whose median is 0. A side that was not built or
    // was filtered out is therefore skipped below.
    double ours = median_of(rates[std::string(scenario) + "/velmora"]);
    for (char const* other : {"osip", "sofia"}) {
      double theirs = median_of(rates[std::string(scenario) + "/" + other]);
      if (ours <= 0 || theirs <= 0) continue;
      std::printf("  %-6s parse+write: velmora %.0f msg/s, %s %.0f msg/s\n", scenario, ours, other,
                  theirs);
      // Rates are turned into times before comparing: 200000 against 100000 messages per second
      // prints as "2.00 times faster".
      print_rate_comparison(std::string(scenario) + " parse+write", ours, theirs, other);
    }
  }
  benchmark::Shutdown();
  return 0;
}
