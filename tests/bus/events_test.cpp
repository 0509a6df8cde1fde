// The event writers: exact bytes of every event, optional fields left out, every value escaped.
#include <functional>

#include "bus/events.h"
#include "tests/bus/bus_fixture.h"

using namespace bus_test;

namespace {

// Compares what the event writers post to the control queue, byte for byte, with text written out
// by hand. A table pairs each call with the message element it must give; one loop makes the call,
// reads the body back from the queue and compares. Further tests compare the whole envelope, first
// for a short message and then for lengths around the point where the writer's buffer grows, and
// the two envelope functions are called directly with an empty body. The queue outlives a single
// test, so each test that posts empties it first.
struct event_case {
  char const* what;
  // Posts the event when called, not when the table is built, so that the loop finds one event at
  // a time in the queue.
  std::function<void()> write;
  // The message element alone; the envelope around it is compared by the later tests.
  char const* body;
};

// A display name and URI as a phone sends them, holding every character that needs escaping.
str const nasty_from("\"Bob & 'Al'\" <sip:bob@example.com>");
// Escaped by hand, so that the expectation does not depend on the code it checks. All five
// characters occur: quote, ampersand, apostrophe, less-than and greater-than.
char const nasty_from_escaped[] =
    "&quot;Bob &amp; &apos;Al&apos;&quot; &lt;sip:bob@example.com&gt;";

TEST(event_writers, write_exact_bytes) {
  std::string const from_field = std::string("<From>") + nasty_from_escaped + "</From>";
  // An empty argument has one of two outcomes, fixed per field: Message keeps an empty Subject
  // element, while BlackListAdr leaves Reason out. Element order is pinned too and can differ from
  // argument order, as in GetRegisterPolicy, where the transport is the second argument but the
  // last element.
  event_case const cases[] = {
      {"Message",
       [] { srv_send_message("<sip:a@x>", "<sip:b@x>", "text/plain", "hi & bye", "", "r1"); },
       "<sns:Message><From>&lt;sip:a@x&gt;</From><To>&lt;sip:b@x&gt;</To><Type>text/plain</Type>"
       "<Body>hi &amp; bye</Body><Subject></Subject><Id>r1</Id></sns:Message>"},
      {"PublishPresence",
       [] { srv_send_publish_presence("abc123", "41", "x.com", "app/pidf", "<p/>"); },
       "<sns:PublishPresence><Index>abc123</Index><User>41</User><Domain>x.com</Domain>"
       "<Type>app/pidf</Type><env:Body>&lt;p/&gt;</env:Body></sns:PublishPresence>"},
      {"PublishPresence expired",
       [] { srv_send_publish_presence("abc123", "41", "x.com", "", ""); },
       "<sns:PublishPresence><Index>abc123</Index><User>41</User><Domain>x.com</Domain>"
       "<Type></Type><env:Body></env:Body></sns:PublishPresence>"},
      {"RequestPassword", [] { srv_send_request_password("41@x.com", "41", "x.com"); },
       "<sns:RequestPassword><Index>41@x.com</Index><User>41</User><Domain>x.com</Domain>"
       "</sns:RequestPassword>"},
      {"TAPI", [] { srv_send_tapi("c1", "a<b&c"); },
       "<sns:TAPI><Call-ID>c1</Call-ID><State>a&lt;b&amp;c</State></sns:TAPI>"},
      {"BlackListAdr blocked", [] { srv_send_black_list_adr("[::1]", true, "sip"); },
       "<sns:BlackListAdr><Adr>[::1]</Adr><State>true</State><Reason>sip</Reason>"
       "</sns:BlackListAdr>"},
      {"BlackListAdr cleared", [] { srv_send_black_list_adr("10.0.0.1", false, ""); },
       "<sns:BlackListAdr><Adr>10.0.0.1</Adr><State>false</State></sns:BlackListAdr>"},
      {"FileWritten", [] { srv_send_file_written("recordings/a b.wav"); },
       "<sns:FileWritten><File>recordings/a b.wav</File></sns:FileWritten>"},
      {"AdminEmail", [] { srv_send_admin_email("email_cpu_limit", "CPU", "Load > 90%"); },
       "<sns:AdminEmail><Type>email_cpu_limit</Type><Subject>CPU</Subject>"
       "<env:Body>Load &gt; 90%</env:Body></sns:AdminEmail>"},
      {"AdminEmail without body", [] { srv_send_admin_email("email_rtp_timeout", "RTP", ""); },
       "<sns:AdminEmail><Type>email_rtp_timeout</Type><Subject>RTP</Subject></sns:AdminEmail>"},
      {"TrunkStatus", [] { srv_send_trunk_status("7", "200 Ok", "Refresh interval 3600 seconds"); },
       "<sns:TrunkStatus><Trunk>7</Trunk><Message>200 Ok</Message>"
       "<Minor>Refresh interval 3600 seconds</Minor></sns:TrunkStatus>"},
      {"TrunkStatus without minor", [] { srv_send_trunk_status("7", "408 Timeout", ""); },
       "<sns:TrunkStatus><Trunk>7</Trunk><Message>408 Timeout</Message></sns:TrunkStatus>"},
      {"JitterReport", [] { srv_send_jitter_report("c#1", "10/4/1 2"); },
       "<sns:JitterReport><Call-ID>c#1</Call-ID><Report>10/4/1 2</Report></sns:JitterReport>"},
      {"DialogEOF", [] { srv_send_dialog_eof("c#1", "audio_en/a.wav audio_moh/b.wav"); },
       "<sns:DialogEOF><Call-ID>c#1</Call-ID><File>audio_en/a.wav audio_moh/b.wav</File>"
       "</sns:DialogEOF>"},
      {"DialogEND", [] { srv_send_dialog_end("c#1"); },
       "<sns:DialogEND><Call-ID>c#1</Call-ID></sns:DialogEND>"},
      {"DialogDTMF", [] { srv_send_dialog_dtmf("c#1", '5'); },
       "<sns:DialogDTMF><Call-ID>c#1</Call-ID><DTMF>5</DTMF></sns:DialogDTMF>"},
      {"GetRegisterPolicy",
       [] { srv_send_get_register_policy("r1", "udp:1.2.3.4:5060", "<sip:41@x>", "<sip:41@x>"); },
       "<sns:GetRegisterPolicy><Call-ID>r1</Call-ID><From>&lt;sip:41@x&gt;</From>"
       "<To>&lt;sip:41@x&gt;</To><Transport>udp:1.2.3.4:5060</Transport></sns:GetRegisterPolicy>"},
      {"GetDialogState bare",
       [] {
         // Four empty strings and a false flag leave out Trunk, Replaces, Identity, Id and
         // Privacy. The codec has no such form: -1 is still written as a number. The transport,
         // passed last, comes out before it.
         srv_send_get_dialog_state("c#1", "<sip:a@x>", "<sip:b@x>", "sip:b@x", "", "", -1, "", "",
                                   false, "tcp:[::1]:5060");
       },
       "<sns:GetDialogState><Call-ID>c#1</Call-ID><From>&lt;sip:a@x&gt;</From>"
       "<To>&lt;sip:b@x&gt;</To><URI>sip:b@x</URI><Transport>tcp:[::1]:5060</Transport>"
       "<Codec>-1</Codec></sns:GetDialogState>"},
      {"GetDialogState full",
       [] {
         // The same call with every optional argument set: the five elements missing above now
         // follow Codec in a fixed order, and the flag is written as the text true.
         srv_send_get_dialog_state("c#1", "a", "b", "u", "3", "x;to-tag=1", 8, "<sip:i@x>", "r9",
                                   true, "udp:1.2.3.4:5060");
       },
       "<sns:GetDialogState><Call-ID>c#1</Call-ID><From>a</From><To>b</To><URI>u</URI>"
       "<Transport>udp:1.2.3.4:5060</Transport><Codec>8</Codec><Trunk>3</Trunk>"
       "<Replaces>x;to-tag=1</Replaces><Identity>&lt;sip:i@x&gt;</Identity><Id>r9</Id>"
       "<Privacy>true</Privacy></sns:GetDialogState>"},
      {"GetDialogPolicy",
       [] { srv_send_get_dialog_policy("c#1", "udp:1.2.3.4:5060", "a", "b", ""); },
       "<sns:GetDialogPolicy><Call-ID>c#1</Call-ID><From>a</From><To>b</To>"
       "<Transport>udp:1.2.3.4:5060</Transport><Trunk></Trunk></sns:GetDialogPolicy>"},
      {"DialogTimoutReport", [] { srv_send_dialog_timeout_report("c#1", "press", ""); },
       "<sns:DialogTimoutReport><Call-ID>c#1</Call-ID><Arg1>press</Arg1><Arg2></Arg2>"
       "</sns:DialogTimoutReport>"},
      {"DialogHold", [] { srv_send_dialog_hold("c#1", "sendonly"); },
       "<sns:DialogHold><Call-ID>c#1</Call-ID><State>sendonly</State></sns:DialogHold>"},
      {"CMC", [] { srv_send_cmc("c#1", "4711"); },
       "<sns:CMC><Call-ID>c#1</Call-ID><Cmc>4711</Cmc></sns:CMC>"},
      {"DialogRec", [] { srv_send_dialog_rec("c#1", "on"); },
       "<sns:DialogRec><Call-ID>c#1</Call-ID><State>on</State></sns:DialogRec>"},
      {"DialogRefer", [] { srv_send_dialog_refer("c#1", "<sip:c@x?Replaces=a%40b>", "<sip:a@x>"); },
       "<sns:DialogRefer><Call-ID>c#1</Call-ID><ReferTo>&lt;sip:c@x?Replaces=a%40b&gt;</ReferTo>"
       "<ReferredBy>&lt;sip:a@x&gt;</ReferredBy></sns:DialogRefer>"},
      {"DialogHangup", [] { srv_send_dialog_hangup("c#1", ""); },
       "<sns:DialogHangup><Call-ID>c#1</Call-ID><Method></Method></sns:DialogHangup>"},
      {"DialogResponse",
       [] {
         // 4000000000 is above 2147483647, the largest signed 32-bit number; a CSeq written as
         // signed would come out as -294967296. Here a false flag is written as HasSdp false,
         // unlike Privacy above, and the empty State and Redirect keep their elements.
         srv_send_dialog_response("c#1", 180, "Ringing", 4000000000u, "INVITE", "", "", false);
       },
       "<sns:DialogResponse><Call-ID>c#1</Call-ID><CSeq>4000000000</CSeq><Code>180</Code>"
       "<Method>INVITE</Method><State></State><Redirect></Redirect>"
       "<Explanation>Ringing</Explanation><HasSdp>false</HasSdp></sns:DialogResponse>"},
      {"RegisterRequest bare",
       [] {
         // The first of the six empty strings is the event, which keeps an empty element in second
         // place. The other five, from Instance to ProxyRequire, are left out altogether.
         srv_send_register_request("udp:1.2.3.4:5060", "a", "b", "r1", 2, "3600", "<sip:41@h>", "",
                                   "", "", "", "", "");
       },
       "<sns:RegisterRequest><Transport>udp:1.2.3.4:5060</Transport><Event></Event><From>a</From>"
       "<To>b</To><Call-ID>r1</Call-ID><CSeq>2</CSeq><Expires>3600</Expires>"
       "<Contact>&lt;sip:41@h&gt;</Contact></sns:RegisterRequest>"},
      {"RegisterRequest full",
       [] {
         // The instance carries its own quotes and angle brackets, which must arrive as entities
         // and not be stripped. The event is the eighth argument but the second element.
         srv_send_register_request("tls:1.2.3.4:5061", "a", "b", "r1", 2, "60", "c", "dialog",
                                   "\"<urn:uuid:1>\"", "http://h/", "Phone/1.0", "path, gruu", "x");
       },
       "<sns:RegisterRequest><Transport>tls:1.2.3.4:5061</Transport><Event>dialog</Event>"
       "<From>a</From><To>b</To><Call-ID>r1</Call-ID><CSeq>2</CSeq><Expires>60</Expires>"
       "<Contact>c</Contact><Instance>&quot;&lt;urn:uuid:1&gt;&quot;</Instance>"
       "<WWW>http://h/</WWW><UserAgent>Phone/1.0</UserAgent><Supported>path, gruu</Supported>"
       "<ProxyRequire>x</ProxyRequire></sns:RegisterRequest>"},
      {"RRU", [] { srv_send_rru("r&1", -2, "<60>"); },
       "<sns:RRU><Call-ID>r&amp;1</Call-ID><CSeq>-2</CSeq><Expires>&lt;60&gt;</Expires></sns:RRU>"},
      {"RegisterExpires", [] { srv_send_register_expires("r1"); },
       "<sns:RegisterExpires><Call-ID>r1</Call-ID></sns:RegisterExpires>"},
  };
  take_ctrl_queue();
  for (auto const& c : cases) {
    c.write();
    // Not fatal, so one wrong event does not hide the others; `what` names the case, which matters
    // where one writer has several.
    EXPECT_EQ(only_ctrl_body(), c.body) << c.what;
  }
  srv_send_get_dialog_policy("c#1", "udp:1.2.3.4:5060", nasty_from, "b", "2");
  // Looks for the complete From element, tags included, so a value that is cut short or only
  // partly escaped is not found.
  EXPECT_NE(only_ctrl_body().find(from_field), std::string::npos);
}

TEST(event_writers, wrap_each_event_in_one_envelope_line) {
  take_ctrl_queue();
  srv_send_dialog_end("c#1");
  auto all = take_ctrl_queue();
  // Fatal, because all[0] must not be read from an empty list.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], envelope_head + "<sns:DialogEND><Call-ID>c#1</Call-ID></sns:DialogEND>" +
                        envelope_tail);
}

