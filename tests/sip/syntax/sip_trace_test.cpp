// The SIP trace: per-method switches, the watch list and the call-port copy, as one table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "sip/syntax/sip_keywords.h"
#include "sip/syntax/sip_trace.h"
#include "core/setting_values.h"

namespace {

// Filled by `record_copy` and read by both tests, so it has to be cleared before each call whose
// copies are counted.
std::vector<std::string> copies;

void record_copy(int index, str const& text, str const& direction, str const& peer) {
  copies.push_back(std::to_string(index) + " " + std::string(direction.data(), direction.length()) +
                   " " + std::string(peer.data(), peer.length()) + " " +
                   std::to_string(text.length()));
}

TEST(sip_trace, switches_and_watch_list) {
  struct {
    char const* method;  // CSeq method
    int number;          // switch turned on (0: none)
    char const* value;   // its value
    char const* watch;   // watch list
    char const* peer;
    // A negative index means there is no call port to copy to.
    int port_index;
    bool traced;
  } const cases[] = {
      {"INVITE", 0, "", "", "udp:192.0.2.1:5060", 3, false},  // all defaults
      {"INVITE", 7, "true", "", "udp:192.0.2.1:5060", 3, true},
      {"REGISTER", 7, "true", "", "udp:192.0.2.1:5060", 3, false},  // REGISTER has its own
      {"REGISTER", 4, "true", "", "udp:192.0.2.1:5060", 3, true},
      {"NOTIFY", 5, "yes", "", "udp:192.0.2.1:5060", 3, true},
      {"MESSAGE", 5, "", "", "udp:192.0.2.1:5060", 3, true},       // empty counts as on
      {"OPTIONS", 6, "False", "", "udp:192.0.2.1:5060", 3, true},  // only "false" is off
      {"OPTIONS", 6, "false", "", "udp:192.0.2.1:5060", 3, false},
      {"BYE", 0, "", "192.0.2.1", "tcp:192.0.2.1:41000", 3, true},
      {"BYE", 0, "", "10.0.0.1 192.0.2.1:5080", "tls:192.0.2.1:5061", 3, true},
      {"BYE", 0, "", "10.0.0.1", "udp:192.0.2.1:5060", 3, false},
      {"BYE", 0, "", "[2001:db8::1]", "udp:[2001:db8::1]:5060", 3, true},
      {"BYE", 0, "", "[2001:db8::1]:5060", "udp:[2001:db8::1]:7000", 3, true},
      {"BYE", 0, "", "2001:db8::1", "udp:[2001:db8::1]:5060", 3, false},
      {"", 7, "true", "", "udp:192.0.2.1:5060", 511, true},       // no method: dialog
      {"INVITE", 7, "true", "", "udp:192.0.2.1:5060", -1, true},  // logged, not copied
  };
  call_port_trace = record_copy;
  for (auto const& c : cases) {
    // Settings outlast a row, so the switches go back to off and number 8 to empty before the row
    // sets its own. Otherwise a switch turned on by one row would make later rows trace.
    for (int n = 4; n <= 8; n++) store_setting(setting(n), n == 8 ? str() : str("false"));
    store_setting(setting::log_sip_level, str("7"));
    // Rows with number 0 leave the switches off, so only the watch list can make them trace.
    if (c.number) store_setting(setting(c.number), str(c.value));
    store_setting(setting::log_sip_watchlist, str(c.watch));
    sip_message m;
    m.cseq_method = str(c.method);
    m.port_index = c.port_index;
    copies.clear();
    EXPECT_EQ(sip_trace_wanted(m, str(c.peer)), c.traced) << c.method << " " << c.watch;
    log_sip_message(m, str(c.peer), str("Rx"), str("OPTIONS x SIP/2.0\r\n\r\n"));
    // Tracing and copying are separate: the last row is traced, but its index of -1 means no copy
    // may arrive.
    size_t want = c.traced && c.port_index >= 0 ? 1 : 0;
    // Stops the test on a wrong count, because `copies[0]` is read next and must exist.
    ASSERT_EQ(copies.size(), want) << c.method << " " << c.watch;
    if (want) {
      // The 21 is the message length: 17 characters for `OPTIONS x SIP/2.0` and 4 for the two line
      // ends.
      EXPECT_EQ(copies[0], std::to_string(c.port_index) + " Rx " + c.peer + " 21");
    }
  }
  // The hook and the settings are shared by the whole test program, so both are put back for the
  // tests that run later.
  call_port_trace = nullptr;
  for (int n = 4; n <= 8; n++) store_setting(setting(n), n == 8 ? str() : str("false"));
}

// Given the endpoint, the trace names the peer as the text form does, and only when it traces:
// by the method's switch or by a watch list that names the peer.
TEST(sip_trace, endpoint_peer_traces_as_its_text) {
  call_port_trace = record_copy;
  // The address is given as four raw bytes, 0xc0 0x00 0x02 0x01 for 192.0.2.1. The length 4 is
  // needed because the second byte is zero and would end a C string.
  ip_port const peer(str("\xc0\x00\x02\x01", 4), 5060);
  struct {
    char const* watch;
    // A list of blanks alone must count as empty and not match every peer.
    bool watched;
  } const lists[] = {{"", false}, {"  ", false}, {"192.0.2.1", true}, {"10.0.0.1", false}};
  for (char const* options : {"true", "false"}) {
    for (auto const& list : lists) {
      for (int port_index : {3, -1}) {
        for (int n = 4; n <= 8; n++) store_setting(setting(n), n == 8 ? str() : str("false"));
        store_setting(setting::log_sip_options, str(options));
        store_setting(setting::log_sip_watchlist, str(list.watch));
        sip_message m;
        m.cseq_method = m_options;
        m.port_index = port_index;
        copies.clear();
        log_sip_message(m, str("udp:192.0.2.1:5060"), str("Rx"),
                        str("OPTIONS x SIP/2.0\r\n\r\n"));
        // Kept aside because the vector is cleared for the second form of the call.
        std::vector<std::string> const by_text = copies;
        copies.clear();
        log_sip_message(m, peer, str("udp"), str("Rx"), str("OPTIONS x SIP/2.0\r\n\r\n"));
        EXPECT_EQ(copies, by_text) << options << " '" << list.watch << "' " << port_index;
        bool const traced = std::string(options) == "true" || list.watched;
        // The two forms could agree and both be wrong, so the count is also checked against the
        // switch, the watch list and the port index.
        EXPECT_EQ(copies.size(), traced && port_index >= 0 ? 1u : 0u)
            << options << " '" << list.watch << "' " << port_index;
      }
    }
  }
  call_port_trace = nullptr;
  for (int n = 4; n <= 8; n++) store_setting(setting(n), n == 8 ? str() : str("false"));
}

}  // namespace
