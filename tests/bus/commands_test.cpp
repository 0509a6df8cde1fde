// The command builders: exact bytes of every command, optional fields, escaping, and the
// play-list expansion with its languages.
#include <unistd.h>

#include <functional>

#include "bus/commands.h"
#include "core/str_format.h"
#include "core/xml_element.h"
#include "store/schema.h"
#include "core/setting_values.h"
#include "store/table.h"
#include "store/trunk_rows.h"
#include "support/test_support.h"
#include "tests/bus/bus_fixture.h"

using namespace bus_test;

namespace {

// A store with one domain (audio de, tones us) and one call row in it, keyed "call#1".
class commands : public ::testing::Test {
protected:
  // Runs before each test and leaves three things ready: the rows that language lookups go
  // through, known settings, and an empty server queue. The record of repeated commands is not
  // reset here, which is why the tests for it use keys of their own.
  void SetUp() override {
    // The directory is named after the running test, so files opened by a relative path stay apart
    // from those of other tests. If chdir fails, the fatal assertion leaves SetUp and gtest skips
    // the test body.
    ASSERT_EQ(chdir(test_support::scratch_dir(
                        ::testing::UnitTest::GetInstance()->current_test_info()->name())
                        .c_str()),
              0);
    load_database();
    domain = domains.new_row(false);
    domains.set(domain, "lang_audio", "de", false, false);
    domains.set(domain, "lang_tones", "us", false, false);
    call = calls.new_row(false);
    calls.set(call, "id", "call#1", false, false);
    // Links the call to its domain by row number, stored as text. Through this link a play list
    // for call#1 finds de and us.
    calls.set(call, "domain", str(domain, 0), false, false);
    // Empty settings let the built-in en show through for keys without a call. Tests below store
    // fr, uk and 600 in these settings, so the starting values are stated for each test.
    store_setting(setting::language_audio, str());
    store_setting(setting::language_tones, str());
    store_setting(setting::max_rec_duration, str());
    // With max_rec_duration empty, this is the value the SetRecording case expects as its
    // Duration.
    store_setting(setting::max_call_duration, str("7200"));
    // Drops anything queued by the set-up or left by an earlier test; only_srv_body would
    // otherwise count it.
    take_srv_queue();
  }
  // Row numbers returned by new_row, kept so that a test can change the same rows later, as the
  // language fallback test does.
  int domain = 0;
  int call = 0;
};

// One row of the byte table: build must post exactly one server command, body is the message
// element without its envelope, and what labels the row in a failure.
struct command_case {
  char const* what;
  std::function<void()> build;
  char const* body;
};

// Compares whole message elements, so element order, the choice between an empty and a missing
// element, and escaping are all fixed by the table. Changing a builder's output in any of these
// ways means changing its row too.
TEST_F(commands, write_exact_bytes) {
  // Rows with less obvious values: 30 seconds become 30000 in Expires, and 3000000 seconds become
  // 3000000000, which is more than a signed 32-bit int holds, so the product needs a wider type.
  // In SetMohFile the file: prefix is dropped and audio_moh/ put in front, unless the rest has a
  // prefix of its own: file:$t/ring.wav on call#1 gives audio_us/ring.wav. An rtp: source passes
  // unchanged.
  command_case const cases[] = {
      {"StartDialog bare",
       [] {
         // Empty does not mean the same for all fields. AlertInfo and OutboundProxy are written
         // even when empty, while Trunk, Username, Codec and others vanish. AnalyseDTMF and
         // CodecLock are written as false, but Secure and AcceptRedirect are left out when false.
         ctrl_send_start_dialog("k#1", "sip:41@h", "<sip:a@x>", "<sip:b@x>", "", "", "", false, "",
                                "", "", "", "", false, "", "", "", false, "", false, false);
       },
       "<sns:StartDialog><CallID>k#1</CallID><AlertInfo></AlertInfo><URI>sip:41@h</URI>"
       "<From>&lt;sip:a@x&gt;</From><To>&lt;sip:b@x&gt;</To><OutboundProxy></OutboundProxy>"
       "<AnalyseDTMF>false</AnalyseDTMF><CodecLock>false</CodecLock></sns:StartDialog>"},
      {"StartDialog full",
       [] {
         // Argument order is not element order: the proxy is the fifth argument but follows
         // PrivacyStyle, the alert text is sixth but comes right after CallID, and the diversion
         // is tenth but follows Password.
         ctrl_send_start_dialog("k#1", "u", "f", "t", "sip:proxy", "ring2", "<sip:i@x>", true,
                                "rfc3325", "<sip:d@x>", "3", "reg1", "o#2", true, "us", "p&w",
                                "http://p/1.png", true, "0 8", true, true);
       },
       "<sns:StartDialog><CallID>k#1</CallID><AlertInfo>ring2</AlertInfo><URI>u</URI>"
       "<From>f</From><To>t</To><Identity>&lt;sip:i@x&gt;</Identity><CLIP>true</CLIP>"
       "<PrivacyStyle>rfc3325</PrivacyStyle><OutboundProxy>sip:proxy</OutboundProxy>"
       "<Trunk>3</Trunk><Registration>reg1</Registration><OtherSide>o#2</OtherSide>"
       "<Secure>true</Secure><Username>us</Username><Password>p&amp;w</Password>"
       "<Diversion>&lt;sip:d@x&gt;</Diversion><Picture>http://p/1.png</Picture>"
       "<AcceptRedirect>true</AcceptRedirect><AnalyseDTMF>true</AnalyseDTMF><Codec>0 8</Codec>"
       "<CodecLock>true</CodecLock></sns:StartDialog>"},
      {"StartDialog media", [] { ctrl_send_start_dialog_media("k#1", "ip:239.0.0.1:5000"); },
       "<sns:StartDialog><CallID>k#1</CallID><MediaDestination>ip:239.0.0.1:5000"
       "</MediaDestination></sns:StartDialog>"},
      {"SetDialogState",
       [] {
         // The play file is expanded for the call it is sent to: $a on call#1 becomes audio_de
         // through the domain row. The last argument is the picture, and an empty one leaves its
         // element out.
         ctrl_send_set_dialog_state("call#1", "$a/x.wav", true, false, "", true, 1487,
                                    "Request Terminated", "");
       },
       "<sns:SetDialogState><CallID>call#1</CallID><PlayFile>audio_de/x.wav</PlayFile>"
       "<PlayLoop>true</PlayLoop><PlayAlert>false</PlayAlert><ConfDest></ConfDest>"
       "<AnalyseDTMF>true</AnalyseDTMF><StateCode>1487</StateCode>"
       "<StateReason>Request Terminated</StateReason></sns:SetDialogState>"},
      {"SetDialogState picture",
       [] { ctrl_send_set_dialog_state("k", "", false, true, "12", false, 200, "Ok", "p"); },
       "<sns:SetDialogState><CallID>k</CallID><PlayFile></PlayFile><PlayLoop>false</PlayLoop>"
       "<PlayAlert>true</PlayAlert><ConfDest>12</ConfDest><AnalyseDTMF>false</AnalyseDTMF>"
       "<StateCode>200</StateCode><StateReason>Ok</StateReason><Picture>p</Picture>"
       "</sns:SetDialogState>"},
      {"SetDialogPolicy not found",
       [] { ctrl_send_set_dialog_policy(false, true, "k", "t", "r", "u", "p", "c"); },
       "<sns:SetDialogPolicy><CallID>k</CallID><Found>false</Found></sns:SetDialogPolicy>"},
      {"SetDialogPolicy found",
       [] { ctrl_send_set_dialog_policy(true, false, "k", "10.0.0.0/8", "x.com", "41", "pw", ""); },
       "<sns:SetDialogPolicy><CallID>k</CallID><Found>true</Found><Trusted>10.0.0.0/8</Trusted>"
       "<Realm>x.com</Realm><Username>41</Username><Password>pw</Password>"
       "<ChallengeRefresh></ChallengeRefresh><Trunk>false</Trunk></sns:SetDialogPolicy>"},
      {"SetDialogCredentials", [] { ctrl_send_set_dialog_credentials("k", "u", "<p>"); },
       "<sns:SetDialogCredentials><CallID>k</CallID><Username>u</Username>"
       "<Password>&lt;p&gt;</Password></sns:SetDialogCredentials>"},
      {"SetCodecs", [] { ctrl_send_set_codecs("k", "", true); },
       "<sns:SetCodecs><CallID>k</CallID><CodecLock>true</CodecLock></sns:SetCodecs>"},
      {"SetCodecs list", [] { ctrl_send_set_codecs("k", "9 0", false); },
       "<sns:SetCodecs><CallID>k</CallID><Codec>9 0</Codec><CodecLock>false</CodecLock>"
       "</sns:SetCodecs>"},
      {"SetDialogCID", [] { ctrl_send_set_dialog_cid("k", "f", "t", true); },
       "<sns:SetDialogCID><CallID>k</CallID><From>f</From><To>t</To><Only>true</Only>"
       "</sns:SetDialogCID>"},
      {"SendReinvite", [] { ctrl_send_reinvite("k", "f", "t"); },
       "<sns:SendReinvite><CallID>k</CallID><From>f</From><To>t</To></sns:SendReinvite>"},
      {"ReferResult", [] { ctrl_send_refer_result("k<", 486, "Busy & Here"); },
       "<sns:ReferResult><CallID>k&lt;</CallID><StateCode>486</StateCode>"
       "<StateReason>Busy &amp; Here</StateReason></sns:ReferResult>"},
      {"SetDialogTimeout", [] { ctrl_send_set_dialog_timeout("k", "1500", "press", "2"); },
       "<sns:SetDialogTimeout><CallID>k</CallID><Arg1>press</Arg1><Arg2>2</Arg2>"
       "<Expires>1500</Expires></sns:SetDialogTimeout>"},
      {"SetDialogTimeout cancel", [] { ctrl_send_set_dialog_timeout("k", "", "press", ""); },
       "<sns:SetDialogTimeout><CallID>k</CallID><Arg1>press</Arg1><Arg2></Arg2>"
       "</sns:SetDialogTimeout>"},
      {"SetDialogTimeout seconds", [] { ctrl_send_set_dialog_timeout_seconds("k", 30, "user"); },
       "<sns:SetDialogTimeout><CallID>k</CallID><Arg1>user</Arg1><Arg2></Arg2>"
       "<Expires>30000</Expires></sns:SetDialogTimeout>"},
      {"SetDialogTimeout weeks", [] { ctrl_send_set_dialog_timeout_seconds("k", 3000000, "u"); },
       "<sns:SetDialogTimeout><CallID>k</CallID><Arg1>u</Arg1><Arg2></Arg2>"
       "<Expires>3000000000</Expires></sns:SetDialogTimeout>"},
      {"ClearDialogTimeout", [] { ctrl_send_clear_dialog_timeout("k"); },
       "<sns:ClearDialogTimeout><CallID>k</CallID></sns:ClearDialogTimeout>"},
      {"SetRegisterPolicy not found",
       [] { ctrl_send_set_register_policy(false, "r", "t", "x", "u", "p", "c"); },
       "<sns:SetRegisterPolicy><CallID>r</CallID><Found>false</Found></sns:SetRegisterPolicy>"},
      {"SetRegisterPolicy found",
       [] { ctrl_send_set_register_policy(true, "r", "", "x.com", "41", "pw", ""); },
       "<sns:SetRegisterPolicy><CallID>r</CallID><Found>true</Found><Trusted></Trusted>"
       "<Realm>x.com</Realm><Username>41</Username><Password>pw</Password>"
       "</sns:SetRegisterPolicy>"},
      {"RegisterResponse",
       [] { ctrl_send_register_response("r", 3000000000u, 403, "Forbidden", -1); },
       "<sns:RegisterResponse><CallID>r</CallID><CSeq>3000000000</CSeq><Code>403</Code>"
       "<Explanation>Forbidden</Explanation><Expires>-1</Expires></sns:RegisterResponse>"},
      {"SetPassword", [] { ctrl_send_set_password("r", "a'b"); },
       "<sns:SetPassword><ID>r</ID><Password>a&apos;b</Password></sns:SetPassword>"},
      {"SendPassword", [] { ctrl_send_password("41@x", "41", "pw"); },
       "<sns:SendPassword><Index>41@x</Index><Username>41</Username><Password>pw</Password>"
       "</sns:SendPassword>"},
      {"SendPassword unknown", [] { ctrl_send_password("41@x", "", ""); },
       "<sns:SendPassword><Index>41@x</Index></sns:SendPassword>"},
      {"SendMessage",
       [] {
         // The recipients are given as r2, r1 and written as r1, r2, so the output does not follow
         // the order of the braces. Header values are escaped like element text.
         ctrl_send_sip_message({str("r2"), str("r1")}, "MESSAGE", "f", "t", "m1", "text/plain",
                               "a<b", {{str("Subject"), str("Hi & bye")}});
       },
       "<sns:SendMessage><ID>r1</ID><ID>r2</ID><CallID>m1</CallID><From>f</From><To>t</To>"
       "<Method>MESSAGE</Method><Type>text/plain</Type><Body>a&lt;b</Body>"
       "<OtherHeader name=\"Subject\">Hi &amp; bye</OtherHeader></sns:SendMessage>"},
      {"SendMessage nobody",
       [] { ctrl_send_sip_message({}, "MESSAGE", "f", "t", "m1", "text/plain", "", {}); },
       "<sns:SendMessage><CallID>m1</CallID><From>f</From><To>t</To><Method>MESSAGE</Method>"
       "<Type>text/plain</Type><Body></Body></sns:SendMessage>"},
      {"SendMessage header name with markup",
       [] {
         // The header name lands inside a quoted attribute. Without escaping the quote and
         // brackets, this name would end the attribute and open an element of its own.
         ctrl_send_sip_message({}, "MESSAGE", "f", "t", "m1", "x", "",
                               {{str("X\"><a>"), str("v")}});
       },
       "<sns:SendMessage><CallID>m1</CallID><From>f</From><To>t</To><Method>MESSAGE</Method>"
       "<Type>x</Type><Body></Body><OtherHeader name=\"X&quot;&gt;&lt;a&gt;\">v</OtherHeader>"
       "</sns:SendMessage>"},
      {"SendNotify", [] { ctrl_send_notify("r", "dialog", "application/dialog-info+xml", "<d/>"); },
       "<sns:SendNotify><CallID>r</CallID><Event>dialog</Event>"
       "<Type>application/dialog-info+xml</Type><Body>&lt;d/&gt;</Body></sns:SendNotify>"},
      {"ReregisterTrunk", [] { ctrl_send_reregister_trunk("7"); },
       "<sns:ReregisterTrunk><Name>7</Name></sns:ReregisterTrunk>"},
      {"Reset", [] { ctrl_send_reset(); }, "<sns:Reset></sns:Reset>"},
      {"ConnectCalls", [] { ctrl_send_connect_calls("a#1", "b#2"); },
       "<sns:ConnectCalls><CallID>a#1</CallID><CallID>b#2</CallID></sns:ConnectCalls>"},
      {"SetListener add", [] { ctrl_send_set_listener("a", "b", ""); },
       "<sns:SetListener><CallID>a</CallID><Add>b</Add></sns:SetListener>"},
      {"SetListener sub", [] { ctrl_send_set_listener("a", "", "c"); },
       "<sns:SetListener><CallID>a</CallID><Sub>c</Sub></sns:SetListener>"},
      {"ChangeRTPDest", [] { ctrl_send_change_rtp_dest("a", "b"); },
       "<sns:ChangeRTPDest><CallID>a</CallID><Add>b</Add></sns:ChangeRTPDest>"},
      {"MoveIVR", [] { ctrl_send_move_ivr("a", "b"); },
       "<sns:MoveIVR><From>a</From><To>b</To></sns:MoveIVR>"},
      {"SendAOC", [] { ctrl_send_aoc("a", "charging: 1.20"); },
       "<sns:SendAOC><CallID>a</CallID><AOC>charging: 1.20</AOC></sns:SendAOC>"},
      {"SetMohFile file", [] { ctrl_send_set_moh_file("a", "file:moh.wav", 65536, 4); },
       "<sns:SetMohFile><CallID>a</CallID><MOHFile>audio_moh/moh.wav</MOHFile>"
       "<MOHDestination>65536</MOHDestination><MOHDelta>4</MOHDelta></sns:SetMohFile>"},
      {"SetMohFile own prefix",
       [] { ctrl_send_set_moh_file("call#1", "file:$t/ring.wav", 0, -512); },
       "<sns:SetMohFile><CallID>call#1</CallID><MOHFile>audio_us/ring.wav</MOHFile>"
       "<MOHDestination>0</MOHDestination><MOHDelta>-512</MOHDelta></sns:SetMohFile>"},
      {"SetMohFile rtp", [] { ctrl_send_set_moh_file("a", "rtp:5004", 8192, -128); },
       "<sns:SetMohFile><CallID>a</CallID><MOHFile>rtp:5004</MOHFile>"
       "<MOHDestination>8192</MOHDestination><MOHDelta>-128</MOHDelta></sns:SetMohFile>"},
      {"SetMohFile none", [] { ctrl_send_set_moh_file("a", "", 0, -4); },
       "<sns:SetMohFile><CallID>a</CallID><MOHFile></MOHFile>"
       "<MOHDestination>0</MOHDestination><MOHDelta>-4</MOHDelta></sns:SetMohFile>"},
      {"SetMohFile file alone", [] { ctrl_send_set_moh_file("a", "file", 0, -4); },
       "<sns:SetMohFile><CallID>a</CallID><MOHFile>audio_moh/</MOHFile>"
       "<MOHDestination>0</MOHDestination><MOHDelta>-4</MOHDelta></sns:SetMohFile>"},
      {"SetPlayfile", [] { ctrl_send_set_playfile("a", "$m/bi_charge1.wav", false, ""); },
       "<sns:SetPlayfile><CallID>a</CallID><PlayLoop>false</PlayLoop>"
       "<PlayFile>audio_moh/bi_charge1.wav</PlayFile></sns:SetPlayfile>"},
      {"SetPlayfile speed", [] { ctrl_send_set_playfile("a", "x.wav", true, "2"); },
       "<sns:SetPlayfile><CallID>a</CallID><PlayLoop>true</PlayLoop><PlayFile>x.wav</PlayFile>"
       "<Speed>2</Speed></sns:SetPlayfile>"},
      {"SetPlaybackSpeed", [] { ctrl_send_set_playback_speed("a", 0); },
       "<sns:SetPlaybackSpeed><CallID>a</CallID><Speed>0</Speed></sns:SetPlaybackSpeed>"},
      {"PlayConferenceAnnoucement",
       [] { ctrl_send_play_conference_announcement("call#1", "3", "$m/dingdong.wav"); },
       "<sns:PlayConferenceAnnoucement><Conference>3</Conference>"
       "<Name>audio_moh/dingdong.wav</Name></sns:PlayConferenceAnnoucement>"},
      {"SetRecording", [] { ctrl_send_set_recording("a", "tape", "rec/a.wav", true); },
       "<sns:SetRecording><CallID>a</CallID><ID>tape</ID><RecordCompress>true</RecordCompress>"
       "<RecordFile>rec/a.wav</RecordFile><Duration>7200</Duration></sns:SetRecording>"},
      {"SetRecording stop", [] { ctrl_send_set_recording("a", "tape", "", false); },
       "<sns:SetRecording><CallID>a</CallID><ID>tape</ID><RecordCompress>false</RecordCompress>"
       "<RecordFile></RecordFile></sns:SetRecording>"},
      {"ChangeRecordFilename", [] { ctrl_send_change_record_filename("a", "tape", "b.wav"); },
       "<sns:ChangeRecordFilename><CallID>a</CallID><ID>tape</ID><RecordFile>b.wav</RecordFile>"
       "</sns:ChangeRecordFilename>"},
      {"FaxDetection", [] { ctrl_send_fax_detection("a", true); },
       "<sns:FaxDetection><CallID>a</CallID><Fax>true</Fax></sns:FaxDetection>"},
      {"DeleteFile", [] { ctrl_send_delete_file("recordings/x.wav"); },
       "<sns:DeleteFile><Name>recordings/x.wav</Name></sns:DeleteFile>"},
  };
  // Each row drains the queue before the next one builds, and a mismatch does not stop the loop.
  // Keys are shared between rows, so a second ClearDialogTimeout for k with no timer command
  // between would be left out and leave the queue empty.
  for (auto const& c : cases) {
    c.build();
    EXPECT_EQ(only_srv_body(), c.body) << c.what;
  }
}

// A command outgrows the writer's first buffer in every way it can: plain bytes, escaped values
// at the buffer's end and numbers; its text is what the field rules make of the values.
TEST_F(commands, long_commands_are_written_whole) {
  // Zero covers the empty value, the middle lengths step closely around 1024 bytes, and the last
  // two go far beyond. These are lengths before escaping; the written text is longer, since an
  // ampersand alone grows from one byte to five.
  for (int length : {0, 900, 1000, 1023, 1024, 1100, 5000, 70000}) {
    std::string value;
    static char const pattern[] = "ab<&\"\r'>xyz";
    // The pattern has 11 characters once its closing zero is taken off. The lengths therefore stop
    // at different places in it: 1023 is 93 full rounds and ends in z, 1024 ends in a, and 5000
    // ends in the carriage return, which needs escaping.
    for (int i = 0; i < length; i++) value += pattern[i % (sizeof pattern - 1)];
    // The long value sits in the middle of the command, so fixed text and a short escaped value
    // still have to follow it correctly once the buffer has grown.
    ctrl_send_notify("k", str(value.data(), int32_t(value.size())), "t", str("b&"));
    std::string expected = "<sns:SendNotify><CallID>k</CallID><Event>" +
                           text_of(xml_escape(str(value.data(), int32_t(value.size())))) +
                           "</Event><Type>t</Type><Body>b&amp;</Body></sns:SendNotify>";
    EXPECT_EQ(only_srv_body(), expected) << length;
    // Here the long value comes first and the numbers follow, at the extremes of their types.
    // 4294967295 would come out negative through a signed int. The smallest int is written as a
    // subtraction because 2147483648 does not fit in an int before it is negated.
    ctrl_send_register_response(str(value.data(), int32_t(value.size())), 4294967295u,
                                -2147483647 - 1, "x", 2147483647);
    EXPECT_EQ(only_srv_body(), "<sns:RegisterResponse><CallID>" +
                                   text_of(xml_escape(str(value.data(), int32_t(value.size())))) +
                                   "</CallID><CSeq>4294967295</CSeq><Code>-2147483648</Code>"
                                   "<Explanation>x</Explanation><Expires>2147483647</Expires>"
                                   "</sns:RegisterResponse>")
        << length;
  }
}

// Every byte value, alone and among others, is written as xml_escape writes it: the writer keeps
// its own table of entities and must not drift from the escaping rules.
TEST_F(commands, values_escape_every_byte_as_xml_escape) {
  // Starts with the zero byte, so the strings built here must be handled by length; reading up to
  // a terminator would see an empty value.
  std::string all;
  for (int c = 0; c < 256; c++) all += char(c);
  // Forward and reversed order give each byte different neighbours, which shows up mistakes in
  // copying the plain runs between two escaped bytes. With the single bytes below this makes 259
  // values, none of them empty, so value[0] in the failure text is valid.
  std::vector<std::string> values = {all, std::string(all.rbegin(), all.rend()), "plain"};
  for (int c = 0; c < 256; c++) values.push_back(std::string(1, char(c)));
  for (std::string const& value : values) {
    str const text(value.data(), int32_t(value.size()));
    ctrl_send_notify("k", text, "t", str("b"));
    // xml_escape is the reference, not a literal, so a changed escaping rule fails here until the
    // writer's table follows it.
    EXPECT_EQ(only_srv_body(), "<sns:SendNotify><CallID>k</CallID><Event>" +
                                   text_of(xml_escape(text)) +
                                   "</Event><Type>t</Type><Body>b</Body></sns:SendNotify>")
        << value.size() << " bytes from " << int(static_cast<unsigned char>(value[0]));
  }
}

// The command names that reached the server half, in order.
std::vector<std::string> sent_names() {
  std::vector<std::string> names;
  // Taking the queue empties it, so a second call reports only what was sent after the first.
  for (std::string const& envelope : take_srv_queue()) {
    std::string body = body_of(envelope);
    // The name starts after the five characters of the opening bracket and the sns: prefix and
    // ends at the first space, slash or bracket. For SetMohFile the end is found at 15, and 15 - 5
    // gives the 10 letters of the name.
    size_t end = body.find_first_of(" />");
    names.push_back(body.substr(5, end == std::string::npos ? std::string::npos : end - 5));
  }
  return names;
}

// What counts as music off is the whole combination: no source, destination 0 and delta -512. The
// same call with delta -4 is a fade and is not left out.
void music_off(str const& key) { ctrl_send_set_moh_file(key, str(), 0, -512); }

// A music off or a clearing of the dialog timers that repeats the last one for its key, with
// nothing since that could have started music or a timer there, is left out; anything else is
// sent as given.
TEST_F(commands, repeats_that_change_nothing_are_left_out) {
  using names = std::vector<std::string>;
  // steps gets two fresh keys and posts commands; sent lists the names expected in the queue, so a
  // command that was left out shows as a missing name.
  struct {
    char const* what;
    std::function<void(str const&, str const&)> steps;  // the key, another key
    names sent;
  } const cases[] = {
      {"music off twice", [](str const& k, str const&) { music_off(k); music_off(k); },
       names{"SetMohFile"}},
      {"music off, music, music off",
       [](str const& k, str const&) {
         // Starting music makes the earlier off outdated, so the second off has to go out or the
         // music would keep playing.
         music_off(k);
         ctrl_send_set_moh_file(k, "file:moh.wav", 65536, 4);
         music_off(k);
       },
       names{"SetMohFile", "SetMohFile", "SetMohFile"}},
      {"music off, a fade without source, music off",
       [](str const& k, str const&) {
         // The fade has no source either, yet it is sent and also ends the repeat: the off after
         // it goes out again.
         music_off(k);
         ctrl_send_set_moh_file(k, str(), 0, -4);
         music_off(k);
       },
       names{"SetMohFile", "SetMohFile", "SetMohFile"}},
      {"music off, another port moved onto the key, music off",
       [](str const& k, str const& other) {
         // The first argument moves onto the second. The port arriving at k may bring music with
         // it, so what was remembered for k no longer holds.
         music_off(k);
         ctrl_send_move_ivr(other, k);
         music_off(k);
       },
       names{"SetMohFile", "MoveIVR", "SetMohFile"}},
      {"music off, the key's port moved onto another, music off",
       [](str const& k, str const& other) {
         // The opposite direction leaves k's record standing, so the last music off is dropped and
         // only two commands remain.
         music_off(k);
         ctrl_send_move_ivr(k, other);
         music_off(k);
       },
       names{"SetMohFile", "MoveIVR"}},
      {"music off for two keys, then each again",
       [](str const& k, str const& other) {
         // The record is kept for each key, not just for the last command sent; otherwise the off
         // for the other key would make k's repeat go out.
         music_off(k);
         music_off(other);
         music_off(k);
         music_off(other);
       },
       names{"SetMohFile", "SetMohFile"}},
      {"clear twice",
       [](str const& k, str const&) {
         // The same rule for timers, with a record separate from the music one.
         ctrl_send_clear_dialog_timeout(k);
         ctrl_send_clear_dialog_timeout(k);
       },
       names{"ClearDialogTimeout"}},
      {"clear, a timer, clear",
       [](str const& k, str const&) {
         // A timer was set after the first clear, so the second one has work to do and must be
         // sent.
         ctrl_send_clear_dialog_timeout(k);
         ctrl_send_set_dialog_timeout_seconds(k, 30, "user");
         ctrl_send_clear_dialog_timeout(k);
       },
       names{"ClearDialogTimeout", "SetDialogTimeout", "ClearDialogTimeout"}},
      {"clear, a timer cancelled, clear",
       [](str const& k, str const&) {
         // An empty time cancels the timer by a SetDialogTimeout without Expires. It still counts
         // as a timer command, so the clear after it is sent.
         ctrl_send_clear_dialog_timeout(k);
         ctrl_send_set_dialog_timeout(k, str(), "user", str());
         ctrl_send_clear_dialog_timeout(k);
       },
       names{"ClearDialogTimeout", "SetDialogTimeout", "ClearDialogTimeout"}},
      {"clear, another port moved onto the key, clear",
       [](str const& k, str const& other) {
         // A port moved onto the key may carry timers as well as music, so the move ends the
         // repeat for both kinds.
         ctrl_send_clear_dialog_timeout(k);
         ctrl_send_move_ivr(other, k);
         ctrl_send_clear_dialog_timeout(k);
       },
       names{"ClearDialogTimeout", "MoveIVR", "ClearDialogTimeout"}},
      {"clear and music off in turn",
       [](str const& k, str const&) {
         // Commands of one kind do not disturb the record of the other: four calls send two
         // commands, although no two equal ones follow each other directly.
         ctrl_send_clear_dialog_timeout(k);
         music_off(k);
         ctrl_send_clear_dialog_timeout(k);
         music_off(k);
       },
       names{"ClearDialogTimeout", "SetMohFile"}},
  };
  int n = 0;
  for (auto const& c : cases) {
    // Keys of their own: what earlier cases sent does not count.
    n++;
    // The first case works on repeat1#1 and repeat1#2, the second on repeat2#1 and repeat2#2. With
    // shared keys a case would start with its first command already remembered and left out.
    str key = str_format("repeat%d#1", n), other = str_format("repeat%d#2", n);
    // The count of names has to start from nothing; sent_names reads everything in the queue.
    take_srv_queue();
    c.steps(key, other);
    EXPECT_EQ(sent_names(), c.sent) << c.what;
  }
}

// The handles sharing a text's block, the text's own among them.
int handles_of_block(str const& text) {
  // The handles form a ring through next, so the walk ends when it is back at the start. The count
  // begins at 1 for the text itself, and an unshared text, whose next is itself, gives 1.
  int n = 1;
  for (str const* h = text.next; h != &text; h = h->next) n++;
  return n;
}

// A key remembered for its repeats is a copy: a view of the envelope it came in would keep the
// whole envelope's block alive until the set forgets it, thousands of calls later.
TEST_F(commands, a_remembered_key_keeps_no_view_of_the_text_it_came_in) {
  str const envelope("<sns:DialogResponse><CallID>pinned#1</CallID><Code>200</Code>"
                     "</sns:DialogResponse>");
  // The 8 is the length of pinned#1. The substring shares the envelope's block instead of copying
  // it, like a key cut from a received message.
  str const key = envelope.substr(envelope.find("pinned#1"), 8);
  // Proves that the key really is a view, envelope plus key making 2. If substr copied, the check
  // after the commands could not detect a kept view.
  ASSERT_EQ(handles_of_block(envelope), 2);
  // Both kinds of record get the key, since either one could hold on to the block.
  music_off(key);
  ctrl_send_clear_dialog_timeout(key);
  // A third handle here would mean that a record or the queued command still points into the
  // envelope.
  EXPECT_EQ(handles_of_block(envelope), 2);
  // The repeats below must send nothing. That shows the key was remembered after all, so the
  // unchanged handle count is not just the result of storing nothing.
  take_srv_queue();
  music_off(key);
  ctrl_send_clear_dialog_timeout(key);
  EXPECT_TRUE(sent_names().empty());
}

// The record of what was sent is bounded: after many other keys, a repeat goes out again.
TEST_F(commands, the_record_of_repeats_is_bounded) {
  // The key that should be forgotten goes in first, once for each kind of record.
  music_off("bounded#0");
  ctrl_send_clear_dialog_timeout("bounded#0");
  take_srv_queue();
  // Starts at 1 so that bounded#0 is not touched again. The test fixes only that 4096 other keys
  // are enough to push it out, not the exact size of the record.
  for (int i = 1; i <= 4096; i++) {
    str key = str_format("bounded#%d", i);
    music_off(key);
    ctrl_send_clear_dialog_timeout(key);
  }
  // Two commands for each of 4096 keys. A smaller number would mean that a new key was taken for a
  // repeat. Taking the queue also clears it for the check at the end.
  EXPECT_EQ(take_srv_queue().size(), 8192u);
  music_off("bounded#0");
  ctrl_send_clear_dialog_timeout("bounded#0");
  // Both go out again, so a forgotten key costs one redundant command and never loses a needed
  // one.
  EXPECT_EQ(sent_names(), (std::vector<std::string>{"SetMohFile", "ClearDialogTimeout"}));
}

// Both limits are set here, 600 for recordings and 7200 for calls from SetUp, and the recording
// one wins. The byte table covers the case where it is empty.
TEST_F(commands, recording_duration_prefers_max_rec_duration) {
  store_setting(setting::max_rec_duration, str("600"));
  ctrl_send_set_recording("a", "mailbox", "m.wav", false);
  EXPECT_NE(only_srv_body().find("<Duration>600</Duration>"), std::string::npos);
}

TEST_F(commands, trunk_bodies_from_the_store_reach_srv_queue_enveloped) {
  bus_start();
  // Only four fields are filled; three of them contain markup characters, to show that trunk
  // values are escaped like those of the other commands.
  setup_trunk_values v;
  v.id = "7";
  v.uuid = "\"><x>";
  v.direction = "<in>";
  v.ring180 = "a&b";
  ctrl_send_delete_trunk(str("7"));
  ctrl_send_setup_trunk(v);
  auto all = take_srv_queue();
  // Fatal on purpose: the lines below index both entries. The order matters as well, the delete
  // being posted before the set-up.
  ASSERT_EQ(all.size(), 2u);
  // Compares the full envelope instead of going through body_of, so a wrong head or tail is
  // reported here directly.
  EXPECT_EQ(all[0],
            envelope_head + "<sns:DeleteTrunk><Name>7</Name></sns:DeleteTrunk>" + envelope_tail);
  std::string body = body_of(all[1]);
  // Looks for pieces of the body, so the other trunk fields can change without touching this test.
  // The next check still requires Ring180 to follow Direction directly.
  EXPECT_NE(body.find("<UUID>&quot;&gt;&lt;x&gt;</UUID>"), std::string::npos) << body;
  EXPECT_NE(body.find("<Direction>&lt;in&gt;</Direction><Ring180>a&amp;b</Ring180>"),
            std::string::npos)
      << body;
}

// The call key chooses the languages, list is the text given and expanded the text expected; an
// unknown or empty key is allowed.
struct expansion_case {
  char const* key;
  char const* list;
  char const* expanded;
};

// Entries are separated by spaces, and a prefix counts only at the start of an entry: $a for
// audio, $t for tones, $m for the music directory.
TEST_F(commands, expand_play_list_by_prefix_and_language) {
  // Runs of spaces shrink to one and those at the ends vanish, so a single space gives an empty
  // list. A tab does not separate and stays in its entry. A lone $, the unknown $b and the $a
  // inside x$a/y.wav stay as they are, while $a without a slash still becomes audio_de. Keys
  // without a call row get en for both languages.
  expansion_case const cases[] = {
      {"call#1", "$a/x.wav  $t/busy.wav music.wav", "audio_de/x.wav audio_us/busy.wav music.wav"},
      {"call#1", "  $a/x.wav   ", "audio_de/x.wav"},
      {"call#1", "$m/dingdong.wav", "audio_moh/dingdong.wav"},
      {"call#1", "$ $b/x.wav $", "$ $b/x.wav $"},
      {"call#1", "$a", "audio_de"},
      {"call#1", "", ""},
      {"no-such-call", "$a/x.wav $t/y.wav", "audio_en/x.wav audio_en/y.wav"},
      {"", "$a/x.wav", "audio_en/x.wav"},
      {"call#1", "a.wav b.wav", "a.wav b.wav"},
      {"call#1", "a.wav  b.wav", "a.wav b.wav"},
      {"call#1", " a.wav", "a.wav"},
      {"call#1", "a.wav ", "a.wav"},
      {"call#1", " ", ""},
      {"call#1", "x$a/y.wav", "x$a/y.wav"},
      {"call#1", "a.wav\t b.wav", "a.wav\t b.wav"},
      {"call#1", "music.wav $a/x.wav  tail", "music.wav audio_de/x.wav tail"},
      {"call#1", " one  two ", "one two"},
  };
  for (auto const& c : cases) {
    str list(c.list);
    str once = expand_play_list(str(c.key), list);
    EXPECT_EQ(text_of(once), c.expanded) << c.list;
    EXPECT_EQ(text_of(list), c.list);  // the list given stays as it was
    // Expanding a second time must change nothing, so a list that was already expanded can be
    // handed to a builder that expands its play file itself.
    EXPECT_EQ(text_of(expand_play_list(str(c.key), once)), c.expanded) << "again: " << c.list;
  }
}

TEST_F(commands, expand_play_list_falls_back_to_settings_then_row_language) {
  // Unlike in SetUp, both settings now hold a language, and each differs from those in the rows,
  // so the directory in the result tells which source was used.
  store_setting(setting::language_audio, str("fr"));
  store_setting(setting::language_tones, str("uk"));
  // No call row exists for this key, so there is no domain either and the settings decide, ahead
  // of the built-in en.
  EXPECT_EQ(text_of(expand_play_list(str("none"), str("$a/x $t/y"))), "audio_fr/x audio_uk/y");
  // The call's own language beats its domain's.
  calls.set(call, "lang", "nl", false, false);
  // The call's lang affects only the audio part. Tones still come from the domain, whose us also
  // wins over the uk setting.
  EXPECT_EQ(text_of(expand_play_list(str("call#1"), str("$a/x $t/y"))), "audio_nl/x audio_us/y");
  // With the domain's tone language emptied, the lookup moves on to the setting and gives uk; the
  // call's nl is not used for tones.
  domains.set(domain, "lang_tones", str(), false, false);
  EXPECT_EQ(text_of(expand_play_list(str("call#1"), str("$t/y"))), "audio_uk/y");
}

}  // namespace
