// Start-up of the call and message lists: the call history rows of the records' mails, the
// live calls document of the call views and the loops of the page templates.
#pragma once

// Fills the hooks that reach these lists from below. Start-up only.
void register_web_lists();