// The writer's buffer moves to the heap once a message outgrows it: a tag, a flag or a value
// that crosses the move comes out whole wherever the move falls.
TEST(event_writers, write_exact_bytes_across_the_buffer_growing) {
  take_ctrl_queue();
  // Each further byte of the key moves everything behind it by one place. Over these 401 lengths a
  // limit at a fixed size therefore meets different bytes of the message: tags and values behind
  // the key while it is short, the key itself once it is long enough to reach the limit.
  for (int length = 700; length <= 1100; length++) {
    std::string const key(size_t(length), 'k');
    srv_send_dialog_response(str(key.data(), length), 180, "Ringing", 1, "INVITE", "early", "",
                             true);
    // Taking the queue in every round keeps the count at one and frees the message before the next
    // is written.
    auto all = take_ctrl_queue();
    ASSERT_EQ(all.size(), 1u);
    // The whole envelope is compared, so a byte lost, doubled or overwritten while the text moves
    // shows up wherever it lies.
    EXPECT_EQ(all[0], envelope_head + "<sns:DialogResponse><Call-ID>" + key +
                          "</Call-ID><CSeq>1</CSeq><Code>180</Code><Method>INVITE</Method>"
                          "<State>early</State><Redirect></Redirect><Explanation>Ringing"
                          "</Explanation><HasSdp>true</HasSdp></sns:DialogResponse>" +
                          envelope_tail)
        << length;
  }
}

TEST(event_writers, write_empty_body_form_for_an_empty_body) {
  // The two functions differ for an empty body: srv_envelope writes the self-closed env:Body,
  // while soap_envelope keeps the opening and closing tags. The first text is spelled out because
  // envelope_head already holds the opening tag and cannot form it.
  EXPECT_EQ(text_of(srv_envelope(str())),
            "<env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "xmlns:sns=\"http://www.velmora.org/pbx\"><env:Body/></env:Envelope>\r\n");
  EXPECT_EQ(text_of(soap_envelope(str())), envelope_head + envelope_tail);
}

}  // namespace
