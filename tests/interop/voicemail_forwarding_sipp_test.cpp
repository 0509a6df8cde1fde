// Passing voicemails on over live calls to the running exchange: each owner (sipp, keys as RFC
// 4733 events) logs into the mailbox, listens to its one message (a 1 kHz tone), presses 6 and
// moves or copies it, to an extension, an agent group or a hunt group, after recording a
// spoken comment (a 500 Hz tone) or marking it urgent or private; one owner records a new
// message from the menu and sends it. The owners call at the same time; afterwards the
// messages rows and the files on disk are checked case by case. Names that are accounts of
// another domain only, or of none, get no copy, nor do the agents and stage members that are.
#include <set>
#include <thread>

#include "support/audio_measure.h"
#include "tests/interop/rtp_capture.h"
#include "tests/interop/softphone_runner.h"
#include "tests/interop/voicemail_rows.h"

namespace {

using namespace rtp_capture_test;
using softphone_test::exchange;
using softphone_test::sipp_command;
using voicemail_rows_test::message_rows;

using rows_by_file = std::map<std::string, std::map<std::string, std::string>>;

std::string const sounds = std::string(VELMORA_BINARY_DIR) + "/audio";

// Extension `name` of domain `domain` as account (users row) `row`, with mailbox PIN 4321.
std::string extension_rows(int row, std::string const& name, int domain = 1) {
  std::string const r = std::to_string(row), d = std::to_string(domain);
  return "<SetEntry table=\"users\" row=\"" + r + "\"><Column name=\"alias\">" + r +
         "</Column><Column name=\"domain\">" + d +
         "</Column><Column name=\"type\">extensions</Column><Column name=\"id\">" + r +
         "</Column></SetEntry>\n<SetEntry table=\"user_alias\" row=\"" + r +
         "\"><Column name=\"user\">" + r + "</Column><Column name=\"domain\">" + d +
         "</Column><Column name=\"name\">" + name +
         "</Column></SetEntry>\n<SetEntry table=\"extensions\" row=\"" + r +
         "\"><Column name=\"password\">secret" + name +
         "</Column><Column name=\"mb_pin\">4321</Column><Column name=\"name_use\">false</Column>"
         "</SetEntry>\n";
}

// A group account `name` of `type` ("acds", "hunts") as users row `row`, its row `id` of that
// table holding `columns`.
std::string group_rows(int row, std::string const& name, std::string const& type, int id,
                       std::string const& columns) {
  std::string const r = std::to_string(row);
  return "<SetEntry table=\"users\" row=\"" + r + "\"><Column name=\"alias\">" + r +
         "</Column><Column name=\"domain\">1</Column><Column name=\"type\">" + type +
         "</Column><Column name=\"id\">" + std::to_string(id) +
         "</Column></SetEntry>\n<SetEntry table=\"user_alias\" row=\"" + r +
         "\"><Column name=\"user\">" + r +
         "</Column><Column name=\"domain\">1</Column>"
         "<Column name=\"name\">" +
         name + "</Column></SetEntry>\n<SetEntry table=\"" + type + "\" row=\"" +
         std::to_string(id) + "\">" + columns + "</SetEntry>\n";
}

std::string column(char const* name, std::string const& value) {
  return std::string("<Column name=\"") + name + "\">" + value + "</Column>";
}

// The account (users row) of extension 1NN of the local domain.
int account_of(int extension) { return extension - 99; }

int const foreign_account = 60;  // "150" of other.example; the local domain has no 150

struct forwarding_case {
  char const* name;
  int owner;    // extension number
  bool seeded;  // the owner holds one message (a 3 s tone of 1 kHz)
  // The owner's keys after the PIN, as a timeline.
  void (*keys)(rtp_timeline&, std::string const& comment_tone);
  // Checks on the rows (by file name) once the calls are over; `source` is the owner's seeded
  // message row, as row file name.
  void (*check)(rows_by_file const&, std::string const& dir, std::string const& source);
};

std::vector<std::map<std::string, std::string>> rows_of(rows_by_file const& rows, int account) {
  std::vector<std::map<std::string, std::string>> out;
  for (auto const& [file, cells] : rows)
    if (cells.count("user") && cells.at("user") == std::to_string(account)) out.push_back(cells);
  return out;
}

// The audio files in the recordings folder that no messages row names.
std::vector<std::string> files_without_rows(std::string const& dir, rows_by_file const& rows) {
  std::set<std::string> named;
  for (auto const& [file, cells] : rows)
    if (cells.count("filename")) named.insert(cells.at("filename"));
  std::string listing;
  test_support::run_command("ls " + dir + "/recordings", &listing);
  std::vector<std::string> out;
  for (size_t at = 0, end; (end = listing.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string const name = listing.substr(at, end - at);
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".wav") == 0 &&
        named.count("recordings/" + name) == 0)
      out.push_back(name);
  }
  return out;
}

