// The mail spool: every mail the exchange sends is one file in the directory "spool" (relative
// to the working directory) until the SMTP client thread has delivered it or given it up, so a
// restart loses no queued mail.
//
// Files are "spool/%07d-%02d.msg": a sequence number from "spool/index.txt" (the last one given
// out, plain decimal) and the delivery attempt. Each holds header lines ("From: ", "To: ",
// "User: ", "Password: ", "Domain: ", "Subject: ", "Content-Type: ",
// "Content-Transfer-Encoding: ", the empty ones left out but From, To, Subject and
// Content-Type), CR LF each, an empty line and the body byte for byte. Files are written mode
// 0600 (they hold the SMTP password) through a temporary file and a rename.
//
// Producers run in the control half with pbx_mutex held; the SMTP thread takes files one at a
// time. spool_mutex guards the index file and the set of spool files.
#pragma once

#include <cstdint>

#include "core/lock.h"
#include "core/str.h"

struct mail_message {
  str from;  // normalised mailbox: name "<" address ">"
  str to;
  str user;      // SMTP AUTH user; empty: no authentication
  str password;  // SMTP AUTH password
  str subject;
  str content_type;
  str body;               // as it goes on the wire after the header
  str transfer_encoding;  // empty: none
  int32_t domain = 0;     // domain whose SMTP server applies; 0: the global one
};

extern mutex spool_mutex;
// Posted once per spooled mail; the SMTP thread waits on it (at most 60 s at a time).
extern semaphore spool_semaphore;
// The spool directory, "spool" unless a test points it elsewhere before any mail is queued.
extern str spool_directory;  // guarded by spool_mutex

// The spool file text of a mail, and back. A text without the empty line ends its header at
// the end; unknown header lines are skipped.
[[nodiscard]] str format_spool_file(mail_message const& mail);
[[nodiscard]] mail_message parse_spool_file(str const& text);

// Spools one mail with attempt 00 and wakes the SMTP thread. False (and a log line) when the
// file could not be written. Takes spool_mutex.
bool queue_mail(mail_message const& mail);
// The next sequence number: reads, increments and rewrites the index file. spool_mutex held.
int64_t next_spool_number();
// The path of the spool file to deliver next (the lowest name), empty when none. spool_mutex
// held.
[[nodiscard]] str next_spool_file();

// Addresses. `parse_mail_address` takes "Name <address>", "<address>", "address" or
// "address (Name)"; false for a text without any address. `format_mail_address` is the
// normalised form, name then "<address>"; `normalize_mail_address` both (empty when it does
// not parse); `envelope_address` the address of a normalised mailbox in angle brackets.
[[nodiscard]] bool parse_mail_address(str const& text, str& name, str& address);
[[nodiscard]] str format_mail_address(str const& name, str const& address);
[[nodiscard]] str normalize_mail_address(str const& text);
[[nodiscard]] str envelope_address(str const& mailbox);
