/*
 * Brings everyone who watches an account up to date after its calls change. notify_account_state
 * is the centre: it collects the account's dialog entries, compares them with the rows kept in
 * lamps and, on a difference, stores the new list and sends the documents. The keys, the
 * extension's call count, the queue status and the waiters follow whether or not documents went
 * out. release_co_line and notify_account_changed both end in that same call.
 */
#include "presence/account_state.h"

#include <charconv>

#include "callctl/call_applications.h"
#include "callctl/call_rows.h"
#include "presence/button_records.h"
#include "presence/event_delivery.h"
#include "presence/presence_hooks.h"
#include "presence/registration_lookup.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/domain_names.h"
#include "store/extension_settings.h"
#include "store/schema.h"
#include "store/table.h"

namespace {

str const dialog_type("application/dialog-info+xml");
// Texts every notification passes, each made once instead of a block per use.
str const dialog_event("dialog");
str const column_user("user");

// One document per subscription of the set, each with its own version; x-tapi rows get the
// line state of the entries' calls instead.
void send_documents(int account, std::set<int> const& set, std::vector<dialog_entry> const& list) {
  // The elements are the same for every dialog subscriber, so they are built once, at the first
  // row that needs them, and not at all when the set holds only x-tapi rows. With stored versions
  // 4 and 9, two rows get documents 5 and 10 around the same elements.
  str elements, entity;
  bool built = false;
  for (int row : set) {
    str event = registrations.get(row, "event");
    if (event == "x-tapi") {
      for (dialog_entry const& e : list) {
        if (e.call == 0) continue;
        str tapi = calls.get(e.call, "tapi");
        if (!tapi.is_empty() && tapi_call_state_sender != nullptr) tapi_call_state_sender(e.call, tapi);
      }
      continue;
    }
    if (!built) {
      int domain = user_domain(account);
      for (dialog_entry const& e : list) elements += dialog_info_lamp_element(e, domain);
      entity = user_uri(account, 0);
      built = true;
    }
    int version = registrations.get_int(row, "dv") + 1;
    registrations.set(row, "dv", id_text(version));
    send_notify_to_subscribers(account, row, event, dialog_type,
                               dialog_info_document(version, entity, elements));
  }
}

void update_connected_calls(int account) {
  int n = count_connected_calls(account);
  // Most state changes of a call leave the count as it was; an equal text changes nothing. The
  // cell is read in place, against the count's digits on the stack, before the call-backs run.
  char digits[16];
  *std::to_chars(digits, digits + sizeof digits - 1, n).ptr = 0;
  int const row = extension_row(account);
  bool const same = extensions.get_equals(row, "active_calls", digits);
  // The old count is read before the cell is written, because only a fall to zero has the
  // callbacks checked: 1 to 0 does, 2 to 1 and 0 to 0 do not. The check runs while the cell still
  // holds the old count.
  int old = extensions.get_int(row, "active_calls");
  if (n == 0 && old != 0 && check_auto_callbacks != nullptr) check_auto_callbacks(account);
  if (!same) set_extension_value(account, str("active_calls"), str(digits));
}

}  // namespace

void notify_account_state(int account, int subscription) {
  std::set<int> set;
  if (subscription != 0)
    set.insert(subscription);
  else if (account != 0)
    set = find_registrations(account, dialog_event);
  // An account without watchers keeps no lamps, so no outdated list stays behind for a later
  // comparison.
  if (set.empty()) {
    clear_lamps(account);
  } else {
    std::vector<dialog_entry> list;
    collect_dialogs(list, account);
    // The comparison has to come before store_lamps, which replaces the rows it reads. A request
    // for one subscription skips it.
    if (subscription != 0 || !lamps_unchanged(list, account)) {
      store_lamps(list, account);
      send_documents(account, set, list);
    }
  }
  if (account != 0) {
    // Most accounts show on no key.
    if (buttons.size() != 0)
      for (int key : buttons.select(column_user, id_text(account), no_limit, 0, false))
        send_button_state(key, subscription != 0);
    bool const extension = users.get_equals(account, "type", "extensions");
    bool const acd = !extension && users.get_equals(account, "type", "acds");
    if (extension) update_connected_calls(account);
    if (acd && call_apps.acd_publish_queue_status != nullptr)
      call_apps.acd_publish_queue_status(account);
  }
  if (account_state_waiters_waker != nullptr) account_state_waiters_waker(account);
}

void notify_account_changed(int account) { notify_account_state(account, 0); }

void release_co_line(int line) {
  // Both cells are emptied before the notification, so whatever reads the line during it finds
  // them cleared.
  colines.set(line, "user", str());
  colines.set(line, "ts", str());
  notify_account_state(users.find_pair(str("id"), id_text(line), str("type"), str("colines")), 0);
}

bool lamps_unchanged(std::vector<dialog_entry> const& list, int account) {
  std::set<int> rows = lamps.select(column_user, id_text(account), no_limit, 0, false);
  // Equal sizes keep list[k] in range below, as k advances once per row. Rows come in ascending id
  // and are matched by position, so the same entries in another order count as a change.
  if (rows.size() != list.size()) return false;
  size_t k = 0;
  for (int row : rows) {
    dialog_entry const& e = list[k++];
    if (lamps.get(row, "state") != e.lamp || lamps.get(row, "from") != e.from ||
        lamps.get(row, "to") != e.to || lamps.get(row, "number") != e.number)
      return false;
  }
  return true;
}

void store_lamps(std::vector<dialog_entry> const& list, int account) {
  clear_lamps(account);
  str user = id_text(account);
  for (dialog_entry const& e : list) {
    int row = lamps.new_row(false);
    // The rows stored so far stay. They are fewer than the list, so the next comparison with a
    // list of this length finds a difference and sends again.
    if (row == 0) return;
    lamps.set(row, "user", user);
    lamps.set(row, "state", e.lamp);
    lamps.set(row, "from", e.from);
    lamps.set(row, "to", e.to);
    lamps.set(row, "number", e.number);
  }
}

void clear_lamps(int account) {
  // Only accounts someone watches have lamps.
  if (lamps.size() == 0) return;
  lamps.remove_where(column_user, id_text(account));
}
