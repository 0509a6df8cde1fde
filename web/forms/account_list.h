// The rows of the accounts page: one page of 25 names of the session's domain, one row per
// name, with the account's type and name, a short live status (registrations, messages,
// do-not-disturb, service flag, CO line use) and the edit and delete links.
//
// Web connection thread, pbx_mutex held. Listing has the side effects of the lookups it makes:
// expired registrations and stale message rows go, a timed-out CO line seizure is released.
#pragma once

#include <map>

#include "core/str.h"
#include "store/web_session.h"

// `edit_pages` maps an account type to the page that edits it ("-": no links; a type missing
// from it is not listed), `labels` a type to the text of the type column. Rows are ordered by
// name, from the session's "skip" (a negative one counts as 0), at most 25.
str html_account_list(web_session& session, str const& page,
                      std::map<str, str> const& edit_pages, std::map<str, str> const& labels);

// The status cell of an extension and of a CO line account (tests). With a language, the units
// and the do-not-disturb mark's text come from the dictionary (section "account_list").
str extension_status_text(int account);
str extension_status_text(int account, str const& language);
str co_line_status_text(int account, str const& alias_display);
