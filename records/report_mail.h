// The daily report mails, HTML pages made from mail templates:
//   - the call report of a domain or of one account (template "email_cdr.htm"): the calls of
//     the report day as table rows with their count and talk total;
//   - the queue report of an agent group (template "email_queue.htm"), which the call report
//     hands an agent group over to;
//   - the performance report to the administrators (template "email_performance.htm") with
//     the three usage graphs as inline BMP parts ("performance.bmp", "calls.bmp",
//     "registrations.bmp" by Content-ID).
//
// The report day is the calendar day of the moment 12 hours before now in the report's time
// zone, so a report sent at 00:05 covers the day that just ended and one sent at 23:58 the day
// that is ending.
//
// Control half, pbx_mutex held (housekeeping thread, performance sampler, web forms). The mails
// go to the spool, one per recipient.
#pragma once

#include <cstdint>
#include <map>

#include "core/str.h"
#include "records/mail_template.h"

// Mails the call report of the domain (account 0) or of the account to each ";"-separated
// address of `addresses` (words that are no mail address are skipped), from the domain's sender
// (or the global one when email_global is "true"). An agent group gets its queue report.
void send_cdr_email(int domain, int account, str const& addresses);

// Mails the queue report of agent group `account` to each address of `addresses`.
void send_queue_email(int account, str const& addresses);

// Mails the performance report with the three graphs (BMP file bytes) to each address, from
// the global sender. False, with nothing sent, when setting email_from holds no sender.
bool send_performance_email(str const& addresses, str const& performance, str const& calls,
                            str const& registrations);

// The variables of the call report of the domain or account (tests read them).
[[nodiscard]] mail_variables cdr_report_variables(int domain, int account);

// The report day "yyyy/mm/dd" of wall-clock second `now` in the account's zone (an extension's
// own, else its domain's), in the domain's zone for account 0, or with domain 0 and account 0
// in the system zone.
[[nodiscard]] str report_day(int64_t now, int domain, int account);

// The largest number of rows a call report lists (setting cdr_email_size; 1000 when empty, 0
// when it is no number, at most 5,000 so that a typing error cannot make a mail of megabytes).
[[nodiscard]] int cdr_report_row_limit();

// ---- Sources in the layers above, filled at start-up; read without a lock.

// Fills the agent group's report variables ("date", "calls", "agents", the totals); `daily`:
// the day of 30 minutes ago in the system zone; `rows`: one row per call in "calls". Null: the
// queue report holds only its name and language.
extern void (*acd_report_source)(int group, std::map<str, str>& variables, bool daily,
                                 bool rows);
// Wall-clock seconds; now_seconds unless a test fixes the clock.
extern int64_t (*report_mail_clock)();
