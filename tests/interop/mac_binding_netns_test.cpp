// A phone in a network namespace behind a veth pair whose MAC address the test chooses fetches
// its configuration from the running exchange by TFTP and HTTP. The exchange reads the MAC from
// the ARP table: a known vendor's first phone takes the extension offered for good ("*"), the
// next one borrows the free extension ("?"), a MAC an extension owns gets that extension, and a
// MAC of no known vendor gets the file without an account. Needs root (ip netns).
#include <unistd.h>

#include "tests/interop/softphone_runner.h"
#include "tests/support/test_support.h"

namespace {

using test_support::run_command;

// 100 (in Berlin) is offered for good, 101 lent while unregistered, 102 owns 00:04:13:00:00:C3.
std::string const rows =
    "<SetEntry table=\"extensions\" row=\"1\"><Column name=\"password\">secret100</Column>"
    "<Column name=\"mac\">*</Column><Column name=\"tz\">Europe/Berlin</Column></SetEntry>\n"
    "<SetEntry table=\"extensions\" row=\"2\"><Column name=\"password\">secret101</Column>"
    "<Column name=\"mac\">?</Column></SetEntry>\n"
    "<SetEntry table=\"users\" row=\"3\"><Column name=\"alias\">3</Column><Column "
    "name=\"domain\">1</Column><Column name=\"type\">extensions</Column><Column "
    "name=\"id\">3</Column></SetEntry>\n"
    "<SetEntry table=\"user_alias\" row=\"3\"><Column name=\"user\">3</Column><Column "
    "name=\"domain\">1</Column><Column name=\"name\">102</Column></SetEntry>\n"
    "<SetEntry table=\"extensions\" row=\"3\"><Column name=\"password\">secret102</Column>"
    "<Column name=\"mac\">0004130000C3</Column></SetEntry>\n"
    "<SetEntry table=\"macs\" row=\"1\"><Column name=\"adr\">0004130000C3</Column>"
    "<Column name=\"user\">3</Column></SetEntry>\n"
    // 100's first key watches 101.
    "<SetEntry table=\"button_lists\" row=\"1\"><Column name=\"domain\">1</Column>"
    "<Column name=\"user\">1</Column></SetEntry>\n"
    "<SetEntry table=\"buttons\" row=\"1\"><Column name=\"profile\">1</Column><Column "
    "name=\"number\">1</Column><Column name=\"type\">blf</Column><Column "
    "name=\"parameter\">101</Column></SetEntry>\n";

class mac_binding_netns : public ::testing::Test {
protected:
  softphone_test::exchange pbx;
  std::string ns, host_if, phone_if, host_ip, phone_ip;
  int tftp = 0, http = 0;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for ip netns";
    if (test_support::velmora_binary().empty()) GTEST_SKIP() << "no binary";
    if (!test_support::have_program("ip") || !test_support::have_program("tftp") ||
        !test_support::have_program("curl"))
      GTEST_SKIP() << "ip, tftp or curl missing";
    int id = int(::getpid() % 250);
    ns = "vpnp" + std::to_string(::getpid());
    host_if = "vph" + std::to_string(::getpid() % 100000);
    phone_if = "vpp" + std::to_string(::getpid() % 100000);
    host_ip = "10.213." + std::to_string(id) + ".1";
    phone_ip = "10.213." + std::to_string(id) + ".2";
    std::string const setup =
        "ip netns add " + ns + " && ip link add " + host_if + " type veth peer name " + phone_if +
        " && ip link set " + phone_if + " netns " + ns + " && ip addr add " + host_ip + "/30 dev " +
        host_if + " && ip link set " + host_if + " up && ip netns exec " + ns + " ip addr add " +
        phone_ip + "/30 dev " + phone_if + " && ip netns exec " + ns + " ip link set " + phone_if +
        " up && ip netns exec " + ns + " ip link set lo up";
    if (run_command(setup + " 2>&1") != 0) {
      run_command("ip netns del " + ns + " 2>/dev/null");
      GTEST_SKIP() << "cannot make a network namespace here";
    }
    tftp = test_support::free_port();
    ASSERT_TRUE(pbx.start("mac_binding_netns",
                          "<ip_tftp_port>" + host_ip + ":" + std::to_string(tftp) +
                              "</ip_tftp_port>",
                          rows))
        << pbx.log().substr(0, 3000);
    http = pbx.http;
  }
  void TearDown() override {
    if (!ns.empty()) run_command("ip netns del " + ns + " 2>/dev/null");
  }

