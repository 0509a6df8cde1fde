// The SIP trace of a call port: its line format, and its cap, so a long call cannot grow the
// port (and the timeout mail that carries the trace) without end.
#include <gtest/gtest.h>

#include "callport/call_port.h"
#include "callport/call_port_requests.h"

namespace {

std::string text_of(str const& s) { return std::string(s.data(), size_t(s.length())); }

TEST(sip_trace, heads_each_message_with_direction_peer_and_size) {
  call_port port;
  str message('m', 512);
  trace_sip(port, message, "Rx", "udp:127.0.0.2:5070");
  EXPECT_EQ(text_of(port.trace), "Rx: udp:127.0.0.2:5070 (512 octets)\r\n" + std::string(512, 'm'));
}

TEST(sip_trace, grows_without_limit_no_more) {
  call_port port;
  str first('a', 1000);
  trace_sip(port, first, "Rx", "udp:127.0.0.2:5070");
  for (int i = 0; i < 1000; i++) trace_sip(port, str('b', 1000), "Tx", "udp:127.0.0.2:5070");
  EXPECT_LE(port.trace.length(), max_sip_trace);
  std::string trace = text_of(port.trace);
  EXPECT_EQ(trace.find("Rx: udp:127.0.0.2:5070 (1000 octets)\r\n" + std::string(1000, 'a')), 0u);
  std::string note = "(SIP trace cut at 32768 octets)\r\n";
  ASSERT_GE(trace.size(), note.size());
  EXPECT_EQ(trace.substr(trace.size() - note.size()), note);
  EXPECT_EQ(trace.find(note), trace.size() - note.size()) << "the note comes once";
  // One message larger than the whole cap leaves only the note.
  call_port big;
  trace_sip(big, str('c', 70000), "Rx", "tcp:127.0.0.2:5070");
  EXPECT_EQ(text_of(big.trace), note);
}

}  // namespace
