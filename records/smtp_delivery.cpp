// The SMTP client thread: takes the spool files, connects, runs the dialogue of
// smtp_client.cpp over plain TCP or STARTTLS, and retries, rejects or reports each mail.
#include <poll.h>
#include <time.h>

#include <memory>
#include <set>
#include <vector>

#include "callctl/call_recording.h"
#include "core/encoding.h"
#include "core/file.h"
#include "core/ip_text.h"
#include "core/log.h"
#include "core/message_head.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "core/text.h"
#include "core/timer.h"
#include "crypto/tls.h"
#include "net/dns_resolver.h"
#include "net/tcp_socket.h"
#include "records/mail_mime.h"
#include "records/smtp_client.h"
#include "sip/syntax/sip_text.h"
#include "store/schema.h"
#include "store/table.h"

std::atomic<int32_t> smtp_reply_timeout_ms{120000};
void (*mail_outcome_listener)(str const& outcome, str const& to, str const& attachments) = nullptr;

namespace {

constexpr int spool_wait_ms = 60000;
constexpr int last_attempt = 50;
constexpr int default_smtp_port = 25;
constexpr int64_t first_retry_s = 5;
constexpr int64_t longest_retry_s = 3600;

void log_at(int level, str const& text) {
  if (log_enabled(log_email, level)) log_message(log_email, level, text);
}

int64_t wall_seconds() { return int64_t(time(nullptr)); }

// Seconds before the try after failed attempt `attempt`: 5 s, doubling, at most an hour, so
// that a server that is down for a day still gets the mail and the spool is not churned.
int64_t retry_delay(int attempt) {
  int64_t delay = first_retry_s;
  for (int i = 0; i < attempt && delay < longest_retry_s; i++) delay *= 2;
  return delay < longest_retry_s ? delay : longest_retry_s;
}

bool is_audio_wav_head(str const& head) {
  for (int n = 0;; n++) {
    str line = head.line(n);
    if (line.is_empty()) return false;
    int32_t colon = line.find_char(':');
    if (colon <= 0) continue;
    if (line.left(colon).trim(" \t") != "Content-Type") continue;
    if (content_type_is(line.substr_from(colon + 1), "audio/wav")) return true;
  }
}

// The server text of a mail: its domain's column email_smtp unless setting email_global is
// "true", else setting email_smtp. Takes pbx_mutex for the table read; spool_mutex not held.
str server_of(mail_message const& mail, bool global) {
  str server;
  if (mail.domain != 0 && !global) {
    mutex_guard lock(pbx_mutex);
    server = domains.get(int(mail.domain), str("email_smtp")).trim(" ");
  }
  if (server.is_empty()) server = get_setting(setting::email_smtp).trim(" ");
  return server;
}

// Everything the connection is to send now: the session's commands, through TLS once it is
// active.
bool flush(smtp_session& session, tcp_socket& connection, tls* secure) {
  if (!session.output_log.is_empty()) {
    log_at(8, str_format("SMTP: Send %s", session.output_log));
    session.output_log.clear();
  }
  str out = session.output;
  session.output.clear();
  if (secure != nullptr) {
    if (!out.is_empty()) secure->send(out);
    out = secure->take_output();
  }
  return connection.send(out);
}

// Runs one session with the server; the session's end state.
smtp_state run_session(smtp_session& session, ip_port const& server, str const& host) {
  log_at(8, str_format("SMTP: Connect to %s", server.to_text()));
  tcp_socket connection;
  connection.connect(server, true);
  session.state = smtp_state::greeting;
  session.buffer.clear();
  std::unique_ptr<tls> secure;
  while (!session.finished()) {
    if (connection.fd() < 0) {
      log_at(5, str_format("SMTP: Connection refused on %s", server.to_text()));
      return smtp_state::aborted;
    }
    pollfd p{connection.fd(), short(POLLIN | (connection.has_output() ? POLLOUT : 0)), 0};
    int ready = ::poll(&p, 1, smtp_reply_timeout_ms.load());
    if (ready == 0) {
      log_at(5, "SMTP: Timeout");
      return smtp_state::aborted;
    }
    if (ready < 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      str data;
      if (!connection.receive_into(data)) {
        log_at(5, str_format("SMTP: Connection refused on %s", server.to_text()));
        return session.state == smtp_state::quit ? smtp_state::delivered : smtp_state::aborted;
      }
      if (secure != nullptr && !data.is_empty()) {
        secure->receive(data);
        data = secure->take_plaintext();
        if (secure->status() == tls_failed ||
            (secure->status() == tls_closed && !secure->handshake_finished())) {
          log_at(4, str_format("SMTP: TLS with %s failed (alert %d)", host,
                               secure->last_alert()));
          (void)flush(session, connection, secure.get());
          return smtp_state::aborted;
        }
      }
      if (!data.is_empty()) session.receive(data);
    }
    if (session.tls_active && secure == nullptr) {
      // RFC 3207 4.1: the handshake starts right after the 220; the server's certificate must
      // chain to our roots and name the host we were told to reach.
      secure = std::make_unique<tls>(true);
      secure->set_server_name(host);
    }
    if (!flush(session, connection, secure.get())) {
      log_at(5, "SMTP: Connection closed");
      return session.finished() ? session.state : smtp_state::aborted;
    }
  }
  return session.state;
}

// Posts the outcome of a finished mail to the control half.
void report_on_control(str const& outcome, str const& to, str const& attachments) {
  log_at(6, str_format("SMTP: Mail to %s %s", to, outcome));
  if (mail_outcome_listener) mail_outcome_listener(outcome, to, attachments);
}

// Finished mails waiting for the control half; guarded by outcome_mutex (a leaf).
struct mail_report {
  str outcome, to, attachments;
};
mutex outcome_mutex;
std::vector<mail_report> outcome_reports;
timeout outcome_task;  // runs report_outcomes on http_thread_queue

void report_outcomes() {
  std::vector<mail_report> reports;
  {
    mutex_guard lock(outcome_mutex);
    reports.swap(outcome_reports);
  }
  for (mail_report const& r : reports) report_on_control(r.outcome, r.to, r.attachments);
}

void post_outcome(str const& outcome, str const& to, str const& attachments) {
  {
    mutex_guard lock(outcome_mutex);
    outcome_reports.push_back({outcome, to, attachments});
  }
  // One zero-delay task drains every report posted before it runs.
  if (!outcome_task.is_armed())
    outcome_task.start_in(http_thread_queue, rtimestamp(0), callback(&report_outcomes));
}

struct delivery {
  smtp_state outcome = smtp_state::aborted;
  bool no_server = false;
  str attachments;
};

// Sends one mail (spool_mutex not held).
delivery send_mail(mail_message const& stored) {
  delivery d;
  bool global = get_setting(setting::email_global) == "true";
  smtp_session session;
  session.mail = stored;
  session.mail.body = expand_attachments(stored, d.attachments);
  if (global) {
    session.mail.user = get_setting(setting::email_user);
    session.mail.password = get_setting(setting::email_pass);
    session.mail.from = normalize_mail_address(get_setting(setting::email_from));
  }
  session.tls_wanted = get_setting(setting::smtp_starttls) == "true";
  str server = server_of(stored, global);
  if (server.is_empty()) {
    d.no_server = true;
    return d;
  }
  str host = host_part(server);
  str address = parse_ip_address(dns_resolve_blocking(host));
  int port = port_part(server).to_int();
  if (port <= 0 || port > 65535) port = default_smtp_port;
  if (address.is_empty() || address == str(char(0), address.length())) {
    log_at(3, str_format("SMTP: Cannot resolve %s", server));
    return d;
  }
  d.outcome = run_session(session, ip_port(address, port), host);
  return d;
}

// The spool side of a finished attempt; spool_mutex held.
void settle(str const& path, mail_message mail, delivery const& d) REQUIRES(spool_mutex) {
  if (d.outcome == smtp_state::delivered) {
    email_sent_count++;
    email_last_failed = 0;
    (void)remove_file(path, true);
    post_outcome(str("sent"), mail.to, d.attachments);
    return;
  }
  email_failed_count++;
  email_last_failed = 1;
  if (d.outcome == smtp_state::rejected) {
    (void)remove_file(path, true);
    post_outcome(str("rejected"), mail.to, d.attachments);
    return;
  }
  int attempt = spool_attempt(path);
  if (attempt >= last_attempt) {
    log_at(3, str_format("SMTP: Giving up mail to %s after %d attempts", mail.to, attempt + 1));
    (void)remove_file(path, true);
    post_outcome(str("given up"), mail.to, d.attachments);
    return;
  }
  // The retry is a new file with the next number and the attempt one higher, written before
  // the old one goes: a crash in between leaves a mail twice, never none.
  mail.not_before = wall_seconds() + retry_delay(attempt);
  if (!store_spool_file(format_spool_file(mail), attempt + 1).is_empty())
    (void)remove_file(path, true);
}

// send_mail with spool_mutex released, so producers can queue meanwhile.
delivery send_unlocked(mail_message const& mail) REQUIRES(spool_mutex) {
  spool_mutex.unlock();
  delivery d = send_mail(mail);
  spool_mutex.lock();
  return d;
}

}  // namespace

