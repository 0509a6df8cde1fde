// Per-extension permission lists: an extension setting such as "picom" (whom the extension may
// call by intercom) or "disturb" (who may ring it despite do-not-disturb) holds "*" or
// blank-separated number patterns. Control half, pbx_mutex held.
#pragma once

#include "core/str.h"

// True when `account`'s extension setting `column` is "*" or one of its patterns matches the
// primary name of `other` (core/wildcard.h); false for an empty setting.
bool account_permits(int account, int other, str const& column);
