// Every envelope the bus writes: well-formed XML for libxml2's xmllint, values that survive the
// trip through writer and reader unchanged, and hostile input that is dropped without harm.
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "bus/commands.h"
#include "bus/events.h"
#include "store/schema.h"
#include "store/trunk_rows.h"
#include "support/test_support.h"
#include "tests/bus/bus_fixture.h"

using namespace bus_test;

namespace {

// Calls every event writer and every command builder once, with `v` for every text argument.
void post_everything(str const& v) {
  srv_send_message(v, v, v, v, v, v);
  srv_send_publish_presence(v, v, v, v, v);
  srv_send_request_password(v, v, v);
  srv_send_tapi(v, v);
  srv_send_black_list_adr(v, true, v);
  srv_send_file_written(v);
  srv_send_admin_email(v, v, v);
  srv_send_trunk_status(v, v, v);
  srv_send_jitter_report(v, v);
  srv_send_dialog_eof(v, v);
  srv_send_dialog_end(v);
  srv_send_dialog_dtmf(v, '#');
  srv_send_get_register_policy(v, v, v, v);
  srv_send_get_dialog_state(v, v, v, v, v, v, -1, v, v, true, v);
  srv_send_get_dialog_policy(v, v, v, v, v);
  srv_send_dialog_timeout_report(v, v, v);
  srv_send_dialog_hold(v, v);
  srv_send_cmc(v, v);
  srv_send_dialog_rec(v, v);
  srv_send_dialog_refer(v, v, v);
  srv_send_dialog_hangup(v, v);
  srv_send_dialog_response(v, 183, v, 7, v, v, v, true);
  srv_send_register_request(v, v, v, v, 1, v, v, v, v, v, v, v, v);
  srv_send_rru(v, 2, v);
  srv_send_register_expires(v);

  ctrl_send_start_dialog(v, v, v, v, v, v, v, true, v, v, v, v, v, true, v, v, v, true, v, true,
                         true);
  ctrl_send_start_dialog_media(v, v);
  ctrl_send_set_dialog_state(v, v, true, true, v, true, 200, v, v);
  ctrl_send_set_dialog_policy(true, true, v, v, v, v, v, v);
  ctrl_send_set_dialog_credentials(v, v, v);
  ctrl_send_set_codecs(v, v, true);
  ctrl_send_set_dialog_cid(v, v, v, true);
  ctrl_send_reinvite(v, v, v);
  ctrl_send_set_dialog_timeout(v, v, v, v);
  ctrl_send_set_dialog_timeout_seconds(v, 5, v);
  ctrl_send_clear_dialog_timeout(v);
  ctrl_send_set_register_policy(true, v, v, v, v, v, v);
  ctrl_send_register_response(v, 9, 200, v, 3600);
  ctrl_send_set_password(v, v);
  ctrl_send_password(v, v, v);
  ctrl_send_sip_message({v}, v, v, v, v, v, v, {{v, v}});
  ctrl_send_notify(v, v, v, v);
  ctrl_send_reregister_trunk(v);
  ctrl_send_reset();
  ctrl_send_connect_calls(v, v);
  ctrl_send_set_listener(v, v, v);
  ctrl_send_change_rtp_dest(v, v);
  ctrl_send_move_ivr(v, v);
  ctrl_send_aoc(v, v);
  ctrl_send_set_moh_file(v, v, 65536, 4);
  ctrl_send_set_playfile(v, v, true, v);
  ctrl_send_set_playback_speed(v, 1);
  ctrl_send_play_conference_announcement(v, v, v);
  ctrl_send_set_recording(v, v, v, true);
  ctrl_send_change_record_filename(v, v, v);
  ctrl_send_fax_detection(v, true);
  ctrl_send_delete_file(v);
  // The trunk values travel as one struct, so the loop below points at each of 24 str fields in
  // turn and sets it to `v`. A field added to the struct but not listed here would go out with its
  // default and would not be tried with markup or line breaks.
  setup_trunk_values trunk;
  for (str* field :
       {&trunk.id,        &trunk.name,    &trunk.display,         &trunk.account,
        &trunk.registrar, &trunk.user,    &trunk.password,        &trunk.outbound_proxy,
        &trunk.keepalive, &trunk.rfcrtp,  &trunk.analog,          &trunk.dtmf,
        &trunk.use_uuid,  &trunk.ring180, &trunk.request_timeout, &trunk.domains,
        &trunk.uuid,      &trunk.require, &trunk.expires,         &trunk.icid,
        &trunk.direction, &trunk.did,     &trunk.country_code,    &trunk.area_code})
    *field = v;
  ctrl_send_setup_trunk(trunk);
  ctrl_send_delete_trunk(v);
}

// Events plus commands: the calls above, each of which must post exactly one envelope. The tests
// compare queue sizes and handler runs with this 59, so adding a call to post_everything means
// raising the matching term.
int const writers_and_builders = 25 + 34;

// Gives each test a scratch directory, a loaded database, a started bus and two empty queues. The
// queues and handler tables are shared by the whole process, so the queues are emptied before a
// test and the tables reset after it.
class envelopes : public ::testing::Test {
protected:
  void SetUp() override {
    // The directory must change before the database is loaded and the bus started, so that any
    // relative path they use lands in a directory named after the running test. As the assertion
    // is fatal, a failed chdir also keeps the test body from running.
    ASSERT_EQ(chdir(test_support::scratch_dir(
                        ::testing::UnitTest::GetInstance()->current_test_info()->name())
                        .c_str()),
              0);
    load_database();
    bus_start();
    take_srv_queue();
    take_ctrl_queue();
  }
  void TearDown() override {
    // Default-constructed tables replace the handlers a test installed, which would otherwise go
    // on writing to this file's lists in later tests.
    srv_handlers = srv_handler_table();
    ctrl_handlers = ctrl_handler_table();
  }
};

// Values that must arrive as sent: markup characters, CR, LF, tab, blanks at both ends and
// non-ASCII UTF-8 (two-, three- and four-byte sequences).
std::vector<std::string> const hostile_values = {
    "plain",
    "<sns:Reset/>&amp;</Call-ID>'\"",
    "line one\r\nline two\rthree\nfour",
    "\ttabbed and  spaced ",
    "Gr\xc3\xbc\xc3\x9f"
    "e \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
    "]]> <![CDATA[x]]> <!-- c --> <?pi?>",
};

// Empties both queues into one list, events first and then commands. The list no longer tells
// which half an envelope is meant for, so the round-trip test offers each one to both dispatchers.
std::vector<std::string> both_queues() {
  auto all = take_ctrl_queue();
  for (auto& e : take_srv_queue()) all.push_back(e);
  return all;
}

TEST_F(envelopes, every_envelope_passes_xmllint) {
  if (!test_support::have_program("xmllint")) GTEST_SKIP() << "xmllint missing";
  std::string dir = test_support::scratch_dir("xmllint");
  // Counts on across all values, so no file is overwritten: six values times 59 envelopes give
  // 0.xml to 353.xml.
  int n = 0;
  for (auto const& v : hostile_values) {
    post_everything(str(v.c_str()));
    auto all = both_queues();
    EXPECT_EQ(int(all.size()), writers_and_builders);
    for (auto const& e : all) test_support::write_file(dir + "/" + std::to_string(n++) + ".xml", e);
  }
  test_support::write_file(dir + "/empty.xml", text_of(srv_envelope(str())));
  std::string output;
  // The shell expands *.xml, and 2>&1 puts xmllint's complaints into `output`. The status alone
  // would miss a warning that leaves it at 0, hence the second check for no output.
  int status = test_support::run_command("xmllint --noout " + dir + "/*.xml 2>&1", &output);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "");
}

