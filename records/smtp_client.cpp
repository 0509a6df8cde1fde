#include "records/smtp_client.h"

#include <time.h>

#include "core/encoding.h"
#include "core/log.h"
#include "core/str_format.h"
#include "records/mail_mime.h"

std::atomic<int32_t> email_sent_count{0};
std::atomic<int32_t> email_failed_count{0};
std::atomic<int32_t> email_last_failed{0};

namespace {

bool is_2xx(int code) { return code >= 200 && code <= 299; }
bool is_3xx(int code) { return code >= 300 && code <= 399; }
bool is_4xx(int code) { return code >= 400 && code <= 499; }
bool is_5xx(int code) { return code >= 500 && code <= 599; }

str const ehlo("EHLO localhost\r\n");

bool three_digits(str const& line) {
  for (int i = 0; i < 3; i++)
    if (line[i] < '0' || line[i] > '9') return false;
  return true;
}

}  // namespace

int parse_ehlo_reply(str& buffer, smtp_reply& reply) {
  for (;;) {
    bool complete = false;
    str line = take_crlf_line(buffer, &complete);
    if (!complete) return 0;
    if (line.is_empty()) continue;
    if (reply.first_line.is_empty()) reply.first_line = line;
    if (line.length() >= 5 && line.starts_with("250")) {
      str rest = line.substr_from(4);
      str keyword = rest.word(0, " ").to_upper();
      if (keyword == "AUTH") {
        bool plain = false, login = false;
        for (int w = 1;; w++) {
          str word = rest.word(w, " ").to_upper();
          if (word.is_empty()) break;
          plain |= word == "PLAIN";
          login |= word == "LOGIN";
        }
        reply.auth_line = true;
        reply.method = plain ? str("PLAIN") : login ? str("LOGIN") : str();
      } else if (keyword == "STARTTLS") {
        reply.starttls = true;
      }
    }
    // RFC 5321 4.2.1: the last line has a blank (or nothing) after the code, the others a
    // hyphen.
    bool final_line = line.length() == 3 || (line.length() >= 4 && line[3] == ' ');
    if (final_line && three_digits(line)) return line.left(3).to_int();
  }
}

void smtp_session::send(str const& text, str const& log_text) {
  output += text;
  output_log += log_text;
}

void smtp_session::fail(int code) {
  if (log_enabled(log_email, 5))
    log_message(log_email, 5, str_format("SMTP Server returned %d", code));
  // RFC 5321 4.2.1: 4yz is transient, the mail is tried again later; 5yz is final.
  state = is_4xx(code) ? smtp_state::aborted : smtp_state::rejected;
}

void smtp_session::login_or_envelope() {
  if (!auth_method.is_empty() && !mail.user.is_empty()) {
    if (tls_wanted && !tls_active) {
      // The administrator asked for TLS and the server (or something on the way, stripping
      // the offer) did not offer it: the credentials do not go out in clear.
      log_message(log_email, 4, "SMTP: Server offers no STARTTLS, credentials not sent in clear");
      state = smtp_state::aborted;
      return;
    }
    if (auth_method == "PLAIN") {
      str credentials = base64_encode(
          mail.user + str(char(0), 1) + mail.user + str(char(0), 1) + mail.password, 0x7fffffff);
      send(str_format("AUTH PLAIN %s\r\n", credentials), "AUTH PLAIN [credentials]\r\n");
    } else {
      send(str_format("AUTH %s\r\n", auth_method), str_format("AUTH %s\r\n", auth_method));
    }
    state = smtp_state::auth;
    return;
  }
  str command = "MAIL FROM:" + envelope_address(mail.from) + "\r\n";
  send(command, command);
  state = smtp_state::mail_from;
}

str smtp_session::message_text(int64_t now) const {
  str out;
  out += encode_mime_header(str("From:"), mail.from, true) + "\r\n";
  out += encode_mime_header(str("To:"), mail.to, true) + "\r\n";
  out += encode_mime_header(str("Subject:"), mail.subject, false) + "\r\n";
  out += "Date: " + mail_date(now) + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: " + mail.content_type + "\r\n";
  if (!mail.transfer_encoding.is_empty())
    out += "Content-Transfer-Encoding: " + mail.transfer_encoding + "\r\n";
  out += str_format("Content-Length: %d\r\n\r\n", int(mail.body.length()));
  // RFC 5321 4.5.2: a line of the body that begins with a dot gets one more; the server takes
  // it away again, so ".", ".." and ".foo" arrive as written.
  int32_t at = 0;
  while (at < mail.body.length()) {
    if (mail.body[at] == '.') out += '.';
    int32_t end = mail.body.find_char('\n', at);
    int32_t next = end < 0 ? mail.body.length() : end + 1;
    out += mail.body.substr(at, next - at);
    at = next;
  }
  // RFC 5321 4.1.1.4: the end mark's first CR LF ends the body's last line; a body that ends
  // its line itself gets no empty line added.
  bool line_ended = mail.body.is_empty() || mail.body.right(2) == "\r\n";
  out += line_ended ? ".\r\n" : "\r\n.\r\n";
  return out;
}

