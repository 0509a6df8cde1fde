#include "records/smtp_client.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include "core/encoding.h"
#include "core/file.h"
#include "core/ip_text.h"
#include "core/log.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "core/text.h"
#include "net/dns_resolver.h"
#include "net/tcp_socket.h"

std::atomic<int32_t> email_sent_count{0};
std::atomic<int32_t> email_failed_count{0};
std::atomic<int32_t> email_last_failed{0};

namespace {

constexpr int reply_timeout_ms = 120000;
constexpr int spool_wait_ms = 60000;
constexpr int last_attempt = 50;
constexpr int retry_pause_s = 5;
constexpr int default_smtp_port = 25;

bool is_2xx(int code) { return code >= 200 && code <= 299; }
bool is_3xx(int code) { return code >= 300 && code <= 399; }
bool is_5xx(int code) { return code >= 500 && code <= 599; }

str ehlo() { return str("EHLO localhost\r\n"); }

// RFC 5322 3.3 date in UTC.
str mail_date(time_t seconds) {
  struct tm parts;
  gmtime_r(&seconds, &parts);
  static char const* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static char const* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return str_format("%S, %02d %S %d %02d:%02d:%02d -0000", days[parts.tm_wday], parts.tm_mday,
                    months[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min,
                    parts.tm_sec);
}

// RFC 2047: a header text with bytes outside printable ASCII goes as one B-encoded word.
str header_text(str const& text) {
  for (int32_t i = 0; i < text.length(); i++)
    if (text[i] < 0x20 || text[i] > 0x7E) return "=?UTF-8?B?" + base64_encode(text, 0x7fffffff) + "?=";
  return text;
}

void log_send(str const& text) {
  if (log_enabled(log_email, 8)) log_message(log_email, 8, str_format("SMTP: Send %s", text));
}

}  // namespace

int parse_ehlo_reply(str& buffer, str& method) {
  for (;;) {
    int32_t end = buffer.find(str("\r\n"));
    if (end <= 0) {
      if (end == 0) buffer = buffer.substr_from(2);
      return 0;
    }
    str line = buffer.left(end);
    buffer = buffer.substr_from(end + 2);
    if (line.length() >= 5 && line.starts_with("250")) {
      str rest = line.substr_from(4);
      if (rest.word(0, " ").to_upper() == "AUTH") {
        bool plain = false, login = false;
        for (int w = 1;; w++) {
          str word = rest.word(w, " ").to_upper();
          if (word.is_empty()) break;
          plain |= word == "PLAIN";
          login |= word == "LOGIN";
        }
        method = plain ? str("PLAIN") : login ? str("LOGIN") : str();
      }
    }
    if (line.length() >= 4 && line[3] == ' ') {
      str code = line.word(0, " ");
      if (code.is_number()) return code.to_int();
    }
  }
}

str smtp_session::message_text() const {
  str out;
  out += "From: " + header_text(mail.from) + "\r\n";
  out += "To: " + header_text(mail.to) + "\r\n";
  out += "Subject: " + header_text(mail.subject) + "\r\n";
  out += "Date: " + mail_date(time(nullptr)) + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: " + mail.content_type + "\r\n";
  if (!mail.transfer_encoding.is_empty())
    out += "Content-Transfer-Encoding: " + mail.transfer_encoding + "\r\n";
  out += str_format("Content-Length: %d\r\n\r\n", int(mail.body.length()));
  // RFC 5321 4.5.2: a line of the body that begins with a dot gets one more.
  str body;
  int32_t at = 0;
  while (at < mail.body.length()) {
    if (mail.body[at] == '.') body += '.';
    int32_t end = mail.body.substr_from(at).find(str("\n"));
    int32_t next = end < 0 ? mail.body.length() : at + end + 1;
    body += mail.body.substr(at, next - at);
    at = next;
  }
  out += body;
  out += "\r\n.\r\n";
  return out;
}

void smtp_session::receive(str const& piece) {
  if (log_enabled(log_email, 8)) log_message(log_email, 8, str_format("SMTP: Received %s", piece));
  buffer += piece;
  for (;;) {
    str prompt = buffer.left(buffer.find(str("\r\n")) < 0 ? 0 : buffer.find(str("\r\n"))).word(1, " ");
    str method;
    int code = parse_ehlo_reply(buffer, method);
    if (code == 0) return;
    if (!method.is_empty()) auth_method = method;
    auto send = [this](str const& text) {
      log_send(text);
      output += text;
    };
    auto mail_from = [&] {
      send("MAIL FROM:" + envelope_address(mail.from) + "\r\n");
      state = smtp_state::mail_from;
    };
    auto unexpected = [&] {
      log_message(log_email, 5, str_format("SMTP Server returned %d", code));
      state = smtp_state::rejected;
    };
    switch (state) {
      case smtp_state::greeting:
        if (!is_2xx(code)) return unexpected();
        send(ehlo());
        state = smtp_state::ehlo;
        break;
      case smtp_state::ehlo:
        if (is_5xx(code)) {
          send(ehlo());
          state = smtp_state::ehlo_again;
        } else if (!is_2xx(code)) {
          return unexpected();
        } else if (!auth_method.is_empty() && !mail.user.is_empty()) {
          if (auth_method == "PLAIN")
            send(str_format("AUTH PLAIN %s\r\n",
                            base64_encode(mail.user + str(char(0), 1) + mail.user +
                                              str(char(0), 1) + mail.password,
                                          0x7fffffff)));
          else
            send(str_format("AUTH %s\r\n", auth_method));
          state = smtp_state::auth;
        } else {
          mail_from();
        }
        break;
      case smtp_state::ehlo_again:
        if (!is_2xx(code)) return unexpected();
        mail_from();
        break;
      case smtp_state::auth:
        if (is_2xx(code)) {
          mail_from();
        } else if (is_3xx(code) && auth_method == "LOGIN") {
          if (prompt == "VXNlcm5hbWU6") send(base64_encode(mail.user, 18) + "\r\n");
          if (prompt == "UGFzc3dvcmQ6") send(base64_encode(mail.password, 18) + "\r\n");
        } else if (is_3xx(code)) {
          log_message(log_email, 5,
                      str_format("SMTP Server returned unexpected authentication result %d", code));
          state = smtp_state::rejected;
        } else {
          return unexpected();
        }
        break;
      case smtp_state::mail_from:
        if (!is_2xx(code)) return unexpected();
        send("RCPT TO:" + envelope_address(mail.to) + "\r\n");
        state = smtp_state::rcpt_to;
        break;
      case smtp_state::rcpt_to:
        if (!is_2xx(code)) return unexpected();
        send(str("DATA\r\n"));
        state = smtp_state::data;
        break;
      case smtp_state::data:
        if (!is_3xx(code)) return unexpected();
        output += message_text();
        log_send(str("(message)"));
        state = smtp_state::message_sent;
        break;
      case smtp_state::message_sent:
        if (!is_2xx(code)) return unexpected();
        send(str("QUIT\r\n"));
        state = smtp_state::quit;
        break;
      case smtp_state::quit:
        if (!is_2xx(code)) return unexpected();
        if (log_enabled(log_email, 8))
          log_message(log_email, 8, str_format("Sucessfully sent email to %s", mail.to));
        state = smtp_state::delivered;
        break;
      default:
        log_message(log_email, 0, "SMTP: Illegal state");
        state = smtp_state::rejected;
        break;
    }
    if (finished()) return;
  }
}

namespace {

// Runs one session with the server at `server`; the session's end state.
smtp_state run_session(smtp_session& session, ip_port const& server) {
  if (log_enabled(log_email, 8))
    log_message(log_email, 8, str_format("SMTP: Connect to %s", server.to_text()));
  tcp_socket connection;
  connection.connect(server, true);
  session.state = smtp_state::greeting;
  session.buffer.clear();
  while (!session.finished()) {
    if (connection.fd() < 0) {
      log_message(log_email, 5, str_format("SMTP: Connection refused on %s", server.to_text()));
      return smtp_state::aborted;
    }
    pollfd p{connection.fd(), short(POLLIN | (connection.has_output() ? POLLOUT : 0)), 0};
    int ready = ::poll(&p, 1, reply_timeout_ms);
    if (ready == 0) {
      log_message(log_email, 5, "SMTP: Timeout");
      return smtp_state::aborted;
    }
    if (ready < 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      str data;
      if (!connection.receive_into(data)) {
        log_message(log_email, 5, str_format("SMTP: Connection refused on %s", server.to_text()));
        return session.state == smtp_state::quit ? smtp_state::delivered : smtp_state::aborted;
      }
      if (!data.is_empty()) session.receive(data);
    }
    if (!session.output.is_empty() || connection.has_output()) {
      str out = session.output;
      session.output.clear();
      if (!connection.send(out)) {
        log_message(log_email, 5, "SMTP: Connection closed");
        return smtp_state::aborted;
      }
    }
  }
  return session.state;
}

// The attempt number of a spool file name ("spool/0000012-03.msg" gives 3).
int attempt_of(str const& path) {
  int32_t slash = path.length() - 1;
  while (slash >= 0 && path[slash] != '/') slash--;
  str name = path.substr_from(slash + 1);
  int32_t dash = name.find(str("-"));
  return dash < 0 ? 0 : name.substr_from(dash + 1).to_int();
}

// One spool file, entered and left with spool_mutex held. False when there is no server.
bool deliver_file(str const& path) REQUIRES(spool_mutex) {
  smtp_session session;
  session.mail = parse_spool_file(read_file(path, true));
  spool_mutex.unlock();
  str server = get_setting(setting::email_smtp).trim(" ");
  if (get_setting(setting::email_global) == "true") {
    session.mail.user = get_setting(setting::email_user);
    session.mail.password = get_setting(setting::email_pass);
    session.mail.from = normalize_mail_address(get_setting(setting::email_from));
  }
  if (server.is_empty()) {
    log_message(log_email, 5, "SMTP: No email server specified");
    spool_mutex.lock();
    return false;
  }
  str address = parse_ip_address(dns_resolve_blocking(host_part(server)));
  int port = port_part(server).to_int();
  if (port <= 0 || port > 65535) port = default_smtp_port;
  smtp_state outcome = smtp_state::aborted;
  if (address.is_empty() || address == str(char(0), address.length()))
    log_message(log_email, 3, str_format("SMTP: Cannot resolve %s", server));
  else
    outcome = run_session(session, ip_port(address, port));
  spool_mutex.lock();
  if (outcome == smtp_state::delivered) {
    email_sent_count++;
    email_last_failed = 0;
    (void)remove_file(path, true);
    return true;
  }
  email_failed_count++;
  email_last_failed = 1;
  int attempt = attempt_of(path);
  if (outcome == smtp_state::rejected || attempt >= last_attempt) {
    (void)remove_file(path, true);
    return true;
  }
  (void)rename_file(path, str_format("%s/%07d-%02d.msg", spool_directory,
                                     int(next_spool_number()), attempt + 1));
  spool_mutex.unlock();
  sleep(retry_pause_s);
  spool_mutex.lock();
  return true;
}

}  // namespace

bool deliver_spool() {
  mutex_guard lock(spool_mutex);
  for (;;) {
    str path = next_spool_file();
    if (path.is_empty()) return true;
    if (!deliver_file(path)) return false;
  }
}

void run_smtp_client() {
  for (;;) {
    (void)spool_semaphore.wait_ms(spool_wait_ms);
    (void)deliver_spool();
  }
}
