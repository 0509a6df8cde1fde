// Trunk rows: creating and updating `trunks` rows from request or form fields, the permanent
// random identifier of a new trunk, and keeping the server half informed. The server half never
// reads the store; it learns each trunk through one "SetupTrunk" bus body (and "DeleteTrunk" when
// the row goes), sent through the `bus_body_sender` hook.
//
// Control half only, with `pbx_mutex` held by the caller (`start_trunks` takes it itself).
#pragma once

#include <map>

#include "core/str.h"
#include "store/web_session.h"

class table;

// One random 16-bit group: (random AND mask) OR bits as four lower-case hex digits.
str uuid_hex_group(unsigned mask, unsigned bits);
// "urn:uuid:" and a random RFC 4122 version-4 UUID in 8-4-4-4-12 lower-case form.
str new_urn_uuid();

// Creates or updates a trunk from request fields (SOAP). The field "trunk" names the row to
// update, empty for a new one; a new row's id is written back there. Outcome in the session:
// "dom_name" (bad name), "dom_exists" (name taken in the domain), "name" after a failure.
// Returns the row id, or 0 when refused.
int create_trunk(web_session& session, std::map<str, str>& fields);
// The same from the web trunk form (password in "pass1"/"pass2", "reg_global", "use_epid").
void create_trunk_from_form(web_session& session, std::map<str, str>& form);

// Sends one trunk row to the server half as SetupTrunk.
void sync_trunk(int trunk_id);
// The change callback of the `trunks` table: SetupTrunk for a row with a name, DeleteTrunk else.
void trunks_changed(table& changed, int row_id);
// Start-up: clears every trunk's status, sends each once, then installs `trunks_changed`.
void start_trunks();

// The bus bodies, built as the server half reads them.
struct setup_trunk_values {
  str id, name, display, account, registrar, user, password, outbound_proxy, keepalive, rfcrtp,
      analog, dtmf, use_uuid, ring180, request_timeout, domains, uuid, require, expires, icid,
      direction, did, country_code, area_code;
};
str setup_trunk_body(setup_trunk_values const& v);
str delete_trunk_body(str const& id);
void ctrl_send_setup_trunk(setup_trunk_values const& v);
void ctrl_send_delete_trunk(str const& id);

// Makes the trunk's CO-line accounts match the blank-separated list of names (each optionally
// ":type"); `dialog_permission` goes into each account's `dialog_subscribe`.
void set_trunk_co_lines(int trunk_id, str const& co_lines, str const& dialog_permission);