str expand_attachments(mail_message const& mail, str& attachments) {
  attachments = str();
  str type = mail.content_type.field(0, ';').trim(" \t");
  if (!type.equals_nocase_cstr("multipart/mixed")) return mail.body;
  str boundary = get_param_value(mail.content_type.field_rest(1, ';'), str("boundary"), ';');
  if (boundary.is_empty()) return mail.body;
  std::vector<str> pieces = split_multipart(mail.body, boundary);
  str out;
  size_t first = 0;
  if (!pieces.empty() && !mail.body.starts_with(("--" + boundary).c_str())) {
    out += pieces[0];
    first = 1;
  }
  for (size_t i = first; i < pieces.size(); i++) {
    mime_boundary_line(out, boundary);
    str const& part = pieces[i];
    str head = message_head(part);
    if (head.is_empty() || !is_audio_wav_head(head)) {
      out += part;
      continue;
    }
    str body = message_body(part);
    str file = body.word(0, " \t\r\n");
    str flag = body.word(1, " \t\r\n");
    out += head;
    // The spool is a directory on disk: it must not become a way to mail any file.
    if (!inside_recordings(file)) {
      log_at(3, str_format("SMTP: Attachment %s is outside the recordings, not sent", file));
    } else {
      attachments += file + " " + (flag == "true" ? "true" : "false") + "\n";
      out += base64_encode(read_file(file), 18);
    }
    out += "\r\n";
  }
  mime_end_boundary(out, boundary);
  return out;
}

