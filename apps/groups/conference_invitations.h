// The texts that leave the exchange about conferences: the iCalendar entry of a booking (method
// PUBLISH, downloaded by its moderator), the personal invitations of a booking (one mail per
// address, method REQUEST, with the recipient's role and PIN), and the participant list of a
// running conference mailed to its chair.
//
// The wording comes from the domain's mail templates: "email_conference.txt" gives the lines
// SUBJECT, SUMMARY, DESCRIPTION and LOCATION (variables name, room, number, pin, role, lang),
// "email_confstat.htm" the list mail (conference, participants, user, lang; its title is the
// subject). Calendar values are escaped as RFC 5545 3.3.11 asks and every content line is folded
// at 75 octets between characters (3.1), so a calendar program gets the values back exactly.
// One booking has one event UID, in the download and in every invitation; it is made from the
// domain, the room and the booking's row id, never from a PIN.
//
// Control half only, with pbx_mutex held. Mails are only queued.
#pragma once

#include "core/str.h"

class conference_call;

// "20240305T140709Z": the UTC form of a time given as decimal seconds since 1970 (no digits: 0).
str ical_utc_time(str const& seconds);
// A TEXT value: backslash, ";" and "," get a backslash before them, a line end (CR LF, LF or a
// lone CR) becomes "\n".
str ical_escape(str const& text);
// One content line folded: at most 75 octets per line, continuation lines begin with one blank,
// never cut inside a UTF-8 sequence. Unfolding (removing CR LF and one blank) restores it.
str ical_fold(str const& line);
// A plain mail address "local@domain" out of an address text ("Name <a@b>" gives "a@b"); empty
// when there is none or it holds anything that could end a calendar property or a mail header
// (blanks, CR, LF, ";", ",", quotes, angle brackets, control bytes).
str plain_mail_address(str const& text);

// The event UID of booking `schedule` (32 upper-case hex digits).
str conference_event_uid(int schedule);

// The calendar text (method PUBLISH) of booking `schedule`; empty, logged, when its start, end
// or moderator is missing.
str send_conference_invitation(int schedule);
// Mails every address of the booking's `emails` its invitation.
void send_conference_request(int schedule);
// Mails the list of the conference's participants to the account.
void send_conference_statistics(conference_call const& call, int account);
