// The form actions of the user and group pages: the address book (searchadrbook, addadrbook,
// loadadrbook, adrbookdel), the account's live state (sendim, clearreg, welcome, checksync, sq,
// msgdel), conferences (addconf, delete_conf, sched_conf, load_conf), button lists (addbutton,
// bd, bc) and the phone button profiles (savebutton, editbutton). The dispatcher
// (form_actions.h) chooses them; each checks the rows it changes against the session's domain
// and account, since the ids come from the browser.
//
// A refused or bounded action logs why (web category) and leaves a key of the page's dictionary
// section in a session variable ("adrbook_error", "im_error", "button_error") with, where it
// helps, a count ("adrbook_imported", "adrbook_skipped", "im_delivered").
//
// Web connection thread, pbx_mutex held.
#pragma once

#include "core/str.h"
#include "store/web_session.h"
#include "web/server/web_services.h"

// Fills the actions above. Start-up only.
void register_user_actions();

// Bounds of what one request may change.
int const max_adrbook_import_entries = 5000;  // entries of one CSV import
int const max_adrbook_field = 256;            // bytes of one address book value
int const max_instant_message = 4096;         // bytes of a typed instant message
int const max_instant_destinations = 50;      // names one message goes to
int const max_profile_keys = 500;             // key rows of one button list form

// The button list edit form ("savebutton"): a user's own list, else the posted list of the
// session domain, with its keys. The choice of an account's list ("editbutton"): the shared
// lists of the account's domain or the account's own list.
void save_button_profile(web_session& session, parameter_map const& fields);
void choose_button_profile(web_session& session, parameter_map const& fields);
