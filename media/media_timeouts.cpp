/*
 * Decides when a call port must be given up: no media for too long, a busy tone, the maximum
 * duration, or a named dialog timer that only sends a report. The timers run on sip_thread_queue
 * and call back with the port index, which is checked again on expiry because the port may have
 * been freed meanwhile. Both hangup paths meet in end_call, which disconnects, reports and frees
 * the port. The per-port state stays in a static array beyond the life of a call, so
 * media_timeouts_setup has to wipe it before arming anything for the next one.
 */
#include "media/media_timeouts.h"

#include <map>
#include <set>

#include "bus/events.h"
#include "callport/call_port_media_hooks.h"
#include "callport/call_port_responses.h"
#include "callport/call_port_table.h"
#include "core/log.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "core/timer.h"
#include "media/media_port.h"
#include "media/media_takeover.h"
#include "media/rtp_receive.h"
#include "sip/transport/server_lock.h"

// These texts go into the port's reason_header through end_call, and only while the port has not
// disconnected itself.
str const c_reason_busy_tone("Preemption;cause=3;text=\"Busy Tone\"");
str const c_reason_no_media("Preemption;cause=3;text=\"No Media\"");
str const c_reason_media_timeout("Preemption;cause=3;text=\"Media Timeout\"");
str const c_reason_max_duration("Preemption;cause=3;text=\"Maximum Call Duration\"");

namespace {

constexpr int64_t busy_tone_delay_ms = 10;

// A named dialog timer and the Arg2 its report carries.
struct dialog_timer {
  timeout timer;
  str argument;
};

// The timers of one port; guarded by srv_run_mutex (their arming by timer_mutex).
struct port_timers {
  // Not restarted for each packet: on expiry rtp_hangup_at compares the last media time with the
  // limit and arms it again for what is left.
  timeout rtp_timer;
  timeout duration_timer;
  // Used for the log line of abs_hangup only; the reason given to the peer is
  // c_reason_max_duration.
  str duration_reason;
  std::map<str, dialog_timer> dialog_timeouts;
  // Once set, set_rtp_timeout is ignored and arriving media no longer postpones the hangup, until
  // media_timeouts_release clears it.
  bool busy_tone = false;
  rtimestamp disconnected_at;  // 0 while the port has not disconnected itself
};

// Shares its index with call_ports and media_ports.
port_timers timers[media_port_count];

bool valid(int index) { return index >= 0 && index < media_port_count; }

bool in_use(int index) { return valid(index) && !call_ports[index].is_free(); }

// The port has not disconnected itself.
bool is_live(call_port const& port) { return port.report_media_timeout; }

// The caller's side: the remote party on an incoming call, the local one on an outgoing call.
// to_of is the mirror image.
name_addr const& from_of(call_port const& port) {
  return port.incoming ? port.remote : port.local;
}
name_addr const& to_of(call_port const& port) { return port.incoming ? port.local : port.remote; }

void arm_rtp_timer(int index, rtimestamp delay) {
  timers[index].rtp_timer.start_in(sip_thread_queue, delay, callback(rtp_hangup, index));
}

// Ends the call of the port: BYE (or the final answer or CANCEL of an unanswered dialog) with
// the reason, DialogHangup, and the port is freed. A port that already ended its dialog itself
// sends nothing more: its peer ignored that ending, and a second BYE or CANCEL would not fare
// better.
void end_call(int index, str const& reason) {
  call_port& port = call_ports[index];
  // Copied before the disconnect, so that the hangup report carries the key the port had on entry.
  str key = port.key;
  if (is_live(port)) {
    if (!reason.is_empty()) port.reason_header = reason;
    disconnect(port);
  }
  srv_send_dialog_hangup(key, str());
  free_call_port(index);
}

// The reason of an RTP timeout; logs and mails it when the media failed.
str timeout_reason(int index) {
  call_port const& port = call_ports[index];
  media_port const& media = media_ports[index];
  // Tested before is_live, so a detected tone is logged even on a port that has already
  // disconnected itself.
  if (timers[index].busy_tone) {
    if (log_enabled(log_media, 8))
      log_message(log_media, 8,
                  str_format("Tone: Hangup tone detected on call from %s to %s",
                             from_of(port).uri().user(), to_of(port).uri().user()));
    return c_reason_busy_tone;
  }
  // An empty reason, with no log entry or mail: the port had already ended its dialog, so running
  // out of time here is no media failure.
  if (!is_live(port)) return str();
  // Packets were sent, so a session existed and then fell silent; with none sent, the call counts
  // as never connected and gets the other mail and reason.
  if (media.tx_packets != 0) {
    str subject = str_format("RTP Timeout on %s", port.key);
    if (log_enabled(log_media, 5)) log_message(log_media, 5, subject);
    srv_send_admin_email(
        "email_rtp_timeout", subject,
        str_format("The call between %s and %s has been disconnected because of media timeout "
                   "(%d seconds), %d/%d packets have been received/sent\r\n%s",
                   from_of(port).uri().to_text(), to_of(port).uri().to_text(),
                   int(media.rtp_timeout), int(media.rx_packets), int(media.tx_packets),
                   port.trace));
    return c_reason_no_media;
  }
  str subject = str_format("Unconnected call %s", port.key);
  if (log_enabled(log_media, 5)) log_message(log_media, 5, subject);
  srv_send_admin_email(
      "email_call_timeout", subject,
      str_format("The call between %s and %s has been disconnected because no media session "
                 "was establised (source=%s)\r\n\r\n%s",
                 from_of(port).uri().to_text(), to_of(port).uri().to_text(),
                 port.remote_source.to_text(), port.trace));
  return c_reason_media_timeout;
}

// When media last arrived for the port. A media-only port (multicast paging) never receives
// anything itself: it lives as long as the ports it relays go on hearing their remotes.
rtimestamp last_heard(int index) {
  media_port const& media = media_ports[index];
  rtimestamp heard = media.last_media_time;
  if (!media.multicast_mode) return heard;
  for (jitter_stream const& stream : media.streams) {
    int source = stream.source;
    if (source < 0 || source >= media_port_count || call_ports[source].is_free()) continue;
    rtimestamp other = media_ports[source].last_media_time;
    // Keeps the newest time. With no media time of its own and sources last heard at 50 s and 70
    // s, the result is 70 s; it stays zero if nobody was heard.
    if (heard.is_zero() || (!other.is_zero() && (other - heard).value > 0)) heard = other;
  }
  return heard;
}

}  // namespace