void smtp_session::receive(str const& piece) {
  if (log_enabled(log_email, 8)) log_message(log_email, 8, str_format("SMTP: Received %s", piece));
  buffer += piece;
  while (!finished()) {
    int code = parse_ehlo_reply(buffer, reply);
    if (code == 0) return;
    smtp_reply done = reply;
    reply = smtp_reply();
    if (done.auth_line) auth_method = done.method;
    if (done.starttls && tls_wanted) starttls = true;
    step(code, done.first_line.word(1, " "));
    // RFC 3207 5: nothing the server sent before the handshake may count after it.
    if (tls_active && state == smtp_state::ehlo_tls) buffer.clear();
  }
}

void smtp_session::step(int code, str const& prompt) {
  switch (state) {
    case smtp_state::greeting:
      if (!is_2xx(code)) return fail(code);
      send(ehlo, ehlo);
      state = smtp_state::ehlo;
      break;
    case smtp_state::ehlo:
      if (is_5xx(code)) {
        send(ehlo, ehlo);
        state = smtp_state::ehlo_again;
      } else if (!is_2xx(code)) {
        fail(code);
      } else if (starttls) {
        send(str("STARTTLS\r\n"), str("STARTTLS\r\n"));
        state = smtp_state::tls_start;
      } else {
        login_or_envelope();
      }
      break;
    case smtp_state::ehlo_again:
      if (!is_2xx(code)) return fail(code);
      // A server that refused EHLO once: no STARTTLS, no AUTH.
      auth_method = str();
      login_or_envelope();
      break;
    case smtp_state::tls_start:
      // RFC 3207 4: only 220 starts the handshake; a 454 (TLS not available now) is transient.
      if (code != 220) return fail(code);
      tls_active = true;
      auth_method = str();
      send(ehlo, ehlo);
      state = smtp_state::ehlo_tls;
      break;
    case smtp_state::ehlo_tls:
      if (!is_2xx(code)) return fail(code);
      login_or_envelope();
      break;
    case smtp_state::auth:
      if (is_2xx(code)) {
        auth_method = str();
        mail.user = str();
        login_or_envelope();
      } else if (is_3xx(code) && auth_method == "LOGIN") {
        // Each prompt is base64 text, usually "Username:" and "Password:"; servers word them
        // differently ("User Name", "Password" and a NUL from aiosmtpd), so the decoded words
        // decide.
        str asked = base64_decode(prompt).to_lower();
        if (asked.find(str("pass")) >= 0)
          send(base64_encode(mail.password, 18) + "\r\n", "[password]\r\n");
        else if (asked.find(str("user")) >= 0)
          send(base64_encode(mail.user, 18) + "\r\n", "[user]\r\n");
      } else if (is_3xx(code)) {
        log_message(log_email, 5,
                    str_format("SMTP Server returned unexpected authentication result %d", code));
        state = smtp_state::rejected;
      } else {
        fail(code);
      }
      break;
    case smtp_state::mail_from: {
      if (!is_2xx(code)) return fail(code);
      str command = "RCPT TO:" + envelope_address(mail.to) + "\r\n";
      send(command, command);
      state = smtp_state::rcpt_to;
      break;
    }
    case smtp_state::rcpt_to:
      if (!is_2xx(code)) return fail(code);
      send(str("DATA\r\n"), str("DATA\r\n"));
      state = smtp_state::data;
      break;
    case smtp_state::data: {
      if (!is_3xx(code)) return fail(code);
      str text = message_text(int64_t(time(nullptr)));
      int32_t head = text.find(str("\r\n\r\n"));
      send(text, text.left(head + 4) + "[...]\r\n");
      state = smtp_state::message_sent;
      break;
    }
    case smtp_state::message_sent:
      if (!is_2xx(code)) return fail(code);
      send(str("QUIT\r\n"), str("QUIT\r\n"));
      state = smtp_state::quit;
      break;
    case smtp_state::quit:
      // The server has the mail once it accepted the data; QUIT's reply changes nothing.
      if (log_enabled(log_email, 8))
        log_message(log_email, 8, str_format("Sucessfully sent email to %s", mail.to));
      state = smtp_state::delivered;
      break;
    default:
      log_message(log_email, 0, "SMTP: Illegal state");
      state = smtp_state::rejected;
      break;
  }
}
