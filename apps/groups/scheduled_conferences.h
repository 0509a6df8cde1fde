// Scheduled conferences: bookings of a conference room whose `conferences` `type` is
// "scheduled". Each booking is a `schedules` row with two fresh PINs; only its moderator (the
// booking account) sees and manages it. A booking's chair PIN (`mpin`) is the conference's key
// and names its recording, "recordings/conference<mpin>.wav".
//
// Times are typed in the booking user's time zone: the date as month/day[/year] (a year below
// 100 is 2000 and more; none, or an empty date, the current one), the time as hour[:minute
// [:second]] in 24-hour form or with AM/PM (also "a"/"p", any case): 12 AM is midnight, 12 PM
// noon, hours above 12 with AM/PM are refused. A booking whose end is not after its start is
// refused, and so are invitation addresses that are neither an account of the domain nor a
// plain mail address.
//
// Control half only, with pbx_mutex held (web connection threads).
#pragma once

#include <vector>

#include "core/str.h"

// Stores a booking and mails its invitations; logs why when it stores nothing. `user` is the
// booking account's id as text, `room` the room's alias name in the user's domain.
void create_scheduled_conference(str const& user, str const& room, str const& date,
                                 str const& start, str const& end, str const& title,
                                 str const& addresses, str const& record);
// Seconds since 1970 of a local date and time in the zone; 0 when they give no valid time.
uint32_t parse_conference_time(str const& zone, str const& date, str const& time);

// The table cells of each booking of `moderator` (account id as text), ordered by start, then by
// row id: name (" (R)" when recorded), start as local "month/day/year hh:mm:ss", room alias,
// chair PIN, participant PIN, and the links to delete ("$d" stands for the delete image), to
// download the calendar entry and, when the recording exists, to download it. `page` is the
// requested file name (up to "?", without leading "/"). Finished bookings older than setting
// conf_expiry are deleted on the way, unless they are recorded.
std::vector<str> scheduled_conference_rows(str const& page, str const& moderator);
// An HTML selection of the scheduled rooms of the account's domain; the single choice "-" with
// the label when there is none.
str conference_select_html(int account, str const& element, str const& label);
// The same for the rooms of a domain.
str conference_rooms_select_html(int domain, str const& element, str const& label);
// Deletes the booking and its recording file (silently when there is none).
void delete_scheduled_conference(int schedule);

// Fills the store's booking deleter and the time services (start-up).
void register_scheduled_conferences();
