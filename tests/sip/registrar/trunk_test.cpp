/*
 * Runs the trunk commands for setup, delete and reregister, mostly by calling them directly and
 * once through the bus dispatcher, and checks what they leave behind. Rows live in the global
 * srvtrunks under their name, with index_hash and index_callid leading from a line value or
 * Call-ID back to the row. These tables, the key in trunk_line_key and the start hook are state of
 * the whole process, so a test that counts rows needs an empty table at its start. The fixture
 * installs a hook that records starts by name, which lets a test see starts without any provider.
 */
#include "sip/registrar/trunk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "bus/bus.h"
#include "callport/server_half_fixture.h"
#include "core/encoding.h"
#include "crypto/md5.h"
#include "support/test_support.h"

namespace {

using namespace server_half_test;

// Names in the order the hook saw them, one entry for each start, so a repeated start shows as a
// repeated name.
std::vector<std::string> started;
void note_start(trunk& t) { started.push_back(text_of(t.name)); }

class trunk_commands : public server_half_fixture {
protected:
  void SetUp() override {
    server_half_fixture::SetUp();
    // Cleared after the base setup, so that a test sees only the starts it causes itself.
    started.clear();
    trunk_start_hook = note_start;
  }
  void TearDown() override {
    // The hook is a global pointer; left set, it would go on recording for whatever runs next in
    // this process.
    trunk_start_hook = nullptr;
    server_half_fixture::TearDown();
  }
};

TEST_F(trunk_commands, setup_fills_the_record_with_its_defaults) {
  // The three words in Domains hold two distinct names, so domains ends with 2 entries, and the
  // first word becomes domain. The double blank adds no empty entry.
  soap_setup_trunk(
      "<Name>12</Name><TrunkName>Provider &amp; Co</TrunkName><Account>4711</Account>"
      "<Domains>a.example  b.example a.example</Domains><DID>100 200</DID><RfcRtp>TRUE</RfcRtp>"
      "<RequestTimeout>x</RequestTimeout><Ring180>TRUE</Ring180><Keepalive>30</Keepalive>");
  trunk& t = srvtrunks.at("12");
  EXPECT_EQ(t.trunk_name, "Provider & Co");
  EXPECT_EQ(t.username, "4711");
  EXPECT_EQ(t.expires, "3600");
  EXPECT_EQ(t.domain, "a.example");
  EXPECT_EQ(t.domains.size(), 2u);
  EXPECT_EQ(t.dids.size(), 2u);
  EXPECT_TRUE(t.rfc_rtp);
  EXPECT_TRUE(t.ring180);
  // use_instance is the inverse of UseUUID and is true for a new row when the element is absent.
  EXPECT_TRUE(t.use_instance);
  // Text that is no number, here "x", reads as 0.
  EXPECT_EQ(t.request_timeout, 0);
  EXPECT_EQ(t.keepalive_interval, 30);
  EXPECT_EQ(t.line.length(), 16);
  // Eight characters come before "@pbx" in a generated Call-ID.
  EXPECT_EQ(t.call_id.find("@pbx"), 8);
  EXPECT_EQ(started, std::vector<std::string>{"12"});
}

TEST_F(trunk_commands, later_setups_keep_identity_and_sticky_fields) {
  soap_setup_trunk("<Name>5</Name><UseUUID>true</UseUUID><Ring180>true</Ring180>");
  // The reference is read again after later setups, so a setup has to update the row in place and
  // not erase and insert it.
  trunk& t = srvtrunks.at("5");
  str call_id = t.call_id;
  // Set by hand to a value that shows interference: the empty Keepalive below must leave the 3,
  // while " 30 " resets the mode to 0 and sets the interval.
  t.keepalive_mode = 3;
  EXPECT_FALSE(t.use_instance);
  soap_setup_trunk(
      "<Name>5</Name><Expires></Expires><Ring180>yes</Ring180><Keepalive></Keepalive>"
      "<Username>u</Username>");
  EXPECT_EQ(t.call_id, call_id);
  // An empty element overwrites with empty text; only an absent one on a new row gives the default
  // of 3600.
  EXPECT_EQ(t.expires, "");
  EXPECT_FALSE(t.use_instance);  // absent UseUUID leaves it
  EXPECT_TRUE(t.ring180);        // "yes" leaves it
  EXPECT_EQ(t.keepalive_mode, 3);
  EXPECT_EQ(t.username, "u");
  soap_setup_trunk("<Name>5</Name><UseUUID>false</UseUUID><Keepalive> 30 </Keepalive>");
  EXPECT_TRUE(t.use_instance);
  EXPECT_EQ(t.keepalive_mode, 0);
  EXPECT_EQ(t.keepalive_interval, 30);
}

TEST_F(trunk_commands, found_by_name_line_and_call_id_until_deleted) {
  soap_setup_trunk("<Name>3</Name>");
  soap_setup_trunk("<Name>4</Name>");
  // Copied before the delete, since the row they come from is gone when the lookups are repeated.
  str line = srvtrunks.at("3").line;
  str call_id = srvtrunks.at("3").call_id;
  ASSERT_TRUE(dialog_cseqs.count(call_id));
  EXPECT_EQ(trunk::find_from_index(trunk::index_hash, line)->first, "3");
  EXPECT_EQ(trunk::find_from_index(trunk::index_callid, call_id)->first, "3");
  soap_delete_trunk("<Name>9</Name>");  // unknown: nothing
  EXPECT_EQ(srvtrunks.size(), 2u);
  soap_delete_trunk("<sns:Name>3</sns:Name>");
  EXPECT_EQ(srvtrunks.size(), 1u);
  EXPECT_TRUE(trunk::find_from_index(trunk::index_hash, line) == srvtrunks.end());
  EXPECT_TRUE(trunk::find_from_index(trunk::index_callid, call_id) == srvtrunks.end());
  EXPECT_FALSE(dialog_cseqs.count(call_id));
  EXPECT_EQ(trunk_count(), 1);
}

// The line value lets a request through from any address: it must not be computable from the
// row name, and it stays the same for the trunk's UUID so the provider's binding stays one.
TEST_F(trunk_commands, line_value_is_a_secret_not_the_md5_of_the_name) {
  soap_setup_trunk("<Name>1</Name>");
  soap_setup_trunk("<Name>2</Name>");
  soap_setup_trunk("<Name>3</Name><UUID>urn:uuid:1b4e28ba-2fa1-11d2-883f-0016d3cca427</UUID>");
  str const line1 = srvtrunks.at("1").line;
  str const line3 = srvtrunks.at("3").line;
  EXPECT_NE(line1, md5_hex("1").left(8));
  // The line has 16 characters and the digest prefix 8, so the comparison is made over equal
  // lengths.
  EXPECT_NE(line1.left(8), md5_hex("1").left(8));
  EXPECT_NE(line1, srvtrunks.at("2").line);
  EXPECT_EQ(line1.length(), 16);
  // Empties the rows and both indexes, but the next setups arrive at the same line values, so
  // these are derived and not drawn anew for each row.
  reset_trunks();
  EXPECT_TRUE(trunk::index_hash.empty());
  EXPECT_TRUE(trunk::index_callid.empty());
  soap_setup_trunk("<Name>1</Name>");
  soap_setup_trunk("<Name>3</Name><UUID>urn:uuid:1b4e28ba-2fa1-11d2-883f-0016d3cca427</UUID>");
  EXPECT_EQ(srvtrunks.at("1").line, line1);
  EXPECT_EQ(srvtrunks.at("3").line, line3);
  EXPECT_EQ(trunk::find_from_index(trunk::index_hash, line3)->first, "3");
}

// A trunk without a UUID (an imported one) takes its line value from the installation's key:
// the same after a restart that reads the kept key, another one in another installation.
TEST_F(trunk_commands, line_value_without_uuid_follows_the_installation_key) {
  std::string const dir = test_support::scratch_dir("trunk_line_key");
  str const first_file = (dir + "/first/trunk_line.key").c_str();
  str const other_file = (dir + "/other/trunk_line.key").c_str();
  auto line_of = [&](str const& key_file) {
    // The reset comes before the key and the setup, so that row 1 is created under the key just
    // prepared and not updated from an earlier call.
    reset_trunks();
    EXPECT_TRUE(prepare_trunk_line_key(key_file));
    soap_setup_trunk("<Name>1</Name>");
    return srvtrunks.at("1").line;
  };
  str const line = line_of(first_file);
  std::string const kept = test_support::read_file(text_of(first_file));
  EXPECT_EQ(kept.size(), 65u);
  struct stat status {};
  ASSERT_EQ(stat(text_of(first_file).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(line.length(), 16);
  EXPECT_EQ(line, hex_encode(hex_decode(line)));  // lower-case hex
  EXPECT_NE(line.left(8), md5_hex("1").left(8));

  trunk_line_key = str();  // the restart: the key comes from the file again
  EXPECT_EQ(line_of(first_file), line);
  EXPECT_EQ(test_support::read_file(text_of(first_file)), kept);
  EXPECT_EQ(trunk::find_from_index(trunk::index_hash, line)->first, "1");

  // The first key is still in memory here, so the differing line also shows that preparing another
  // file replaces the loaded key.
  EXPECT_NE(line_of(other_file), line);

  // A damaged key file is replaced by a new key, not taken as it stands.
  test_support::write_file(text_of(first_file), "0123abcd\n");
  EXPECT_NE(line_of(first_file), line);
  EXPECT_EQ(test_support::read_file(text_of(first_file)).size(), 65u);

  // A key that cannot be kept leaves the random values of one process.
  test_support::write_file(dir + "/blocked", "x");
  // "blocked" is a regular file, so no key file can exist below it, whatever permissions the test
  // runs with.
  reset_trunks();
  EXPECT_FALSE(prepare_trunk_line_key(str((dir + "/blocked/trunk_line.key").c_str())));
  // The failed call also drops the key loaded before it.
  EXPECT_TRUE(trunk_line_key.is_empty());
  soap_setup_trunk("<Name>1</Name>");
  EXPECT_EQ(srvtrunks.at("1").line.length(), 16);
  trunk_line_key = str();
}

TEST_F(trunk_commands, reregister_starts_a_known_trunk_only) {
  soap_setup_trunk("<Name>1</Name><Account>a</Account>");
  soap_reregister_trunk("<Name>1</Name><Other>x</Other>");
  soap_reregister_trunk("<Name>2</Name>");
  // One start comes from the setup and one from the reregister; the unknown name "2" adds none.
  EXPECT_EQ(started, (std::vector<std::string>{"1", "1"}));
}

TEST_F(trunk_commands, commands_arrive_through_the_bus_dispatcher) {
  trunk_register();
  EXPECT_FALSE(srv_dispatch(srv_envelope("<sns:SetupTrunk><Name>8</Name></sns:SetupTrunk>")));
  EXPECT_EQ(srvtrunks.count("8"), 1u);
  (void)srv_dispatch(srv_envelope("<sns:DeleteTrunk><Name>8</Name></sns:DeleteTrunk>"));
  EXPECT_EQ(srvtrunks.count("8"), 0u);
}

TEST_F(trunk_commands, message_from_a_trunk_is_challenged_with_its_credentials) {
  soap_setup_trunk("<Name>2</Name><Account>a</Account><Password>pw</Password>");
  // The line parameter in the Request-URI is what ties the message to trunk 2.
  std::string uri = "sip:100@127.0.0.1;line=" + text_of(srvtrunks.at("2").line);
  auto answers =
      forward(request("MESSAGE", "m1", "f1", "", "Content-Type: text/plain\r\n", 1, uri));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 401);
  // This find returns -1 when nothing matches, not npos as std::string does.
  EXPECT_NE(answers[0].get_header("WWW-Authenticate").find("realm=\"127.0.0.1\""), -1);
}

}  // namespace
