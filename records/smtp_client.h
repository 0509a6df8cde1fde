// The SMTP client (RFC 5321): one thread that delivers the spooled mails one at a time, each
// over a TCP connection of its own to the SMTP server of setting email_smtp (host, optional
// ":port", 25 by default), with AUTH PLAIN or LOGIN (RFC 4954) when the mail names a user and
// the server offers one of them. STARTTLS is not spoken: the TLS engine knows only suites that
// current servers refuse, so the mail goes in the clear (keep the server on a trusted network).
//
// A delivered mail, and a mail the server refuses (5xx, or any code out of turn), leaves the
// spool; a session that breaks off (no server, a closed connection, 120 s without a reply) is
// tried again under a new sequence number, up to 50 times, five seconds after the failure.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/str.h"
#include "records/mail_spool.h"

enum class smtp_state {
  greeting,
  ehlo,
  ehlo_again,
  auth,
  mail_from,
  rcpt_to,
  data,
  message_sent,
  quit,
  rejected,   // end: the mail is dropped
  aborted,    // end: the session broke off; the mail is retried
  delivered,  // end
};

// One SMTP session's dialogue, stepped with every piece of text the server sends; what the
// client is to send accumulates in `output`. Pure: no socket, no lock.
struct smtp_session {
  mail_message mail;
  smtp_state state = smtp_state::greeting;
  str buffer;       // received text not yet taken as lines
  str auth_method;  // "PLAIN", "LOGIN" or empty, from the EHLO reply
  str output;       // to be sent

  void receive(str const& piece);
  [[nodiscard]] bool finished() const {
    return state == smtp_state::rejected || state == smtp_state::aborted ||
           state == smtp_state::delivered;
  }
  // The whole message after DATA: header lines, the body, the end mark.
  [[nodiscard]] str message_text() const;
};

// Takes whole lines of one reply from `buffer`; the reply code once its final line ("NNN "
// form) was taken, 0 while incomplete. `method` gets "PLAIN" or "LOGIN" from an AUTH line.
int parse_ehlo_reply(str& buffer, str& method);

// Delivery counters (SMTP thread writes, others read).
extern std::atomic<int32_t> email_sent_count;
extern std::atomic<int32_t> email_failed_count;
extern std::atomic<int32_t> email_last_failed;

// Delivers every mail in the spool now, on the calling thread (the SMTP thread, tests); false
// when the spool was left as it is because no server is configured.
bool deliver_spool();
// The thread body: waits on spool_semaphore (60 s at most) and delivers the spool. Never
// returns.
[[noreturn]] void run_smtp_client();