  // Gives the phone this MAC; a datagram from it makes the host's ARP table learn it.
  void set_mac(std::string const& mac) {
    ASSERT_EQ(run_command("ip netns exec " + ns + " ip link set " + phone_if + " down && ip netns exec " +
                          ns + " ip link set " + phone_if + " address " + mac + " && ip netns exec " +
                          ns + " ip link set " + phone_if + " up && ip neigh flush dev " + host_if +
                          " && ip netns exec " + ns + " bash -c 'echo x > /dev/udp/" + host_ip + "/9'"),
              0)
        << mac;
  }
  std::string fetch_tftp(std::string const& name) {
    std::string out = pbx.dir + "/got-" + name;
    ::unlink(out.c_str());
    EXPECT_EQ(run_command("ip netns exec " + ns + " tftp -m binary " + host_ip + " " +
                          std::to_string(tftp) + " -c get " + name + " " + out + " 2>&1"),
              0)
        << name << "\n" << pbx.log().substr(0, 4000);
    return test_support::read_file(out);
  }
  std::string fetch_http(std::string const& name) {
    std::string out;
    run_command("ip netns exec " + ns + " curl -s --max-time 20 http://" + host_ip + ":" +
                    std::to_string(http) + "/provisioning/" + name,
                &out);
    return out;
  }
  // The log's writer thread may write a line after the answer it belongs to has gone out.
  bool logged(std::string const& line) const {
    return test_support::wait_for_text(pbx.dir + "/stderr.txt", line);
  }
  static std::string user_line(std::string const& number) {
    return "<user_name idx=\"1\" perm=\"R\">" + number + "</user_name>";
  }
};

TEST_F(mac_binding_netns, star_then_question_mark_then_owned_mac) {
  // A known vendor's first phone takes 100 for good; HTTP then finds the binding it left.
  set_mac("00:04:13:00:00:01");
  std::string first = fetch_tftp("kestrel3xx-000413000001.htm");
  EXPECT_NE(first.find(user_line("100")), std::string::npos) << first;
  EXPECT_TRUE(logged("TFTP: Bound (permanent) 000413000001"));
  EXPECT_EQ(fetch_http("kestrel3xx-000413000001.htm"), first);
  // The next phone of that vendor borrows 101, which stays on offer.
  set_mac("00:04:13:00:00:02");
  std::string second = fetch_tftp("kestrel3xx-000413000002.htm");
  EXPECT_NE(second.find(user_line("101")), std::string::npos) << second;
  EXPECT_TRUE(logged("TFTP: Bound (temporarily) 000413000002 to 2"));
  EXPECT_EQ(fetch_http("kestrel3xx-000413000002.htm"), second);
  // A MAC that 102 owns gets 102; the first phone is still 100.
  set_mac("00:04:13:00:00:c3");
  std::string owned = fetch_tftp("kestrel3xx-0004130000c3.htm");
  EXPECT_NE(owned.find(user_line("102")), std::string::npos) << owned;
  set_mac("00:04:13:00:00:01");
  EXPECT_NE(fetch_tftp("kestrel3xx-000413000001.htm").find(user_line("100")), std::string::npos);
  // A MAC of no known vendor: the file without an account.
  set_mac("02:00:5e:00:00:09");
  std::string unknown = fetch_tftp("kestrel3xx-02005e000009.htm");
  EXPECT_NE(unknown.find("<settings>"), std::string::npos) << unknown;
  EXPECT_EQ(unknown.find("<user_name"), std::string::npos) << unknown;
  EXPECT_TRUE(logged("Could not identify phone vendor for MAC 02005E000009"));
}

