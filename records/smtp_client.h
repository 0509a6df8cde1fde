// The SMTP client (RFC 5321): one thread that delivers the spooled mails one at a time, each
// over a TCP connection of its own to the SMTP server of the mail's domain (its column
// email_smtp) or of setting email_smtp: host, optional ":port" (25 by default), an IPv6
// address in brackets. It speaks STARTTLS (RFC 3207) when setting smtp_starttls is "true" and
// the server offers it, and AUTH PLAIN or LOGIN (RFC 4954) when the mail names a user and the
// server offers one of them.
//
// STARTTLS runs the TLS engine's client: TLS 1.0 with AES-CBC (or the older suites), and the
// server's certificate must chain to a root of the "certs" directory and name the host of the
// server text. Servers that require TLS 1.2 or later refuse the handshake; the mail is then
// retried and finally given up. With smtp_starttls "true" a server that offers no STARTTLS
// (or a path that strips the offer) never sees the credentials: the session stops before AUTH.
//
// Outcomes: a delivered mail leaves the spool; a 5xx (or a code out of turn) rejects it, and it
// leaves the spool too; a 4xx or a session that breaks off (no answer within the reply time,
// a closed connection, a failed TLS handshake, an unresolvable host) is tried again later,
// backing off from 5 s and doubling up to an hour between tries, under a new sequence number,
// until attempt 50 has failed too: then it is given up ("SMTP: Giving up mail to %s"). A mail
// whose server is not configured stays in the spool and the others go on.
//
// Each finished mail (sent, rejected or given up) is reported to the control half: a zero-delay
// task on http_thread_queue runs mail_outcome_listener there with pbx_mutex held.
//
// Attachments: in a multipart/mixed mail, a part of type audio/wav whose body is a file path
// (and "true" or "false", whether its owner wants it deleted once the mail is done) is replaced
// by the base64 text of that file when sent. Only files under "recordings/" (call recordings
// and voicemail) are read, never a path with a ".." part; the SMTP client deletes nothing: the
// outcome report names the attachments and their flags, and their owner acts on them.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/str.h"
#include "records/mail_spool.h"

enum class smtp_state {
  greeting,
  ehlo,
  ehlo_again,  // EHLO sent once more after a 5xx to the first
  tls_start,   // STARTTLS sent
  ehlo_tls,    // EHLO sent over TLS
  auth,
  mail_from,
  rcpt_to,
  data,
  message_sent,
  quit,
  rejected,   // end: the mail is dropped
  aborted,    // end: the session broke off or the server said 4xx; the mail is retried
  delivered,  // end
};

// What the lines of one reply said so far; a reply may come over several reads.
struct smtp_reply {
  str first_line;  // the reply's first line (a 334 prompt is its second word)
  str method;      // "PLAIN" or "LOGIN" from an AUTH line; empty: neither offered
  bool auth_line = false;
  bool starttls = false;  // a STARTTLS line was there
};

// Takes whole lines of one reply from `buffer`, noting them in `reply`; the reply code once its
// final line ("NNN text" or a bare "NNN") was taken, 0 while incomplete. The caller starts each
// reply with an empty `reply`.
int parse_ehlo_reply(str& buffer, smtp_reply& reply);

// One SMTP session's dialogue, stepped with every piece of text the server sends; what the
// client is to send accumulates in `output`. Pure: no socket, no lock, no setting (the owner
// fills `tls_wanted` from smtp_starttls).
struct smtp_session {
  mail_message mail;
  smtp_state state = smtp_state::greeting;
  bool tls_wanted = false;  // setting smtp_starttls is "true"
  bool tls_active = false;  // the server said 220 to STARTTLS: from now on everything is TLS
  str buffer;               // received text not yet taken as lines
  str auth_method;          // "PLAIN", "LOGIN" or empty, from the last EHLO reply
  bool starttls = false;    // offered by the server and wanted
  smtp_reply reply;         // the reply being read
  str output;               // to be sent (plaintext; the owner encrypts it once tls_active)
  str output_log;           // the same for the log, credentials left out

  void receive(str const& piece);
  [[nodiscard]] bool finished() const {
    return state == smtp_state::rejected || state == smtp_state::aborted ||
           state == smtp_state::delivered;
  }
  // The whole message after DATA: header lines, the dot-stuffed body, the end mark.
  [[nodiscard]] str message_text(int64_t now) const;

private:
  void step(int code, str const& prompt);
  void send(str const& text, str const& log_text);
  void login_or_envelope();
  void fail(int code);
};

// Delivery counters (SMTP thread writes, the status page and the SNMP agent read).
extern std::atomic<int32_t> email_sent_count;
extern std::atomic<int32_t> email_failed_count;  // failed attempts of any kind
extern std::atomic<int32_t> email_last_failed;   // 1 after a failed attempt, 0 after a delivery

// How long the client waits for the next reply (120 s; tests shorten it).
extern std::atomic<int32_t> smtp_reply_timeout_ms;

// The report of one finished mail, on the control timer thread with pbx_mutex held: outcome
// "sent", "rejected" or "given up", the recipient, and the attachments, one line each: the
// path, a blank and the owner's flag ("true": the owner wanted it deleted after the mail).
// Null: the outcome is only logged. Filled at start-up.
extern void (*mail_outcome_listener)(str const& outcome, str const& to, str const& attachments);

// Delivers every due mail of the spool, on the calling thread (the SMTP thread, tests). The
// result is the number of milliseconds until the next retry is due, -1 when none waits.
int64_t deliver_spool();
// The thread body: waits on spool_semaphore (60 s at most, less when a retry falls due
// sooner) and delivers the spool. Never returns.
[[noreturn]] void run_smtp_client();

// The body of a multipart/mixed mail with its attachment references replaced by the files'
// base64 text; `attachments` gets the reference lines (path and flag). Other mails unchanged.
[[nodiscard]] str expand_attachments(mail_message const& mail, str& attachments);
