#include "media/rtcp.h"

#include "bus/events.h"
#include "callport/call_port_media_hooks.h"
#include "callport/call_port_table.h"
#include "core/timer.h"
#include "media/media_port.h"
#include "media/rtp_packet.h"

namespace {

constexpr int rtcp_sr = 200;
constexpr int rtcp_sdes = 202;
constexpr int rtcp_bye = 203;
constexpr int sdes_cname = 1;
// RFC 3550 6.2 suggests 5 s as the minimum report interval; every port uses it.
constexpr int64_t report_interval_ms = 5000;
constexpr int64_t first_report_ms = 100;
// RFC 3550 4: NTP time counts from 1900, Unix time from 1970.
constexpr uint64_t ntp_unix_offset = 2208988800u;

// One report timer per port, armed on rtp_thread_queue; guarded by srv_run_mutex (the timer's
// own arming by timer_mutex).
timeout report_timers[media_port_count];

bool valid(int index) { return index >= 0 && index < media_port_count; }

void put32(str& out, uint32_t v) {
  uint8_t b[4];
  write_be32_at(b, v);
  out += str(b, 4);
}

void put_ssrc(str& out, str const& ssrc) {
  if (ssrc.length() == 4)
    out += ssrc;
  else
    put32(out, 0);
}

str text_item(str const& text) { return text.length() > 255 ? text.left(255) : text; }

// RFC 3550 6.5 and 6.6: an SDES chunk ends with null octets up to the next 32-bit boundary, and
// so does a BYE reason; padding them with the P bit instead leaves a chunk that ends off a word
// boundary, which receivers (Wireshark among them) reject as malformed.
str pad_with_nulls(str const& packet) {
  int32_t rest = packet.length() % 4;
  return rest == 0 ? packet : packet + str(char(0), 4 - rest);
}

}  // namespace

str rtcp_set_length(str const& packet) {
  int32_t n = packet.length();
  if (n < 4) return packet;
  int32_t words = (n + 3) / 4 - 1;
  int32_t pad = (words + 1) * 4 - n;
  str out = packet;
  if (pad > 0) {
    if (pad > 1) out += str(char(0), pad - 1);
    out += char(pad);
  }
  out.set_char(2, char(words >> 8));
  out.set_char(3, char(words));
  if (pad > 0) out.set_char(0, char(out[0] | 0x20));
  return out;
}

str build_sender_report(int index, ms_timestamp wall, rtimestamp now) {
  media_port const& port = media_ports[index];
  bool block = port.remote_ssrc.length() == 4;
  str out;
  out += char(block ? 0x81 : 0x80);
  out += char(rtcp_sr);
  out += str(char(0), 2);
  put_ssrc(out, port.ssrc);
  put32(out, uint32_t(uint64_t(wall.to_seconds()) + ntp_unix_offset));
  put32(out, uint32_t(wall.ms_of_second()) * 4294967u);
  put32(out, port.timestamp);
  put32(out, port.tx_packets);
  put32(out, port.tx_octets);
  if (block) {
    out += port.remote_ssrc;
    uint64_t divisor = uint64_t(port.rx_packets) + uint32_t(port.underruns);
    uint64_t fraction = divisor == 0 ? 0 : uint64_t(uint32_t(port.underruns)) * 256 / divisor;
    if (fraction > 255) fraction = 255;
    put32(out, uint32_t(fraction << 24) | (uint32_t(port.underruns) & 0xFFFFFF));
    put32(out, port.rx_ext_seq);
    uint32_t jitter = 0;
    if (port.jitter_count > 0)
      jitter = uint32_t(rtimestamp(port.jitter_sum / port.jitter_count).to_ms() * 8);
    put32(out, jitter);
    bool have_sr = port.last_sr.length() == 4;
    put_ssrc(out, have_sr ? port.last_sr : str());
    // RFC 3550 6.4.1: DLSR in units of 1/65536 s.
    uint32_t dlsr = 0;
    if (have_sr) {
      int64_t ms = rtimestamp::ms_since(now, port.last_sr_time);
      if (ms < 0) ms = 0;
      dlsr = uint32_t(uint64_t(ms) * 65536 / 1000);
    }
    put32(out, dlsr);
  }
  return rtcp_set_length(out);
}