// One entry per handled message, holding its field values in body order. The list only grows, so a
// test clears it right before the dispatch it wants to examine.
std::vector<std::vector<std::string>> field_values;

// The values are copied into std::string so that they can be compared after the dispatch, when the
// body given to the handler may be gone.
void keep_fields(str const& body) {
  bus_fields f(body);
  std::vector<std::string> values;
  for (int i = 0; i < f.count(); i++) values.push_back(text_of(f.value(i)));
  field_values.push_back(values);
}

// Numbers, flags and the DTMF digit are made by the writers; every other field is a value.
bool made_by_writer(std::string const& value) {
  // regex_match needs the whole text to fit, so -1, 65536 and # pass while a damaged value that
  // merely contains a digit or `true` does not.
  static std::regex const made("-?[0-9]+|true|false|#");
  return std::regex_match(value, made);
}

TEST_F(envelopes, values_round_trip_through_writer_dispatch_and_reader) {
  fill_all_handlers(keep_fields);
  for (auto const& v : hostile_values) {
    post_everything(str(v.c_str()));
    auto all = both_queues();
    field_values.clear();
    int started = 0;
    for (auto const& e : all) {
      ctrl_dispatch(str(e.c_str(), int(e.size())));
      if (srv_dispatch(str(e.c_str(), int(e.size())))) started++;
    }
    EXPECT_EQ(started, 2);  // the two forms of StartDialog
    // One entry per envelope, though both dispatchers saw each: a message dropped, or one handled
    // by both halves, changes the total. The check is fatal since the value checks below mean
    // little on an incomplete list.
    ASSERT_EQ(int(field_values.size()), writers_and_builders) << v;
    int carried = 0;
    std::string const expanded = text_of(expand_play_list(str(), str(v.c_str())));
    for (auto const& values : field_values)
      for (auto const& got : values) {
        if (got == v) {
          carried++;
          continue;
        }
        // Play lists come back expanded (runs of blanks collapsed); Arg2 of the seconds form of
        // SetDialogTimeout is written empty.
        if (got == expanded || got.empty()) continue;
        EXPECT_TRUE(made_by_writer(got)) << "sent [" << v << "] got [" << got << "]";
      }
    // The loop lets empty values through, so a reader that lost every value would pass it.
    // Requiring more than 150 exact matches for each sent text rules that out.
    EXPECT_GT(carried, 150) << v;
  }
}

