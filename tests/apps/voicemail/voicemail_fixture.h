// Voicemail calls on call control's bus harness: a call row handed to bob's mailbox (extension
// 41 of a.example, PIN 1234), the events DialogDTMF, DialogEOF, DialogTimoutReport and
// DialogHangup fed through the control half's dispatcher, and what the mailbox sent read back.
// The speech entries are stand-ins that make spoken pieces visible: number n is "n<n>", spelled
// text t is "s<t>", a date "date".
#pragma once

#include <string>
#include <vector>

#include "apps/voicemail/mailbox_call.h"
#include "apps/voicemail/voicemail_store.h"
#include "callctl/call_applications.h"
#include "core/file.h"
#include "core/time_value.h"
#include "core/wav_file.h"
#include "sip/syntax/sip_uri.h"
#include "store/account_lookup.h"
#include "store/domain_names.h"
#include "tests/callctl/callctl_fixture.h"

namespace voicemail_test {

using namespace callctl_test;

inline str number_stand_in(int64_t n) { return s("n" + std::to_string(n)); }
inline str spell_stand_in(str const& t) { return str("s") + t; }
inline str date_stand_in(int64_t, int) { return s("date"); }
inline std::vector<std::string>& admin_mails() {
  static std::vector<std::string> mails;
  return mails;
}
inline void admin_mail_stand_in(setting, str const& subject, str const& body) {
  admin_mails().push_back(text_of(subject) + "|" + text_of(body));
}

// What the mailbox handed to presence and to the reminder calls.
struct delivery {
  int account, row;
  std::string event, type, body;
};
inline std::vector<delivery>& deliveries() {
  static std::vector<delivery> d;
  return d;
}
inline void notify_stand_in(int account, int row, str const& event, str const& type,
                            str const& body) {
  deliveries().push_back({account, row, text_of(event), text_of(type), text_of(body)});
}
inline std::vector<int>& button_states() {
  static std::vector<int> keys;
  return keys;
}
inline void button_stand_in(int key, bool) { button_states().push_back(key); }
inline std::vector<std::string>& reminder_calls() {
  static std::vector<std::string> c;
  return c;
}
inline void reminder_stand_in(int account, str const& from, str const& to, int seconds) {
  reminder_calls().push_back(std::to_string(account) + "|" + text_of(from) + "|" + text_of(to) +
                             "|" + std::to_string(seconds));
}

// "$a/" and "$m/" as the bus writes them for a call in English.
inline std::string expanded(std::string list) {
  for (auto const& [from, to] : {std::pair<std::string, std::string>{"$a/", "audio_en/"},
                                 {"$m/", "audio_moh/"}})
    for (size_t at = list.find(from); at != std::string::npos; at = list.find(from))
      list.replace(at, from.size(), to);
  return list;
}

class voicemail_bus : public callctl_bus {
protected:
  std::string key = "vm1#1";
  int row = 0;
  call_application_entries saved_apps;

  void SetUp() override {
    callctl_bus::SetUp();
    saved_apps = call_apps;
    voicemail_register();
    call_apps.speak_number = number_stand_in;
    call_apps.spell_digits = spell_stand_in;
    call_apps.speak_account_date = date_stand_in;
    call_apps.send_admin_email = admin_mail_stand_in;
    admin_mails().clear();
    domain_name_lookup = domain_name;
    call_apps.send_notify_to_subscribers = notify_stand_in;
    call_apps.send_button_state = button_stand_in;
    call_apps.start_mwi_call = reminder_stand_in;
    deliveries().clear();
    button_states().clear();
    reminder_calls().clear();
    make_directories(s("recordings"));
    set_extension(bob, "mb_pin", "1234");
    set_extension(bob, "name_use", "false");
  }
  void TearDown() override {
    call_apps = saved_apps;
    domain_name_lookup = nullptr;
    callctl_bus::TearDown();
  }

  // A call from `caller` (an extension, or 0 for an outside caller) handed to bob's mailbox.
  std::vector<message> start(int caller, std::string from = "<sip:40@a.example>;tag=f1") {
    {
      mutex_guard hold(pbx_mutex);
      row = create_call_row(s(key), s(from), s("<sip:41@a.example>"), false, str());
      calls.set(row, s("domain"), id_text(a));
      calls.set(row, s("ivr_user"), id_text(bob));
      calls.set(row, s("type"), s("mailbox"));
      if (caller != 0) calls.set(row, s("extension"), id_text(caller));
      call_apps.mailbox_start(row);
    }
    return sent();
  }
  std::vector<message> event(char const* name,
                             std::vector<std::pair<char const*, std::string>> f) {
    f.insert(f.begin(), {"Call-ID", key});
    feed(name, f);
    return sent();
  }
  std::vector<message> press(std::string const& k) { return event("DialogDTMF", {{"DTMF", k}}); }
  std::vector<message> keys(std::string const& ks) {
    std::vector<message> all;
    for (char k : ks) {
      auto m = press(std::string(1, k));
      all.insert(all.end(), m.begin(), m.end());
    }
    return all;
  }
  std::vector<message> eof() { return event("DialogEOF", {{"File", ""}}); }
  std::vector<message> timer(std::string const& name) {
    return event("DialogTimoutReport", {{"Arg1", name}, {"Arg2", ""}});
  }
  std::string state() { return cell(row, "ivr_state"); }
  // Drops the call row and bob's messages, so that the next start begins afresh.
  void forget_call() {
    mutex_guard hold(pbx_mutex);
    if (calls.has_row(row)) calls.remove_row(row);
    messages.remove_where(s("user"), id_text(bob));
    (void)sent();
  }

  // The play list of the last command that plays something, "" when none was sent.
  static std::string played(std::vector<message> const& m) {
    std::string list;
    for (auto const& x : m)
      if ((x.name == "SetDialogState" || x.name == "SetPlayfile") && !x.get("PlayFile").empty())
        list = x.get("PlayFile");
    return list;
  }
  static message const* find(std::vector<message> const& m, char const* name) {
    message const* found = nullptr;
    for (auto const& x : m)
      if (x.name == name) found = &x;
    return found;
  }

  // A message of bob's mailbox made `age_ms` ago, with a small WAV file unless `file` is false.
  static int add_message(int account, bool is_new, char const* type, int64_t age_ms = 0,
                         bool file = true, char const* from = "<sip:0301234@a.example>") {
    mutex_guard hold(pbx_mutex);
    int m = messages.new_row(false);
    str name = s("recordings/msg" + std::to_string(m) + ".wav");
    messages.set(m, s("user"), id_text(account));
    messages.set(m, s("from"), s(from));
    messages.set(m, s("start"),
                 ms_timestamp(ms_timestamp::current().value - uint64_t(age_ms)).to_text());
    messages.set(m, s("filename"), name);
    messages.set(m, s("new"), s(is_new ? "true" : "false"));
    messages.set(m, s("type"), s(type), true);
    if (file) {
      EXPECT_TRUE(write_file(wav_header(1, 8) + str("\1\2\3\4\5\6\7\10"), name));
    }
    return m;
  }
  // Moves a message's start back, as if its recording had begun `ms` ago.
  static void started_ago(int m, int64_t ms) {
    mutex_guard hold(pbx_mutex);
    messages.set(m, s("start"), ms_timestamp(ms_timestamp::current().value - uint64_t(ms)).to_text());
  }
};

}  // namespace voicemail_test