int64_t deliver_spool() {
  // Mails without a server are logged once each, not at every pass.
  static std::set<str> serverless;
  int64_t next_due_ms = -1;
  mutex_guard lock(spool_mutex);
  for (str const& path : spool_files()) {
    mail_message mail = parse_spool_file(read_file(path, true));
    int64_t now = wall_seconds();
    if (mail.not_before > now) {
      int64_t wait = (mail.not_before - now) * 1000;
      if (next_due_ms < 0 || wait < next_due_ms) next_due_ms = wait;
      continue;
    }
    delivery d = send_unlocked(mail);
    if (d.no_server) {
      if (serverless.insert(path).second) log_at(5, "SMTP: No email server specified");
      continue;
    }
    serverless.erase(path);
    settle(path, mail, d);
    if (d.outcome == smtp_state::aborted) {
      int64_t wait = retry_delay(spool_attempt(path)) * 1000;
      if (next_due_ms < 0 || wait < next_due_ms) next_due_ms = wait;
    }
  }
  return next_due_ms;
}

void run_smtp_client() {
  remove_stale_spool_files();
  for (;;) {
    // Mails left from the last run go out at once, not after the first wait.
    int64_t due = deliver_spool();
    int64_t wait = due < 0 || due > spool_wait_ms ? spool_wait_ms : due;
    (void)spool_semaphore.wait_ms(int32_t(wait));
  }
}