// A reader must never see a field or message that a value smuggled in.
TEST_F(envelopes, values_cannot_inject_elements) {
  fill_all_handlers(keep_fields);
  // Written raw, the first value would end Call-ID and add a second Method and Call-ID, and the
  // second would end the message and open a DialogEND naming another call.
  srv_send_dialog_hangup("</Call-ID><Method>BYE</Method><Call-ID>x",
                         "</Method></sns:DialogHangup>"
                         "<sns:DialogEND><Call-ID>victim</Call-ID></sns:DialogEND><Method>");
  field_values.clear();
  for (auto const& e : take_ctrl_queue()) ctrl_dispatch(str(e.c_str(), int(e.size())));
  // One handled message means no DialogEND was split off, and two fields mean Call-ID and Method
  // alone; unescaped text would raise either count.
  ASSERT_EQ(field_values.size(), 1u);
  EXPECT_EQ(field_values[0].size(), 2u);
}

std::vector<std::string> handled;
void keep_body(str const& body) { handled.push_back(text_of(body)); }

TEST_F(envelopes, hostile_input_is_dropped_or_read_without_harm) {
  fill_all_handlers(keep_body);
  std::string const head = envelope_head + "<sns:DialogHangup>";
  // Ten thousand nested levels, once unclosed and once balanced: a reader that called itself per
  // level would need as many stack frames.
  std::string deep;
  for (int i = 0; i < 10000; i++) deep += "<a>";
  std::string deep_closed = deep;
  for (int i = 0; i < 10000; i++) deep_closed += "</a>";
  std::string const megabyte(1 << 20, 'x');
  std::string with_nul = head + "<Call-ID>a";
  with_nul.push_back('\0');
  with_nul += "b</Call-ID></sns:DialogHangup>" + envelope_tail;
  std::vector<std::string> const inputs = {
      "",
      "<",
      "<env:Envelope",
      "<env:Envelope>",
      "<env:Envelope><env:Body><sns:DialogHangup><Call-ID>x",
      envelope_head + "<sns:DialogHangup><Call-ID>x</sns:DialogHangup>",
      "</env:Envelope></env:Body>",
      "<foo>" + deep_closed + "</foo>",
      deep,
      deep_closed,
      envelope_head + deep + envelope_tail,
      head + deep + "</sns:DialogHangup>" + envelope_tail,
      head + "<Call-ID>" + deep_closed + "</Call-ID></sns:DialogHangup>" + envelope_tail,
      head + "<Call-ID>" + megabyte + "</Call-ID></sns:DialogHangup>" + envelope_tail,
      head + "<Call-ID>" + megabyte,
      with_nul,
      std::string("\0\0\0<env:Envelope>\0</env:Envelope>", 34),
      envelope_head +
          "<sns:DialogHangup><Call-ID>no-such-call#1</Call-ID>"
          "</sns:DialogHangup>" +
          envelope_tail,
      "<env:Envelope><env:Body><sns:DialogHangup><Call-ID>&#0;&#99999999999;&#x110000;&amp"
      "</Call-ID></sns:DialogHangup></env:Body></env:Envelope>",
      "<env:Envelope a='></env:Envelope>'><env:Body><sns:Reset/></env:Body></env:Envelope>",
  };
  for (auto const& input : inputs) {
    handled.clear();
    // The length is passed along, so input holding NUL bytes is handed over whole and not just up
    // to the first of them.
    str text(input.data(), int(input.size()));
    // No result is expected here, since an input may be dropped or may reach a handler. The check
    // is that both dispatchers, and then the field reader on every body handed out, return
    // normally.
    srv_dispatch(text);
    ctrl_dispatch(text);
    for (auto const& body : handled) {
      bus_fields f(str(body.data(), int(body.size())));
      (void)f.text("Call-ID");
      (void)f.all("a");
    }
  }
  // A message naming no known call still reaches its handler: finding the call is the
  // handler's business.
  handled.clear();
  srv_send_dialog_hangup("no-such-call#1", "BYE");
  for (auto const& e : take_ctrl_queue()) ctrl_dispatch(str(e.c_str(), int(e.size())));
  EXPECT_EQ(handled.size(), 1u);
}