// A copy: new, a voicemail, its own file "recordings/msg<row>.wav" holding the source's audio
// (the first `prefix` bytes may differ: a comment joined later changes the header).
void expect_copy(rows_by_file const& rows, std::string const& dir, int account,
                 std::string const& source) {
  SCOPED_TRACE("copy for account " + std::to_string(account));
  auto const copies = rows_of(rows, account);
  ASSERT_EQ(copies.size(), 1u);
  auto const& copy = copies[0];
  auto const& original = rows.at(source);
  EXPECT_EQ(copy.at("type"), "vmail");
  EXPECT_EQ(copy.at("new"), "true");
  EXPECT_NE(copy.at("filename"), original.at("filename"));
  EXPECT_EQ(copy.at("filename").rfind("recordings/msg", 0), 0u) << copy.at("filename");
  EXPECT_EQ(copy.count("urgent") ? copy.at("urgent") : "",
            original.count("urgent") ? original.at("urgent") : "");
  std::string const audio = test_support::read_file(dir + "/" + copy.at("filename"));
  EXPECT_GT(audio.size(), 3000u);
  EXPECT_EQ(audio, test_support::read_file(dir + "/" + original.at("filename")));
}

// The source message stays with its owner, untouched.
void expect_kept(rows_by_file const& rows, std::string const& dir, std::string const& source,
                 int owner) {
  auto const& original = rows.at(source);
  EXPECT_EQ(original.at("user"), std::to_string(account_of(owner)));
  EXPECT_GT(test_support::read_file(dir + "/" + original.at("filename")).size(), 3000u);
}

// The comment plays before the message: a run of 500 Hz nearly as long as the spoken 2 s,
// then the message's 3 s of 1 kHz, in 100 ms windows.
void expect_comment_first(std::string const& dir,
                          std::vector<std::map<std::string, std::string>> const& copies) {
  ASSERT_EQ(copies.size(), 1u);
  std::string const pcm = dir + "/commented-pcm.wav";
  ASSERT_EQ(test_support::run_command("sox " + dir + "/" + copies[0].at("filename") +
                                      " -e signed-integer -b 16 " + pcm + " 2>/dev/null"),
            0);
  auto const s = test_support::wav_pcm_samples(test_support::read_file(pcm));
  std::string heard;  // one letter per window: c(omment), m(essage) or blank
  for (size_t at = 0; at + 800 <= s.size(); at += 800)
    heard += test_support::frequency_share(s, 500, at, at + 800) > 0.7    ? 'c'
             : test_support::frequency_share(s, 1000, at, at + 800) > 0.7 ? 'm'
                                                                          : ' ';
  size_t const comment = heard.find(std::string(15, 'c')),
               message = heard.find(std::string(25, 'm'));
  EXPECT_NE(comment, std::string::npos) << "[" << heard << "]";
  EXPECT_NE(message, std::string::npos) << "[" << heard << "]";
  EXPECT_LT(comment, message) << "[" << heard << "]";
  EXPECT_EQ(heard.find('c', message), std::string::npos) << "[" << heard << "]";
}