// A kestrel 320 asks for its model file, then for every file that names, by TFTP and over
// HTTP alike; each comes generated for the extension its MAC took, without a placeholder left,
// well-formed. The phone's menu page is served over HTTP only.
TEST_F(mac_binding_netns, a_phone_follows_its_model_file_over_tftp_and_http) {
  set_mac("00:04:13:00:00:01");
  std::string model = fetch_tftp("kestrel320.htm");
  EXPECT_EQ(fetch_http("kestrel320.htm"), model);
  std::string const prefix = "http://" + host_ip + ":" + std::to_string(http) + "/provisioning/";
  bool lint = test_support::have_program("xmllint");
  int files = 0;
  for (size_t at = model.find(prefix); at != std::string::npos; at = model.find(prefix, at + 1)) {
    std::string name = model.substr(at + prefix.size(), model.find('"', at) - at - prefix.size());
    std::string by_tftp = fetch_tftp(name);
    EXPECT_FALSE(by_tftp.empty()) << name;
    EXPECT_EQ(fetch_http(name), by_tftp) << name;
    EXPECT_EQ(by_tftp.find('{'), std::string::npos) << name << "\n" << by_tftp;
    if (lint) {
      test_support::write_file(pbx.dir + "/lint.xml", by_tftp);
      EXPECT_EQ(run_command("xmllint --noout " + pbx.dir + "/lint.xml 2>&1"), 0) << by_tftp;
    }
    files++;
  }
  EXPECT_EQ(files, 7) << model;
  // The accounts, the registrar and the web login come from the extension the MAC took.
  EXPECT_NE(fetch_tftp("kestrel3xx-000413000001.htm").find(user_line("100")), std::string::npos);
  std::string phone = fetch_tftp("kestrel3xx-phone-000413000001.xml");
  EXPECT_NE(phone.find("<http_user perm=\"R\">100</http_user>"), std::string::npos) << phone;
  EXPECT_NE(phone.find(prefix + "kestrel/menu.xml"), std::string::npos) << phone;
  std::string keys = fetch_tftp("kestrel3xx-fkeys-000413000001.xml");
  EXPECT_NE(keys.find("<fkey idx=\"0\" context=\"active\" perm=\"R\">blf</fkey>"),
            std::string::npos)
      << keys;
  // The zone of the extension: one hour east of Greenwich, with summer time.
  EXPECT_NE(phone.find("<utc_offset perm=\"R\">3600</utc_offset>"), std::string::npos) << phone;
  EXPECT_EQ(phone.find("<timezone perm=\"R\"></timezone>"), std::string::npos) << phone;
  // Every language the phone's list offers is served over HTTP from the built-in files.
  std::string const web = "http://" + host_ip + ":" + std::to_string(http) + "/";
  std::string languages = fetch_tftp("kestrel-gui-lang.xml");
  int offered = 0;
  for (size_t at = languages.find(web); at != std::string::npos;
       at = languages.find(web, at + 1), offered++) {
    std::string url = languages.substr(at, languages.find('"', at) - at), text;
    run_command("ip netns exec " + ns + " curl -s --max-time 20 " + url, &text);
    EXPECT_NE(text.find("<language name="), std::string::npos) << url << "\n" << text;
  }
  EXPECT_EQ(offered, 11) << languages;
  std::string menu = fetch_http("kestrel/menu.xml");
  EXPECT_NE(menu.find(prefix + "kestrel/adrbook.xml"), std::string::npos) << menu;
  EXPECT_EQ(menu.find('{'), std::string::npos) << menu;
  std::string out;
  run_command("ip netns exec " + ns + " tftp -m binary " + host_ip + " " + std::to_string(tftp) +
                  " -c get kestrel/menu.xml " + pbx.dir + "/menu-by-tftp 2>&1",
              &out);
  EXPECT_NE(out.find("Error code 1"), std::string::npos) << out;
  // A phone of another vendor borrows the free extension for its lines file.
  set_mac("00:07:eb:00:00:05");
  std::string lines = fetch_tftp("SIP0007EB000005.cnf");
  EXPECT_NE(lines.find("line1_name: \"101\""), std::string::npos) << lines;
  EXPECT_EQ(fetch_http("SIP0007EB000005.cnf"), lines);
  EXPECT_EQ(pbx.log().find("PnP parameter"), std::string::npos) << pbx.log().substr(0, 4000);
}

}  // namespace
