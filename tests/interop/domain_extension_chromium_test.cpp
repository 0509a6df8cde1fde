// A domain administrator sets an extension's cell phones, recording, rights and further
// settings on its tabs in a real browser, against the daemon as script/server starts it; a line
// break and an overlong value are refused. Then an auto attendant's welcome and menu, an IVR
// node's announcement and matching, an agent group's further settings, a calling card's
// dialling, who may page a paging group and the list of the extensions. The stored rows are
// checked afterwards; the photographs stay under "extension_tabs/".
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/interop/daemon_pages_process.h"

namespace {

TEST(domain_extension_chromium, tabs_saved_into_the_extension) {
  if (!test_support::have_program("chromium") || !test_support::have_program("python3"))
    GTEST_SKIP() << "chromium or python3 missing";
  if (test_support::velmora_binary().empty()) GTEST_SKIP() << "no daemon binary";
  std::string shots = std::filesystem::current_path().string() + "/extension_tabs";
  daemon_process daemon;
  ASSERT_TRUE(daemon.start("domain_extension")) << test_support::read_file(daemon.dir + "/stderr.txt");
  std::filesystem::remove_all(shots);
  std::filesystem::create_directories(shots);
  std::string out;
  EXPECT_EQ(test_support::run_command(
                "timeout 120 python3 " +
                    test_support::source_path("interop/data/chromium_domain_extension.py") +
                    " http://127.0.0.1:" + std::to_string(daemon.http_port) + " " + shots + " 2>&1",
                &out),
            0)
      << out << test_support::read_file(daemon.dir + "/stderr.txt").substr(0, 4000);
  for (char const* step : {"ok cell phones", "ok recording", "ok rights", "ok more settings",
                           "ok attendant menu", "ok ivr node", "ok agent group",
                           "ok calling card", "ok paging group", "ok extension list"})
    EXPECT_NE(out.find(step), std::string::npos) << out;
  std::string row = test_support::read_file(daemon.dir + "/extensions/2.xml");
  for (char const* saved :
       {"<cell_dis>01701234567 01719876543</cell_dis>", "<cell_time>5</cell_time>",
        "<cell_hunt>true</cell_hunt>", "<rec_external>true</rec_external>",
        "<rec_911>false</rec_911>", "<admin>true</admin>", "<barge>102</barge>",
        "<mailbox_access>*</mailbox_access>", "<codecs>pcmu g722</codecs>", "<lines>2</lines>",
        "<log_register>email_admin</log_register>"})
    EXPECT_NE(row.find(saved), std::string::npos) << saved << "\n" << row;
  EXPECT_EQ(row.find("103"), std::string::npos) << row;
  EXPECT_EQ(row.find("99999"), std::string::npos) << row;
  std::string attendant = row_containing(daemon.dir + "/attendants", "<code_1>101</code_1>");
  for (char const* saved : {"<input_1>1</input_1>", "<prompt_1>sales</prompt_1>",
                            "<second_lang>de</second_lang>", "<sl>false</sl>",
                            "<admin>10*</admin>"})
    EXPECT_NE(attendant.find(saved), std::string::npos) << saved << "\n" << attendant;
  // "sd" on is what its empty cell means already: saved as "true" or left empty.
  EXPECT_EQ(attendant.find("<sd>false</sd>"), std::string::npos) << attendant;
  std::string node = row_containing(daemon.dir + "/ivrnodes", "node_a.wav node_b.wav");
  EXPECT_NE(node.find("<match_from>/^0301(.*)/10\\1/</match_from>"), std::string::npos) << node;
  std::string group = row_containing(daemon.dir + "/acds", "<wavfile5>later.wav</wavfile5>");
  for (char const* saved : {"<key3>101</key3>", "<rec>true</rec>", "<add_adr>30</add_adr>",
                            "<admin>100</admin>"})
    EXPECT_NE(group.find(saved), std::string::npos) << saved << "\n" << group;
  std::string card = row_containing(daemon.dir + "/callingcards", "<balthres>5.00</balthres>");
  EXPECT_NE(card.find("<autodial>nanpa</autodial>"), std::string::npos) << card;
  EXPECT_NE(row_containing(daemon.dir + "/hoots", "<perm>*</perm>"), "");
  for (char const* page : {"dom_ext5", "dom_extb", "dom_exte", "dom_extm", "dom_att2", "dom_ivrnode",
                           "dom_acd3", "dom_acd4", "dom_acd_agents", "dom_callcard", "dom_ptt",
                           "dom_acclist"})
    for (char const* width : {"-360.png", "-1280.png"})
      EXPECT_EQ(test_support::read_file(shots + "/" + page + width).substr(0, 4), "\x89PNG")
          << page << width;
}

}  // namespace