void hold(rtp_timeline& t, std::string const&) { t.silence(2500); }

// From the message count: '#' plays the message, '6' passes it on.
rtp_timeline& listen(rtp_timeline& t) { return t.keys("#").silence(1200).keys("6").silence(800); }

forwarding_case const cases[] = {
    {"move_to_an_extension", 101, true,
     [](rtp_timeline& t, std::string const& c) {
       listen(t).keys("1").silence(600).keys("102#"), hold(t, c);
     },
     [](rows_by_file const& rows, std::string const& dir, std::string const& source) {
       auto const& moved = rows.at(source);
       EXPECT_EQ(moved.at("user"), std::to_string(account_of(102)));
       EXPECT_EQ(moved.at("new"), "true");
       EXPECT_GT(test_support::read_file(dir + "/" + moved.at("filename")).size(), 3000u);
       EXPECT_TRUE(rows_of(rows, account_of(101)).empty());
     }},
    {"copy_to_an_agent_group", 103, true,
     [](rtp_timeline& t, std::string const& c) {
       listen(t).keys("2").silence(600).keys("600#"), hold(t, c);
     },
     [](rows_by_file const& rows, std::string const& dir, std::string const& source) {
       expect_kept(rows, dir, source, 103);
       expect_copy(rows, dir, account_of(104), source);
       expect_copy(rows, dir, account_of(105), source);
     }},
    {"copy_to_a_hunt_groups_first_three_stages", 106, true,
     [](rtp_timeline& t, std::string const& c) {
       listen(t).keys("2").silence(600).keys("700#"), hold(t, c);
     },
     [](rows_by_file const& rows, std::string const& dir, std::string const& source) {
       expect_kept(rows, dir, source, 106);
       for (int member : {107, 108, 109}) expect_copy(rows, dir, account_of(member), source);
       EXPECT_TRUE(rows_of(rows, account_of(110)).empty()) << "the fourth stage got a copy";
     }},
    {"comment_then_copy", 111, true,
     [](rtp_timeline& t, std::string const& comment) {
       // '3' asks for the comment, '#' skips its prompt; the tone, and '#' ends it.
       listen(t).keys("3").silence(400).keys("#").silence(300);
       std::string const kept = t.tone;
       t.tone = comment;
       t.audio(2000, true).keys("#").silence(800);
       t.tone = kept;
       t.keys("2").silence(600).keys("112#");
       hold(t, comment);
     },
     [](rows_by_file const& rows, std::string const& dir, std::string const& source) {
       expect_kept(rows, dir, source, 111);
       EXPECT_TRUE(rows.at(source).count("comment") == 0 || rows.at(source).at("comment").empty());
       expect_copy(rows, dir, account_of(112), source);
       expect_comment_first(dir, rows_of(rows, account_of(112)));
     }},
    {"urgent_then_copy", 113, true,
     [](rtp_timeline& t, std::string const& c) {
       listen(t).keys("4").silence(800).keys("2").silence(600).keys("114#"), hold(t, c);
     },
     [](rows_by_file const& rows, std::string const& dir, std::string const& source) {
       EXPECT_EQ(rows.at(source).at("urgent"), "urgent");
       expect_copy(rows, dir, account_of(114), source);
     }},
    {"private_then_move", 115, true,
     [](rtp_timeline& t, std::string const& c) {
       listen(t).keys("5").silence(800).keys("1").silence(600).keys("116#"), hold(t, c);
     },
     [](rows_by_file const& rows, std::string const&, std::string const& source) {
       EXPECT_EQ(rows.at(source).at("urgent"), "private");
       EXPECT_EQ(rows.at(source).at("user"), std::to_string(account_of(116)));
     }},
    {"another_domains_name_and_no_account", 117, true,
     [](rtp_timeline& t, std::string const& c) {
       // Copies to 150 (only other.example has one) and 199 (nobody), back to the message,
       // then a move to 150.
       listen(t).keys("2").silence(600).keys("150#").silence(800).keys("199#").silence(800);
       t.keys("#").silence(1000).keys("6").silence(600).keys("1").silence(600).keys("150#");
       hold(t, c);
     },
     [](rows_by_file const& rows, std::string const& dir, std::string const& source) {
       expect_kept(rows, dir, source, 117);
       EXPECT_EQ(rows_of(rows, account_of(117)).size(), 1u);
     }},
    {"record_and_send", 118, false,
     [](rtp_timeline& t, std::string const& spoken) {
       // From the menu, '5' records a message to send once its prompt and beep (4.4 s) are
       // over (the tone starts 2 s later, for a busy machine); '#' ends it, '2' copies it to 119; '#' alone goes back to the menu.
       t.keys("5").silence(6500);
       t.tone = spoken;
       t.audio(3000, true).keys("#").silence(800).keys("2").silence(600).keys("119#");
       t.silence(1500).keys("#").silence(1000);
     },
     [](rows_by_file const& rows, std::string const& dir, std::string const&) {
       // The recipient keeps its copy; the recording to send goes with the menu.
       EXPECT_TRUE(rows_of(rows, account_of(118)).empty());
       auto const copies = rows_of(rows, account_of(119));
       ASSERT_EQ(copies.size(), 1u);
       EXPECT_EQ(copies[0].at("type"), "vmail");
       std::string const pcm = dir + "/sent-pcm.wav";
       ASSERT_EQ(test_support::run_command("sox " + dir + "/" + copies[0].at("filename") +
                                           " -e signed-integer -b 16 " + pcm + " 2>/dev/null"),
                 0);
       EXPECT_GE(test_support::tone_seconds(
                     test_support::wav_pcm_samples(test_support::read_file(pcm)), 500),
                 1.5);
     }},
};

