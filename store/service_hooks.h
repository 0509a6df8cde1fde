// Services of higher subsystems that the store calls upward. The store cannot include those
// subsystems, so each service is a plain function pointer that its owner registers at start-up,
// before the settings are loaded. Every hook may be left null: the store then does the least the
// service asks (documented per hook) and goes on.
//
// The pointers are written once at start-up, before any worker thread exists, and only read
// afterwards; they need no lock.
#pragma once

#include "core/str.h"

// Makes a PEM text (certificate and RSA key) the server's TLS identity; with fallback, a text
// without both parts loads the built-in pair. Called by set_setting when http_cert_file changes,
// after settings_mutex is released. Null: the change is stored and nothing is reloaded.
extern void (*server_certificate_loader)(str const& pem, bool fallback);

// Rebuilds the codec preference list from get_setting(114). The registered function must take
// srv_run_mutex itself (set_setting calls it with pbx_mutex held and settings_mutex released,
// so the lock order pbx_mutex before srv_run_mutex holds). Null: nothing happens.
extern void (*codec_preferences_loader)();

// Reads a file of the web server's html directory or built-in file registry; "" when unknown.
// Null: the working directory is not consulted and the result is "".
extern str (*web_file_reader)(str const& name);

// The product identity texts of settings 168 to 173 (login word, footer, product link, help
// link, user agent, product name); "" for other numbers. Null: the built-in texts below.
extern void (*branding_text_source)(str& out, int setting);

// Restarts the logic of the exchange on the configuration now on disk: ends the calls, resets the
// server half, reloads the settings and every table, reopens the SIP ports. Called by a
// configuration restore with pbx_mutex held. Null: the store reloads the settings and the tables
// itself (load_settings, load_database).
extern void (*system_restart_hook)();

// The branding text of a setting through the hook, or the built-in text when none is registered.
void branding_text(str& out, int setting);
