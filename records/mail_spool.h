// The mail spool: every mail the exchange sends is one file in the directory "spool" (relative
// to the working directory) until the SMTP client thread has delivered it or given it up, so a
// restart loses no queued mail.
//
// Files are "spool/%07d-%02d.msg": a sequence number from "spool/index.txt" (the last one given
// out, plain decimal) and the delivery attempt. Each holds header lines ("From: ", "To: ",
// "User: ", "Password: ", "Domain: ", "Subject: ", "Content-Type: ",
// "Content-Transfer-Encoding: ", "Not-Before: ", the empty ones left out but From, To, Subject
// and Content-Type), CR LF each, an empty line and the body byte for byte. Files are mode 0600
// (they hold the SMTP password).
//
// A spool file never replaces another: it is written under a temporary name and linked to its
// final name, which fails when the name is taken, and the next number is tried. So a lost
// "index.txt" (numbering starting again at 1) cannot overwrite a pending mail, and a reader
// never sees a half-written one.
//
// Producers run in the control half with pbx_mutex held; the SMTP thread takes files one at a
// time. spool_mutex guards the index file and the set of spool files; it is a leaf (taken after
// pbx_mutex, nothing locked inside it).
#pragma once

#include <cstdint>
#include <vector>

#include "core/lock.h"
#include "core/str.h"

struct mail_message {
  str from;  // normalised mailbox: name "<" address ">"
  str to;
  str user;      // SMTP AUTH user; empty: no authentication
  str password;  // SMTP AUTH password
  str subject;   // UTF-8
  str content_type;
  str body;               // as it goes on the wire after the header (before dot-stuffing)
  str transfer_encoding;  // empty: none
  int32_t domain = 0;     // domain whose SMTP server applies; 0: the global one
  // Wall-clock seconds before which the SMTP thread does not try the mail (the back-off of a
  // retry); 0: at once.
  int64_t not_before = 0;
};

extern mutex spool_mutex;
// Posted once per spooled mail; the SMTP thread waits on it (at most 60 s at a time).
extern semaphore spool_semaphore;
// The spool directory, "spool" unless a test points it elsewhere before any mail is queued.
extern str spool_directory;  // guarded by spool_mutex

// The spool file text of a mail, and back. Header values are single lines: CR and LF in them
// become blanks and NUL bytes are dropped (they hold caller text such as a caller's name). A
// text without the empty line ends its header at the end; unknown header lines are skipped.
[[nodiscard]] str format_spool_file(mail_message const& mail);
[[nodiscard]] mail_message parse_spool_file(str const& text);

// Spools one mail with attempt 00 and wakes the SMTP thread. False, with a log line, when from
// or to is empty ("Dont send email because To/From header is empty") or the file could not be
// written. `from` and `to` must be normalised. Takes spool_mutex.
bool queue_mail(mail_message const& mail);
bool queue_mail(int domain, str const& from, str const& to, str const& user, str const& password,
                str const& subject, str const& content_type, str const& transfer_encoding,
                str const& body);

// Mails one recipient text (any form parse_mail_address takes) from the domain's sender, user
// and password (columns email_from, email_user, email_pass of the domains row), or the global
// ones (settings email_from, email_user, email_pass) when setting email_global is "true".
// Control half, pbx_mutex held.
bool mail_to_address(int domain, str const& to, str const& subject, str const& content_type,
                     str const& transfer_encoding, str const& body);
// Mails every address of the account's extension setting "email_address" (";"-separated) the
// same way, from the account's domain. False when the account, its domain, the sender or every
// address is missing. Control half, pbx_mutex held.
bool mail_to_account(int account, str const& subject, str const& content_type,
                     str const& transfer_encoding, str const& body);
// The same, giving the number of mails queued (a mail that carries a file to delete afterwards
// is done when each of its copies is).
int mail_copies_to_account(int account, str const& subject, str const& content_type,
                           str const& transfer_encoding, str const& body);

// Writes `text` as the spool file "%07d-%02d.msg" with the next free sequence number and the
// given attempt; the path, empty (logged) when it could not be written. spool_mutex held.
[[nodiscard]] str store_spool_file(str const& text, int attempt);
// Removes temporary files a crash left while a spool file was being written (never a ".msg"
// file). Takes spool_mutex; the SMTP thread calls it once when it starts.
void remove_stale_spool_files();
// The next sequence number: reads, increments and rewrites the index file. spool_mutex held.
int64_t next_spool_number();
// The spool files, oldest first (sequence numbers grow past seven digits: a shorter name is
// older). spool_mutex held.
[[nodiscard]] std::vector<str> spool_files();
// The first of them, empty when none. spool_mutex held.
[[nodiscard]] str next_spool_file();
// The attempt number of a spool file path ("spool/0000012-03.msg" gives 3; no "-" gives 0).
[[nodiscard]] int spool_attempt(str const& path);

// Addresses. `parse_mail_address` takes "Name <address>", "\"Quoted, Name\" <address>",
// "<address>", "[address]" and a bare address; false for a text without any address, an
// unclosed quote, or an address holding a blank, a bracket or a control byte (it would break
// the envelope command). `format_mail_address` is the normalised form, name then "<address>";
// `normalize_mail_address` both (empty when it does not parse); `envelope_address` the address
// of a normalised mailbox in angle brackets ("<>" when there is none); `bracket_address` a text
// in angle brackets unless it already begins with "<".
[[nodiscard]] bool parse_mail_address(str const& text, str& name, str& address);
[[nodiscard]] str format_mail_address(str const& name, str const& address);
[[nodiscard]] str normalize_mail_address(str const& text);
[[nodiscard]] str envelope_address(str const& mailbox);
[[nodiscard]] str bracket_address(str const& text);

// The text before the first CR LF, removed from `buffer` with the CR LF; empty (buffer kept)
// while no complete line is there. `complete` tells an empty line from none.
[[nodiscard]] str take_crlf_line(str& buffer, bool* complete = nullptr);