void set_rtp_timeout(int index, int seconds) {
  assert_locked(srv_run_mutex, "set_rtp_timeout");
  if (!in_use(index)) return;
  port_timers& t = timers[index];
  if (t.busy_tone) return;
  // Stamped on the first call after the port stopped being live and kept by later calls, so
  // repeating the call cannot extend the limit applied in rtp_hangup_at.
  if (!is_live(call_ports[index]) && t.disconnected_at.is_zero())
    t.disconnected_at = rtimestamp::current();
  // A negative value counts as 0, which makes the timer due at once and leaves no grace for
  // earlier media.
  media_ports[index].rtp_timeout = seconds < 0 ? 0 : seconds;
  arm_rtp_timer(index, rtimestamp::from_seconds(media_ports[index].rtp_timeout));
}

void rtp_hangup(int index) { rtp_hangup_at(index, rtimestamp::current()); }

void rtp_hangup_at(int index, rtimestamp now) {
  if (index < 0) {
    log_message(log_media, 2, str_format("RTP Timeout: Call %d not found", index));
    return;
  }
  if (!in_use(index)) return;
  port_timers& t = timers[index];
  media_port const& media = media_ports[index];
  rtimestamp heard = last_heard(index);
  // With a timeout of 30 s, media last heard at 100 s and now at 110 s, rest is 20 s and the timer
  // is armed for those 20 s. A port that never heard media skips this and ends at its first
  // expiry.
  rtimestamp rest = heard + rtimestamp::from_seconds(media.rtp_timeout) - now;
  if (!t.busy_tone && !heard.is_zero() && rest.value > 0) {
    if (t.disconnected_at.is_zero()) {
      arm_rtp_timer(index, rest);
      return;
    }
    // After our own disconnect media only postpones the release up to the limit.
    rtimestamp left =
        t.disconnected_at + rtimestamp::from_seconds(disconnected_port_limit_s) - now;
    if (left.value > 0) {
      // The shorter span wins: with rest 20 s and left 5 s the timer runs 5 s, and at that expiry
      // the port is released even if media still flows.
      arm_rtp_timer(index, rest < left ? rest : left);
      return;
    }
  }
  end_call(index, timeout_reason(index));
}

void busy_tone_hangup(int index) {
  if (!in_use(index)) return;
  timers[index].busy_tone = true;
  media_ports[index].rtp_timeout = 0;
  // Goes through the timer instead of calling end_call here, so the port is freed from
  // sip_thread_queue and not underneath the caller.
  arm_rtp_timer(index, rtimestamp::from_ms(busy_tone_delay_ms));
}

