// Paging: an account (type "hoots", its settings in the `hoots` row its `id` names) lets an
// allowed caller speak to many people at once, without anyone picking up a handset.
//
//   `mode` "multicast"  the caller is answered at once and its media is copied to one media-only
//                       leg that sends RTP to `ext`, "address:port" (an IPv6 address in
//                       brackets); anything else in `ext` refuses the call
//   any other mode      every free member extension of `ext` (names of the account's domain)
//                       is called with the intercom ring tone, which phones answer by themselves;
//                       the caller is answered by the first answer and every member that answers
//                       hears the caller
//   `perm`              callers allowed to page, wildcard patterns ("*" everybody, also callers
//                       that are no account); empty in member paging: the members themselves
//   `display`           display name of the member legs' From
//
// A hoot_call lives for one event on the caller's primary row (type "hoot", owner the account):
//   ivr_state  "invite", "connected", "no_member"
//   ivr_var1   the Call-IDs of the member legs that answered, separated by tabs
// The page ends only when the caller hangs up; a member that hangs up or fails leaves the others.
//
// Control half only, with pbx_mutex held.
#pragma once

#include "callctl/call_applications.h"
#include "core/str.h"

class hoot_call {
public:
  explicit hoot_call(str const& call_id);
  ~hoot_call();
  hoot_call(hoot_call const&) = delete;
  hoot_call& operator=(hoot_call const&) = delete;

  str call_id;
  int row = 0;
  int account = 0;
  str state;
  str files;
  str members;

  void start();
  void on_ringing();
  void on_answer(str const& leg_key);
  // True: the page goes on without the member.
  bool on_hangup() { return true; }

  void play_ringing(str const& prompt);
  void answer_and_fan_out();

private:
  str loaded[3];
  void refuse(int code, char const* reason);
  void start_multicast(str const& destination);
  void page_members(str const& names);
};

// May the account `caller` (0: no account) page, given the blank-separated wildcard patterns?
bool caller_may_page(str const& patterns, int caller);
// "address:port" with an IPv4 address or an IPv6 address in brackets and a port 1..65535,
// optionally followed by ":" and a static payload type; nothing else (no blanks, no CR or LF).
bool is_media_destination(str const& text);

// Fills call control's paging entries (start-up).
void register_hoot_calls();