class voicemail_forwarding_sipp : public ::testing::Test {
protected:
  exchange pbx;

  void SetUp() override {
    std::string const missing = softphone_test::missing_for_run({"sipp", "sox"}, sounds);
    if (!missing.empty()) GTEST_SKIP() << missing;
  }

  // Accounts 101..119 (rows 2..20), the agent group 600 (agents 104, 105, the foreign-only
  // 150 and 104 again), the hunt group 700 (stages 107; 108 107; 109; fourth 110), and
  // other.example with its 150; the owners of the seeded cases hold one message each, whose row
  // file names are returned in `sources` by case.
  std::string configuration(std::vector<std::pair<std::string, std::string>>& files,
                            std::string const& tone_wav, std::vector<std::string>& sources) {
    std::string rows =
        "<SetEntry table=\"domains\" row=\"1\"><Column name=\"name\">localhost</Column><Column "
        "name=\"display\">Local domain</Column><Column name=\"mb_prefix\">8</Column></SetEntry>\n"
        "<SetEntry table=\"domains\" row=\"2\"><Column name=\"name\">other.example</Column>"
        "</SetEntry>\n<SetEntry table=\"domain_alias\" row=\"2\"><Column name=\"domain\">2"
        "</Column><Column name=\"name\">other.example</Column></SetEntry>\n";
    for (int e = 101; e <= 119; e++) rows += extension_rows(account_of(e), std::to_string(e));
    rows += extension_rows(foreign_account, "150", 2);
    rows += group_rows(40, "600", "acds", 1, column("agents", "104 105 150 104"));
    rows += group_rows(41, "700", "hunts", 1,
                       column("st1_ext", "107") + column("st2_ext", "108 107") +
                           column("st3_ext", "109") + column("st4_ext", "110"));
    int message = 1;
    for (auto const& c : cases) {
      sources.push_back(c.seeded ? std::to_string(message) + ".xml" : "");
      if (!c.seeded) continue;
      std::string const file = "recordings/msg" + std::to_string(message) + ".wav";
      rows += "<SetEntry table=\"messages\" row=\"" + std::to_string(message) + "\">" +
              column("user", std::to_string(account_of(c.owner))) +
              column("from", "sip:100@localhost") + column("start", "1797000000.000") +
              column("filename", file) + column("new", "true") + column("type", "vmail") +
              column("duration", "3") + "</SetEntry>\n";
      files.push_back({file, tone_wav});
      message++;
    }
    return rows;
  }
};

