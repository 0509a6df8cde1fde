// RTCP of the call ports (RFC 3550 6): every 5 s a compound of a sender report, with one
// reception report block about the stream the port receives, and an SDES packet with its CNAME;
// a BYE with a reason when the call ends. RTCP goes only to the address the peer's own RTCP
// came from, and only while the port uses symmetric RTP: an address taken from SDP never
// receives RTCP, so the exchange cannot be made to send reports at a third party.
//
// Also the jitter report of a port: the fill levels its playout saw, posted as JitterReport.
//
// Everything runs with srv_run_mutex held: the report timers on the media thread
// (rtp_thread_queue), the BYE and the final jitter report on the SIP timer thread.
#pragma once

#include <cstdint>

#include "core/str.h"
#include "core/time_value.h"

// The packet with its length field (bytes 2-3, 32-bit words minus one) set and padded to a
// whole number of words: pad - 1 zero bytes, then one byte holding pad, and the P bit set
// (RFC 3550 6.4.1). Packets shorter than 4 bytes are returned unchanged.
[[nodiscard]] str rtcp_set_length(str const& packet);

// The sender report of port `index` (packet type 200) at wall-clock time `wall` and steady time
// `now`, with a report block only once the remote SSRC is known. Length already set.
[[nodiscard]] str build_sender_report(int index, ms_timestamp wall, rtimestamp now);
// One SDES chunk with the CNAME item (packet type 202). The CNAME (with its closing zero byte)
// is cut to 255 bytes, the most one item length byte can state. The item list ends with null
// octets up to a 32-bit boundary (RFC 3550 6.5), so the packet needs no padding bit.
[[nodiscard]] str build_sdes(str const& ssrc, str const& cname);
// A BYE of one SSRC with a reason text (packet type 203), the reason cut to 255 bytes and
// followed by null octets up to a 32-bit boundary (RFC 3550 6.6).
[[nodiscard]] str build_rtcp_bye(str const& ssrc, str const& reason);

// The SRTCP authentication tag: 80 bits under every suite, the _32 ones included (RFC 4568
// 6.2.1 shortens only the SRTP tag). Some phones (baresip) shorten it to 32 bits under the _32
// suites as well: a port takes that length from the peer's own SRTCP (media_port::srtcp_tag).
constexpr int srtcp_tag_length = 10;
constexpr int short_srtcp_tag_length = 4;

// Sends one RTCP datagram of port `index` to its learned RTCP source, on the socket of that
// address's family; nothing without symmetric RTP or without a learned source. A port with an
// SRTP key sends it as SRTCP (RFC 3711 3.4). Not counted in the RTP counters.
void send_rtcp(int index, str const& datagram);
// The report timer's callback: sends the compound report and arms itself again in 5 s while
// the port is in use.
void send_rtcp_sr(int index);
// Called when the port's media starts: the first report goes out 100 ms later.
void start_rtcp_reports(int index);
// Called when the port is released: its report timer stops. A released port has no RTCP
// destination, so the report due would send nothing, but its timer would still wake the media
// thread once for it (a short call ends before its first report is due).
void stop_rtcp_reports(int index);
// Sends the BYE once per start of the port's media (`rtcp_active`); a second call sends
// nothing. The report timer goes on until the port is released.
void send_rtcp_bye(int index, str const& reason);

// The jitter report text of a port: the fill-level totals over both streams from level 0 up to
// the highest non-zero one, joined by "/", then a blank and the peak level when it is above 0.
// Moves each stream's window into its totals and clears the peak level.
[[nodiscard]] str take_jitter_report(int index);
// Posts take_jitter_report as JitterReport under the port's key.
void report_jitter(int index);

// Fills the RTCP entries of callport/call_port_media_hooks.h (media_register calls it).
void rtcp_register();
