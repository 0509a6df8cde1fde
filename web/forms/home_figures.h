// The live figures of the administrator's and the domain administrator's home pages, as one
// template command:
//   {live_figures SCOPE KEY ...}
// SCOPE is "system" (every domain) or "domain" (the session's domain). Each KEY gives one list
// item: the figure, the page's translation of KEY as its label, and a link to the page that lists
// what the figure counts. The keys:
//   phones       registered phones (registrations of the extensions in scope)
//   accounts     accounts of the domain
//   calls        calls now (one per call, not per leg)
//   calls_today  call records since local midnight
//   mail_queue   mails waiting in the spool
//   free_space   free space of the working directory's file system, in percent
//   uptime       days, hours and minutes since start ("days_short" of the page: the unit)
//   checks       one warning item per configuration check still open (its label is the page's
//                translation of "warn_" and the check's name), nothing when all are done
// A KEY written KEY=LABEL takes its label from the page's LABEL instead. Unknown keys give
// nothing. Figures are plain numbers, so a page reads the same in every
// language. Nothing here checks the session's access level: the pages guard themselves.
//
// Web connection thread, pbx_mutex held (the spool count takes spool_mutex, a leaf).
#pragma once

#include "core/str.h"
#include "web/templates/template_request.h"

int command_live_figures(template_request& r, str const& command, str const& page);

// The mails in the spool directory ("*.msg" files). Takes spool_mutex.
[[nodiscard]] int spooled_mail_count();