str build_sdes(str const& ssrc, str const& cname) {
  // The CNAME keeps its zero byte as its last byte when it has to be cut.
  str item = cname;
  if (item.length() > 255) item = item.left(254) + str(char(0), 1);
  str out;
  out += char(0x81);
  out += char(rtcp_sdes);
  out += str(char(0), 2);
  put_ssrc(out, ssrc);
  out += char(sdes_cname);
  out += char(item.length());
  out += item;
  out += char(0);  // the end of the item list
  return rtcp_set_length(pad_with_nulls(out));
}

str build_rtcp_bye(str const& ssrc, str const& reason) {
  str text = text_item(reason);
  str out;
  out += char(0x81);
  out += char(rtcp_bye);
  out += str(char(0), 2);
  put_ssrc(out, ssrc);
  out += char(text.length());
  out += text;
  return rtcp_set_length(pad_with_nulls(out));
}

void send_rtcp(int index, str const& datagram) {
  if (!valid(index)) return;
  media_port& port = media_ports[index];
  if (!port.symmetric_rtp) return;
  udp* socket = port.rtcp_source.address.length() == 4    ? &port.rtcp4
                : port.rtcp_source.address.length() == 16 ? &port.rtcp6
                                                          : nullptr;
  if (socket == nullptr || !socket->is_open() || port.rtcp_source.port == 0) return;
  if (port.local_key.is_empty()) {
    (void)socket->send_to(port.rtcp_source, datagram.data(), datagram.length());
    return;
  }
  // RFC 3711 3.4: a keyed port sends SRTCP, encrypted, with the E flag and 31-bit index and the
  // tag over both; the _32 suites shorten only the SRTP tag (RFC 4568 6.2.1), unless the peer
  // showed that it shortens the SRTCP tag too (receive_rtcp learns it before anything is sent).
  str protected_datagram = datagram;
  if (!send_keys(port).protect_rtcp(protected_datagram, port.srtcp_tag)) return;
  (void)socket->send_to(port.rtcp_source, protected_datagram.data(),
                        protected_datagram.length());
}

void send_rtcp_sr(int index) {
  if (!valid(index)) return;
  media_port& port = media_ports[index];
  if (port.rtcp_source.address.length() == 4 || port.rtcp_source.address.length() == 16) {
    str datagram = build_sender_report(index, ms_timestamp::current(), rtimestamp::current());
    datagram += build_sdes(port.ssrc, port.cname);
    send_rtcp(index, datagram);
  }
  // A freed port has no RTCP destination and would send nothing; its next start arms again.
  if (call_ports[index].is_free()) return;
  report_timers[index].start_in(rtp_thread_queue, rtimestamp::from_ms(report_interval_ms),
                                callback(send_rtcp_sr, index));
}

void start_rtcp_reports(int index) {
  if (!valid(index)) return;
  report_timers[index].start_in(rtp_thread_queue, rtimestamp::from_ms(first_report_ms),
                                callback(send_rtcp_sr, index));
}

void stop_rtcp_reports(int index) {
  if (valid(index)) report_timers[index].cancel();
}

void send_rtcp_bye(int index, str const& reason) {
  if (!valid(index)) return;
  media_port& port = media_ports[index];
  if (!port.rtcp_active) return;
  port.rtcp_active = false;
  send_rtcp(index, build_rtcp_bye(port.ssrc, reason));
}

str take_jitter_report(int index) {
  media_port& port = media_ports[index];
  int64_t totals[jitter_stream::fill_levels] = {};
  for (jitter_stream& stream : port.streams)
    for (int l = 0; l < jitter_stream::fill_levels; l++) {
      stream.fill_total[l] += stream.fill_window[l];
      stream.fill_window[l] = 0;
      totals[l] += stream.fill_total[l];
    }
  int top = 0;
  for (int l = jitter_stream::fill_levels - 1; l >= 1; l--)
    if (totals[l] != 0) {
      top = l;
      break;
    }
  str report;
  for (int l = 0; l <= top; l++) {
    if (l > 0) report += '/';
    report += str(int(totals[l]), 0);
  }
  if (port.peak_level > 0) {
    report += ' ';
    report += str(int(port.peak_level), 0);
    port.peak_level = 0;
  }
  return report;
}

void report_jitter(int index) {
  if (!valid(index) || call_ports[index].is_free()) return;
  srv_send_jitter_report(call_ports[index].key, take_jitter_report(index));
}

void rtcp_register() {
  call_port_media.send_rtcp_bye = send_rtcp_bye;
  call_port_media.report_jitter = report_jitter;
}
