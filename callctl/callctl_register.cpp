#include "callctl/callctl_register.h"

#include "apps/extcall/co_lines.h"
#include "bus/bus.h"
#include "callctl/call_rows.h"
#include "callctl/dialog_policy.h"
#include "callctl/incoming_call.h"
#include "store/schema.h"

void ctrl_on_get_dialog_policy(str const& body) {
  bus_fields f(body);
  dialog_policy_request request;
  request.call_id = f.text("Call-ID");
  request.from = f.text("From");
  request.to = f.text("To");
  request.transport = f.text("Transport");
  request.trunk = f.text("Trunk");
  handle_dialog_policy(request);
}

void ctrl_on_get_dialog_state(str const& body) {
  bus_fields f(body);
  dialog_state_request request;
  request.call_id = f.text("Call-ID");
  request.uri = f.text("URI");
  request.from = f.text("From");
  request.to = f.text("To");
  request.trunk = f.text("Trunk");
  request.replaces = f.text("Replaces");
  request.codec = f.text("Codec");
  request.identity = f.text("Identity");
  request.id = f.text("Id");
  request.transport = f.text("Transport");
  request.privacy = f.flag("Privacy");
  // A request without a key cannot be answered or stored; the server half never sends one.
  if (request.call_id.is_empty()) return;
  handle_incoming_call(request);
}

void ctrl_on_dialog_end(str const& body) {
  bus_fields f(body);
  int row = find_call_row(f.text("Call-ID"));
  if (row == 0) return;
  calls.remove_row(row);
  release_call_co_line(row);
}

void callctl_register() {
  co_line_release_notifier = notify_co_line_account;
  ctrl_handlers.ctrl_on_get_dialog_policy = ctrl_on_get_dialog_policy;
  ctrl_handlers.ctrl_on_get_dialog_state = ctrl_on_get_dialog_state;
  ctrl_handlers.ctrl_on_dialog_end = ctrl_on_dialog_end;
}
