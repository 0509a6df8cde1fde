// The template commands of the administration lists and edit forms of this folder (trunks,
// rates, dial plans, domains, address books, calls, button lists). Start-up only.
#pragma once

void register_admin_commands();