// Every field of a message, as "name=value" lines with the attribute "a" of each.
std::string fields_text(bus_fields const& f) {
  std::string out;
  for (int i = 0; i < f.count(); i++)
    out += text_of(f.name(i)) + "=" + text_of(f.value(i)) + " a=" + text_of(f.attribute(i, "a")) +
           "\n";
  return out;
}
// Filled in step: the same index in both lists belongs to the same handled body, so comparing the
// lists compares the two ways of reading it.
std::vector<std::string> read_in_handler, read_from_copy;
void read_both_ways(str const& body) {
  read_in_handler.push_back(fields_text(bus_fields(body)));
  // A copy of the bytes elsewhere is cut by the reader alone.
  std::string copy = text_of(body);
  read_from_copy.push_back(fields_text(bus_fields(str(copy.data(), int(copy.size())))));
}

// A message of plain fields is cut once, while its envelope is checked; its handler reads the
// same fields as a reader that cuts the body itself, and so does every other form.
TEST_F(envelopes, fields_read_alike_however_the_message_was_cut) {
  ctrl_handlers.ctrl_on_dialog_hangup = read_both_ways;
  srv_handlers.soap_reset = read_both_ways;
  std::vector<std::string> const bodies = {
      "",
      "<Call-ID>a</Call-ID>",
      "<Call-ID>a</Call-ID><Method>BYE</Method><Call-ID>b</Call-ID>",
      "<Call-ID></Call-ID><x:Method>B&amp;Y&lt;E</x:Method>",
      "<Call-ID a='1'>a</Call-ID><Method>BYE</Method>",
      "<Call-ID>a</Method><Method>BYE</Method>",
      "stray<Call-ID>a</Call-ID> tail",
      "<Call-ID><![CDATA[<x>]]></Call-ID>",
      "<Call-ID><b>nested</b></Call-ID><Method>BYE</Method>",
      "<Call-ID/><Method>BYE</Method>",
      "<Call-ID>a > b</Call-ID><!-- c --><Method>BYE</Method>",
  };
  for (char const* message : {"sns:DialogHangup", "sns:Reset"})
    for (auto const& body : bodies) {
      std::string envelope =
          envelope_head + "<" + message + ">" + body + "</" + message + ">" + envelope_tail;
      read_in_handler.clear();
      read_from_copy.clear();
      str text(envelope.data(), int(envelope.size()));
      ctrl_dispatch(text);
      srv_dispatch(text);
      // Must hold before the comparison: if no handler ran, both lists would be empty and compare
      // equal.
      ASSERT_EQ(read_in_handler.size(), 1u) << envelope;
      EXPECT_EQ(read_in_handler, read_from_copy) << envelope;
    }
}

// A value is decoded where it holds an entity, and only there, however its neighbours read.
TEST_F(envelopes, values_are_decoded_only_where_they_hold_entities) {
  struct reading {
    char const* body;
    char const* a;
    char const* b;
  };
  // An absent field reads as empty text, which is what the last row expects for B. `&amp` without
  // its semicolon is no entity and stays as written.
  reading const readings[] = {
      {"<A>x&amp;y</A><B>plain</B>", "x&y", "plain"},
      {"<A>plain</A><B>&lt;b&gt;</B>", "plain", "<b>"},
      {" <A>lead</A>\n<B>t&quot;il</B> ", "lead", "t\"il"},
      {"<A>no entities</A><B>&amp</B>", "no entities", "&amp"},
      {"<A>a&amp;</A>", "a&", ""},
  };
  for (reading const& r : readings) {
    std::string body = r.body;
    bus_fields f(str(body.data(), int(body.size())));
    EXPECT_EQ(text_of(f.text("A")), r.a) << r.body;
    EXPECT_EQ(text_of(f.text("B")), r.b) << r.body;
  }
}

TEST_F(envelopes, huge_value_round_trips) {
  fill_all_handlers(keep_fields);
  std::string big(1 << 20, 'y');
  // Two characters that need escaping, far inside a value of 1,048,576 bytes: as &lt; and &amp;
  // they lengthen the written text by 3 + 4 = 7 bytes, and decoding must take out exactly those.
  big[1000] = '<';
  big[2000] = '&';
  srv_send_dialog_eof("c#1", str(big.c_str(), int(big.size())));
  field_values.clear();
  for (auto const& e : take_ctrl_queue()) ctrl_dispatch(str(e.c_str(), int(e.size())));
  ASSERT_EQ(field_values.size(), 1u);
  ASSERT_EQ(field_values[0].size(), 2u);
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of a megabyte each.
  // Index 1 is the File field, which follows Call-ID.
  EXPECT_TRUE(field_values[0][1] == big);
}

}  // namespace
