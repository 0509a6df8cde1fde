// Services of higher subsystems that the store calls upward. The store cannot include those
// subsystems, so each service is a plain function pointer that its owner registers at start-up,
// before the settings are loaded. Every hook may be left null: the store then does the least the
// service asks (documented per hook) and goes on.
//
// The pointers are written once at start-up, before any worker thread exists, and only read
// afterwards; they need no lock.
#pragma once

#include <cstdint>

#include "core/setting_names.h"
#include "core/str.h"

// Makes a PEM text (certificate and RSA key) the server's TLS identity; with fallback, a text
// without both parts loads the built-in pair. Called by set_setting when http_cert_file changes,
// after settings_mutex is released. Null: the change is stored and nothing is reloaded.
extern void (*server_certificate_loader)(str const& pem, bool fallback);

// Rebuilds the codec preference list from get_setting(setting::codec_preference). The registered
// function must take srv_run_mutex itself (set_setting calls it with pbx_mutex held and
// settings_mutex released, so the lock order pbx_mutex before srv_run_mutex holds). Null: nothing
// happens.
extern void (*codec_preferences_loader)();

// Reads a file of the web server's html directory or built-in file registry; "" when unknown.
// Null: the working directory is not consulted and the result is "".
extern str (*web_file_reader)(str const& name);

// Restarts the logic of the exchange on the configuration now on disk: ends the calls, resets the
// server half, reloads the settings and every table, reopens the SIP ports. Called by a
// configuration restore with pbx_mutex held. Null: the store reloads the settings and the tables
// itself (load_settings, load_database).
extern void (*system_restart_hook)();

// The product identity text that a branding setting holds by default (app_login_text to
// app_product: login word, footer, product link, help link, user agent, product name); "" for
// other settings.
void branding_text(str& out, setting which);

// ---- Services of the call-handling subsystems that the administration code reaches upward.

// Rewrites a number of digits into global form ("+", country code, national number) by the
// rules of the given country code; returns the number unchanged when no rule fits. Called only
// for texts of more than 5 digits. Null: numbers stay as they are.
extern str (*number_globaliser)(str const& country_code, str const& area_code, str const& number);

// Formats a global number ("+...") for display in the given domain's country. Null: unchanged.
extern str (*number_display_formatter)(int domain_id, str const& number);

// Queues a body of the internal control bus (an "sns:..." element) for the server half.
// Null: the body is dropped.
extern void (*bus_body_sender)(str const& body);

// Wake-up and callback timers: queue one timed call due at `due_ms` (wall clock, milliseconds),
// or drop the first queued one of the account and purpose. Null: nothing is queued.
extern void (*timed_call_scheduler)(int64_t due_ms, int account, str const& purpose,
                                    str const& destination, str const& extra);
extern void (*timed_call_canceller)(int account, str const& purpose);

// Sends the state of the account's do-not-disturb, login and redirect keys to the phones and
// wakes its web long-poll waiters. Null: nothing is sent.
extern void (*account_buttons_refresher)(int account);
// Sends the account's current password to the server half for each of its live registrations.
// Null: nothing is sent.
extern void (*registration_password_pusher)(int account);
// Mails an extension its status page when it asked for such mails. Null: no mail.
extern void (*extension_status_mailer)(int account);
// Deletes a scheduled conference row with its recording. Null: the row alone is removed.
extern void (*scheduled_conference_deleter)(int schedule_row);
// The account's time zone name, for wake-up times. Null: the empty text (local time).
extern str (*account_timezone_source)(int account);
// The domain's time zone name (its own, else the system's), for the lists and mails of a
// domain. Null: the empty text, which the time texts read as the system zone.
extern str (*domain_timezone_source)(int domain);
// The time-zone service: the first second at or after `now` (seconds since the epoch) at which
// the wall clock of `zone` shows `minute_of_day` with the seconds of `now`, daylight saving
// included. Null: the server's local time.
extern int64_t (*zone_time_of_day_source)(str const& zone, int64_t now, int minute_of_day);
