// Calls the exchange places itself (call type "caller"): a call row without a SIP dialog of its
// own places legs to the party it wants to reach; the leg that answers takes over the row's
// purpose data and becomes the call, and the row it began with is deleted. The answered party
// hears the purpose's prompts and chooses with a key.
//
// Purposes (the row's `ivr_state`): "camp", the callback of a camp-on request: "<extension> is
// now free"; key 1 rings that extension for the answered party, key 2 gives up. The other
// purposes (message-waiting, click-to-dial, wake-up, callback) start with their own start
// operation beside start_camp_on.
//
// A caller_call lives for one event; the row keeps:
//   ivr_state  the purpose
//   ivr_var1   the account the call is made for (decimal)
//   ivr_var2   seconds the answered party has to press a key
//   ivr_var3   the number called (an extension name or an outside number)
//   ivr_var4   the user called back ("cb")
//   ivr_var5   the destination of the purpose
//   ivr_var6   "true": exchange `from` and `to` before the answered party is put through
//
// Row orientation: a leg to the party carries the row's `to` as From and the row's `from` as To.
//
// Control half only, with pbx_mutex held.
#pragma once

#include "core/str.h"

class caller_call {
public:
  // Logs "Caller: Cannot find call" when there is no row.
  explicit caller_call(str const& call_id);
  ~caller_call();
  caller_call(caller_call const&) = delete;
  caller_call& operator=(caller_call const&) = delete;

  // A new row for a call of `account` (its domain and audio language), owned by no account
  // with the type "caller"; returns its key.
  static str new_call(int account, str const& from, str const& to);

  // Starts the camp-on callback to `number`; a call whose legs cannot be placed ends with 487.
  void start_camp_on(str const& number, bool swap, int seconds);

  // Events of call control. `leg_key` is the leg that answered or failed.
  void on_answer(str const& leg_key);
  void on_call_failure(int code, str const& leg_key);
  void on_dtmf(str const& key);
  void on_timeout();

  str call_id;
  int row = 0;  // 0: not found, or handed on (the destructor writes nothing)
  bool flag = false;
  str purpose;
  int account = 0;
  int seconds = 0;
  str number;
  str callback_user;
  str destination;

private:
  str loaded[7];  // ivr_state, ivr_var1 .. ivr_var6 as loaded
  bool place_legs(str const& extra);
  str build_prompts() const;
  str column_text(int i) const;
};

// Fills call control's caller entries and the camp-on starter (start-up).
void caller_register();