TEST_F(voicemail_forwarding_sipp, moves_and_copies_as_keyed_and_nothing_else) {
  pbx.sounds = sounds;
  std::string const scratch = test_support::scratch_dir("voicemail_forwarding_tones");
  // GSM in WAV, as the exchange records (a comment only joins a message of its own codec).
  std::string const wav = scratch + "/message.wav", comment = scratch + "/comment.ul";
  ASSERT_EQ(test_support::run_command("sox -n -r 8000 -c 1 -e gsm-full-rate " + wav +
                                      " synth 3 sine 1000 vol -6dB 2>/dev/null"),
            0);
  ASSERT_EQ(test_support::run_command("sox -n -r 8000 -c 1 -e u-law -b 8 -t raw " + comment +
                                      " synth 3 sine 500 vol -6dB 2>/dev/null"),
            0);
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> sources;
  std::string const accounts = configuration(files, test_support::read_file(wav), sources);
  ASSERT_TRUE(pbx.start("voicemail_forwarding_sipp",
                        "<blacklist_attempts>1000000000</blacklist_attempts>", accounts, files))
      << pbx.log().substr(0, 3000);

  // All owners call at once, each on its own SIP and media ports.
  std::vector<std::thread> calls;
  std::vector<int> status(std::size(cases), -1);
  for (size_t i = 0; i < std::size(cases); i++) {
    rtp_timeline t;
    t.keys("4321").silence(1000);
    cases[i].keys(t, test_support::read_file(comment));
    std::string const owner = std::to_string(cases[i].owner);
    std::string const capture = pbx.dir + "/" + cases[i].name + ".pcap";
    test_support::write_file(capture, rtp_capture(t.packets));
    int const media = test_support::free_port_block_in(33000, 33999, 4);
    std::string const command =
        sipp_command(pbx, "voicemail_session_uac.xml", test_support::free_port_in(32000, 32499),
                     "-m 1 -s 8" + owner + " -key user " + owner + " -au " + owner + " -ap secret" +
                         owner + " -mp " + std::to_string(media) + " -d " +
                         std::to_string(t.milliseconds() + 500) + " -key session " + capture,
                     cases[i].name);
    calls.emplace_back([&status, i, command] { status[i] = test_support::run_command(command); });
  }
  for (auto& c : calls) c.join();

  // Every call has ended; the copies are written in the control thread, a comment is joined
  // once the media side has closed it, and a recording dropped goes once it is closed.
  rows_by_file rows;
  std::vector<std::string> unnamed;
  for (int i = 0; i < 100; i++) {
    rows = message_rows(pbx.dir);
    bool comment_pending = false;
    for (auto const& [file, cells] : rows)
      comment_pending |= cells.count("comment") && !cells.at("comment").empty();
    unnamed = files_without_rows(pbx.dir, rows);
    if (!comment_pending && unnamed.empty() && pbx.call_ports_released()) break;
    ::usleep(100000);
  }
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(status[i], 0)
        << test_support::read_file(pbx.dir + "/" + cases[i].name + ".err").substr(0, 3000);
    if (cases[i].seeded) {
      ASSERT_EQ(rows.count(sources[i]), 1u);
    }
    cases[i].check(rows, pbx.dir, sources[i]);
  }
  // Seven messages, two agents', three stage members' and three extensions' copies: nothing for
  // the foreign 150, no file without its row.
  EXPECT_EQ(rows.size(), 7u + 8u) << pbx.log().substr(0, 20000);
  EXPECT_TRUE(rows_of(rows, foreign_account).empty());
  for (std::string const& name : unnamed) ADD_FAILURE() << name << " has no messages row";
  EXPECT_TRUE(pbx.call_ports_released());
}

}  // namespace