void set_max_duration(int index, int seconds, str const& text) {
  if (!in_use(index)) return;
  timers[index].duration_reason = text;
  timers[index].duration_timer.start_in(sip_thread_queue, rtimestamp::from_seconds(seconds),
                                        callback(abs_hangup, index));
}

// Ends the call whether or not media is flowing. A negative index is logged, while a free port or
// one beyond the table is passed over silently.
void abs_hangup(int index) {
  if (index < 0) {
    log_message(log_media, 2, str_format("Maximum call duration: Call %d not found", index));
    return;
  }
  if (!in_use(index)) return;
  if (log_enabled(log_media, 5))
    log_message(log_media, 5,
                str_format("%s on %s", timers[index].duration_reason, call_ports[index].key));
  end_call(index, c_reason_max_duration);
}

void set_dialog_timeout(int index, int ms, str const& name, str const& argument) {
  if (!in_use(index)) return;
  // One entry per name: setting a name again reuses its entry with the new argument and delay.
  dialog_timer& entry = timers[index].dialog_timeouts[name];
  entry.argument = argument;
  entry.timer.start_in(sip_thread_queue, rtimestamp::from_ms(ms),
                       callback(on_dialog_timeout, str(index, 0), name, argument));
}

void copy_dialog_timeouts(int to, int from) {
  // The source only needs a valid index, so timers can still be taken from a port that is already
  // free. Copying a port onto itself is refused, as it would rewrite the map being walked.
  if (!in_use(to) || !valid(from) || to == from) return;
  // Only the remaining time is carried over: a 5000 ms timer that has run for 2000 ms is armed for
  // 3000 ms on the target. Timers of other names on the target stay.
  for (auto const& [name, entry] : timers[from].dialog_timeouts)
    if (entry.timer.is_armed())
      set_dialog_timeout(to, int(entry.timer.ms_left()), name, entry.argument);
}

void cancel_dialog_timeout(int index, str const& name) {
  if (valid(index)) timers[index].dialog_timeouts.erase(name);
}

void clear_dialog_timeouts(int index) {
  if (valid(index)) timers[index].dialog_timeouts.clear();
}

// The index arrives as text, as set_dialog_timeout packed it into the callback. An entry cancelled
// in the meantime is not found, and then no report goes out.
void on_dialog_timeout(str const& index_text, str const& name, str const& argument) {
  int index = index_text.to_int();
  if (!in_use(index)) return;
  auto found = timers[index].dialog_timeouts.find(name);
  if (found == timers[index].dialog_timeouts.end()) return;
  srv_send_dialog_timeout_report(call_ports[index].key, name, argument);
  timers[index].dialog_timeouts.erase(found);
}

void send_aoc_to_peers(int index, str const& value) {
  if (!in_use(index)) return;
  // A copy: sending cannot change the set, but the set is the port's own state.
  std::set<int> peers = media_ports[index].connected;
  for (int peer : peers)
    if (in_use(peer)) call_ports[peer].send_aoc(value);
}

void media_timeouts_setup(int index) {
  if (!in_use(index)) return;
  // Must come first: a busy_tone flag left from the previous call would make set_rtp_timeout below
  // return without arming the timer.
  media_timeouts_release(index);
  int seconds = get_setting_int(setting::max_call_duration);
  // A setting of 0 or less means no duration limit.
  if (seconds > 0) set_max_duration(index, seconds, "Maximum call duration");
  int rtp = get_setting_int(setting::timeout_connected);
  // At least 10 seconds: a setting of 5 gives 10, a setting of 30 stays 30. As set_rtp_timeout
  // asserts srv_run_mutex, the caller of this set-up must hold it.
  set_rtp_timeout(index, rtp < 10 ? 10 : rtp);
}

// Works on a free port too, since only the index range is checked, and may be repeated without
// effect.
void media_timeouts_release(int index) {
  if (!valid(index)) return;
  port_timers& t = timers[index];
  t.rtp_timer.cancel();
  t.duration_timer.cancel();
  t.duration_reason.clear();
  t.dialog_timeouts.clear();
  t.busy_tone = false;
  t.disconnected_at.clear();
}

// Puts the functions above behind the hooks through which call port and media code reach them.
void media_timeouts_register() {
  call_port_media.set_rtp_timeout = set_rtp_timeout;
  call_port_media.send_aoc_to_peers = send_aoc_to_peers;
  call_port_media.set_dialog_timeout = set_dialog_timeout;
  call_port_media.cancel_dialog_timeout = cancel_dialog_timeout;
  call_port_media.clear_dialog_timeouts = clear_dialog_timeouts;
  media_busy_tone_hangup = busy_tone_hangup;
  media_copy_dialog_timeouts = copy_dialog_timeouts;
}
