// Several exchanges behind Kamailio, as docs/scaling.md lays them out, in network namespaces of
// the test's own: the phones (baresip, sipp) on the host's side of a front network; Kamailio in
// a namespace of its own between the front network and a back network (a bridge), routing
// between the two; exchange A (domains a1 and a2, with MariaDB beside it) and exchange B
// (domain b1) in a namespace each on the back network. Kamailio runs the configuration the
// manual names (data/scaling/kamailio.cfg): it sends a phone's requests to the exchange of its
// domain and adds Path to registrations.
//
// The exchanges may not reach the phones' SIP ports directly (a rule in their namespaces
// prohibits it), only their media: a request of an exchange to a phone arrives only when it
// followed the Path back through the proxy. Needs root (ip netns).
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "tests/interop/dns_route_peer_process.h"
#include "tests/interop/mariadb_server.h"
#include "tests/interop/softphone_runner.h"

namespace {

using softphone_test::exchange;
using softphone_test::measure;
using softphone_test::measured;
using softphone_test::received_audio;
using softphone_test::softphone;
using test_support::run_command;

int const wait_ms = 15000;

// Runs `work` on a thread that has joined network namespace `ns`: what it starts (fork and
// exec) runs in that namespace, while the test goes on in its own.
template <class F>
bool in_namespace(std::string const& ns, F&& work) {
  bool joined = false;
  std::thread t([&] {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    joined = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    if (joined) work();
  });
  t.join();
  return joined;
}

// The rows of an exchange: its domains (row 1 first), its accounts (extension `number` of
// domain `domain`, password "secret" + number, no mailbox), one trunk to the other exchange
// and the dial plan of domain 1 that sends the other exchange's numbers (`pattern`) there.
struct account {
  int domain;
  std::string number;
};
std::string exchange_rows(std::vector<std::string> const& domain_names,
                          std::vector<account> const& accounts, std::string const& trunk_name,
                          std::string const& other_exchange, std::string const& pattern) {
  using softphone_test::column;
  std::string rows;
  for (size_t d = 0; d < domain_names.size(); d++) {
    std::string const r = std::to_string(d + 1);
    rows += "<SetEntry table=\"domains\" row=\"" + r + "\">" + column("name", domain_names[d]) +
            (d == 0 ? column("default_dialplan", "1") : "") + "</SetEntry>\n"
            "<SetEntry table=\"domain_alias\" row=\"" + r + "\">" + column("domain", r) +
            column("name", domain_names[d]) + "</SetEntry>\n";
  }
  for (size_t a = 0; a < accounts.size(); a++) {
    std::string const r = std::to_string(a + 1), d = std::to_string(accounts[a].domain);
    rows += "<SetEntry table=\"users\" row=\"" + r + "\">" + column("alias", r) +
            column("domain", d) + column("type", "extensions") + column("id", r) +
            "</SetEntry>\n<SetEntry table=\"user_alias\" row=\"" + r + "\">" + column("user", r) +
            column("domain", d) + column("name", accounts[a].number) +
            "</SetEntry>\n<SetEntry table=\"extensions\" row=\"" + r + "\">" +
            column("password", "secret" + accounts[a].number) + column("mb_enable", "false") +
            "</SetEntry>\n";
  }
  return rows + "<SetEntry table=\"trunks\" row=\"1\">" + column("name", trunk_name) +
         column("domain", "1") + column("outbound_proxy", other_exchange) + "</SetEntry>\n" +
         "<SetEntry table=\"dial_plan\" row=\"1\">" + column("name", "exchanges") +
         column("domain", "1") + "</SetEntry>\n"
         "<SetEntry table=\"dial_plan_entry\" row=\"1\">" + column("id", "1") +
         column("preference", "1") + column("trunk", "1") + column("pattern", pattern) +
         column("replacement", "") + "</SetEntry>\n";
}

class scaling_kamailio_netns : public ::testing::Test {
protected:
  // Namespaces and addresses: front network 10.214.N.0/30 (host .1, Kamailio .2), back network
  // 10.214.N.64/26 (Kamailio .65, exchange A .66, exchange B .67).
  std::string kam_ns, a_ns, b_ns, front_if, phones_ip, front_ip, back_ip, a_ip, b_ip;
  std::string dir, map_dir;
  int const a_sip = 5060, b_sip = 5060;
  mariadb_test::server db;
  exchange a, b;
  interop_test::peer_process kamailio;
  int kamailio_starts = 0;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for ip netns";
    std::string const missing =
        softphone_test::missing_for_run({"ip", "kamailio", "baresip", "sipp", "sox"});
    if (!missing.empty()) GTEST_SKIP() << missing;
    if (!mariadb_test::server::installed()) GTEST_SKIP() << "mariadb-server is not installed";
    int const n = int(::getpid() % 250);
    std::string const id = std::to_string(::getpid() % 100000), net = "10.214." + std::to_string(n);
    kam_ns = "vsk" + id;
    a_ns = "vsa" + id;
    b_ns = "vsb" + id;
    front_if = "vsf" + id;
    phones_ip = net + ".1";
    front_ip = net + ".2";
    back_ip = net + ".65";
    a_ip = net + ".66";
    b_ip = net + ".67";
    if (!make_networks(net)) {
      remove_networks();
      kam_ns.clear();
      GTEST_SKIP() << "cannot make network namespaces here";
    }
    dir = test_support::scratch_dir("scaling_kamailio_netns");
    map_dir = dir + "/map";
    run_command("mkdir -p " + map_dir);
    start_database();
    start_exchanges();
    write_domain_map();
    start_kamailio();
  }
  void TearDown() override {
    kamailio.stop();
    db.stop();
    test_support::stop_velmora(a.pid);
    test_support::stop_velmora(b.pid);
    a.pid = b.pid = -1;
    if (!kam_ns.empty()) remove_networks();
  }

  bool make_networks(std::string const& net) {
    std::string const k = "ip netns exec " + kam_ns + " ";
    std::string commands =
        "ip netns add " + kam_ns + " && ip netns add " + a_ns + " && ip netns add " + b_ns +
        " && " + k + "ip link set lo up" +
        // front: the phones' side, reached from the host
        " && ip link add " + front_if + " type veth peer name front netns " + kam_ns +
        " && ip addr add " + phones_ip + "/30 dev " + front_if + " && ip link set " + front_if +
        " up && " + k + "ip addr add " + front_ip + "/30 dev front && " + k +
        "ip link set front up && ip route add " + net + ".64/26 via " + front_ip +
        // back: a bridge in Kamailio's namespace with one exchange on each port
        " && " + k + "ip link add back type bridge && " + k + "ip addr add " + back_ip +
        "/26 dev back && " + k + "ip link set back up && " + k +
        "sysctl -qw net.ipv4.ip_forward=1";
    for (auto const& [ns, ip] : {std::pair{a_ns, a_ip}, std::pair{b_ns, b_ip}}) {
      std::string const x = "ip netns exec " + ns + " ", port = "p" + ns.substr(2, 1);
      commands += " && " + k + "ip link add " + port + " type veth peer name eth0 netns " + ns +
                  " && " + k + "ip link set " + port + " master back up && " + x +
                  "ip link set lo up && " + x + "ip addr add " + ip + "/26 dev eth0 && " + x +
                  "ip link set eth0 up && " + x + "ip route add default via " + back_ip;
      // The phones' SIP ports (31500-31999, softphone::choose_ports) are out of reach;
      // their media ports are not.
      for (char const* protocol : {"udp", "tcp"})
        commands += " && " + x + "ip rule add to " + net + ".0/30 ipproto " + protocol +
                    " dport 31500-31999 prohibit";
    }
    return run_command(commands + " 2>&1") == 0;
  }
  void remove_networks() {
    run_command("ip link del " + front_if + " 2>/dev/null; ip netns del " + kam_ns +
                " 2>/dev/null; ip netns del " + a_ns + " 2>/dev/null; ip netns del " + b_ns +
                " 2>/dev/null");
  }

  void start_database() {
    db.bind_address = a_ip;
    bool started = false;
    ASSERT_TRUE(in_namespace(a_ns, [&] { started = db.install_and_start(); }));
    ASSERT_TRUE(started) << test_support::read_file(db.dir + "/server.log");
    ASSERT_EQ(db.sql("CREATE DATABASE velmora; CREATE TABLE velmora.cdr (call_id varchar(128), "
                     "domain varchar(64), sip_from varchar(255), sip_to varchar(255), duration "
                     "varchar(10)) CHARACTER SET utf8mb4; CREATE USER 'cdr'@'%' IDENTIFIED VIA "
                     "mysql_native_password USING PASSWORD('cdr-pw'); GRANT INSERT ON velmora.* "
                     "TO 'cdr'@'%';"),
              "");
  }

  void start_exchanges() {
    std::string const records =
        "<soap_cdr_adr>sql:" + a_ip + ":" + std::to_string(db.port) +
        "</soap_cdr_adr><mysql_user_name>cdr</mysql_user_name><mysql_password>cdr-pw"
        "</mysql_password><mysql_db_name>velmora</mysql_db_name><mysql_table_name>cdr"
        "</mysql_table_name><cdr_format>$i$m$f$t$d</cdr_format><log_sip_routing>true"
        "</log_sip_routing>";
    a.address = a_ip;
    a.sip_port = a_sip;
    b.address = b_ip;
    b.sip_port = b_sip;
    bool a_up = false, b_up = false;
    ASSERT_TRUE(in_namespace(a_ns, [&] {
      a_up = a.start("scaling_exchange_a", records,
                     exchange_rows({"a1", "a2"}, {{1, "100"}, {2, "150"}}, "exchange-b",
                                   b_ip + ":" + std::to_string(b_sip), "2xx"));
    }));
    ASSERT_TRUE(a_up) << a.log_tail(3000);
    ASSERT_TRUE(in_namespace(b_ns, [&] {
      b_up = b.start("scaling_exchange_b", records,
                     exchange_rows({"b1"}, {{1, "200"}}, "exchange-a",
                                   a_ip + ":" + std::to_string(a_sip), "1xx"));
    }));
    ASSERT_TRUE(b_up) << b.log_tail(3000);
  }

  void write_domain_map() {
    auto entry = [](std::string const& domain, std::string const& ip, int port) {
      return domain + ":0:0:sip\\:" + ip + "\\:" + std::to_string(port) + ":0\n";
    };
    test_support::write_file(map_dir + "/domains",
                             "key_name(str) key_type(int) value_type(int) key_value(str) "
                             "expires(int)\n" + entry("a1", a_ip, a_sip) +
                                 entry("a2", a_ip, a_sip) + entry("b1", b_ip, b_sip));
  }

  void start_kamailio() {
    std::string const log = dir + "/kamailio-" + std::to_string(++kamailio_starts) + ".log";
    bool started = false;
    ASSERT_TRUE(in_namespace(kam_ns, [&] {
      started = kamailio.start(
          {"kamailio", "-DD", "-E", "-m", "32", "-M", "8", "-Y", dir, "-f",
           test_support::source_path("interop/data/scaling/kamailio.cfg"), "-A",
           "FRONT=" + front_ip, "-A", "BACK=" + back_ip, "-A",
           "MAP_DIR=\"text://" + map_dir + "\"", "-A", "WITH_TRACE", "-A", "CTL_SOCKET=\"unix:" + softphone_test::short_path_to(dir) + "/ctl\""},
          log);
    }));
    ASSERT_TRUE(started);
    bool up = false;
    for (int i = 0; i < 100 && !up; i++) {
      up = kamailio.running() &&
           test_support::read_file(log).find("Listening on") != std::string::npos;
      if (!up) ::usleep(100000);
    }
    ASSERT_TRUE(up) << test_support::read_file(log);
  }
  std::string kamailio_log() const {
    std::string text;
    for (int i = 1; i <= kamailio_starts; i++)
      text += test_support::read_file(dir + "/kamailio-" + std::to_string(i) + ".log");
    return text;
  }

  // A phone of `number`@`domain` that registers at the proxy, sends a tone of `frequency` and
  // records what it hears.
  void prepare(softphone& phone, exchange const& home, std::string const& domain,
               std::string const& number, int frequency) {
    std::string const tone = home.dir + "/tone-" + number + ".wav";
    ASSERT_EQ(run_command("sox -n -r 8000 -c 1 -b 16 " + tone + " synth 12 sine " +
                          std::to_string(frequency) + " vol 0.3 2>/dev/null"),
              0);
    std::string const dumps = home.dir + "/dumps-" + number;
    run_command("rm -rf " + dumps + " && mkdir -p " + dumps);
    phone.domain = domain;
    phone.listen_address = phones_ip;
    phone.proxy = front_ip + ":5060";
    phone.audio_source = "aufile," + tone;
    phone.extra_config = "module aufile.so\nmodule_app sndfile.so\nsnd_path " + dumps +
                         "\nnet_interface " + front_if + "\n";
    phone.account_params = ";audio_codecs=PCMU";
  }

  // The proxy's log shows an INVITE of exchange `from` relayed to the phone of `number`: to
  // its contact (baresip's contact user begins with the number) at the phones' address.
  bool routed_to_phone(std::string const& log, std::string const& from,
                       std::string const& number) const {
    return std::regex_search(log, std::regex("SCALING routed INVITE from " + from + " to sip:" +
                                             number + "[^@ ]*@" + phones_ip + ":"));
  }

  // A sipp phone that sends the REGISTER of `scenario` (data/scaling) to the proxy.
  std::string sipp_register(std::string const& scenario) const {
    return "timeout 40 sipp " + front_ip + ":5060 -sf " +
           test_support::source_path("interop/data/scaling/" + scenario) + " -i " + phones_ip +
           " -p " + std::to_string(test_support::free_port_in(31500, 31999)) +
           " -m 1 -nostdin -timeout 30 -timeout_error -trace_msg -message_file " + dir + "/" +
           scenario + ".msg < /dev/null > /dev/null 2>&1";
  }

  std::string diagnostics(softphone const& x, softphone const& y) {
    return "--- " + x.name + ":\n" + x.output().substr(0, 4000) + "\n--- " + y.name + ":\n" +
           y.output().substr(0, 4000) + "\n--- kamailio:\n" + kamailio_log().substr(0, 6000) +
           "\n--- exchange A (its end):\n" + a.log_tail(8000) + "\n--- exchange B (its end):\n" +
           b.log_tail(8000);
  }

  // `caller` dials `number`; `callee` answers; both talk for three seconds; the caller hangs
  // up. Each phone's recording of the other's tone is measured.
  void call(softphone& caller, softphone& callee, std::string const& number,
            std::string const& caller_dumps, std::string const& callee_dumps,
            int caller_tone, int callee_tone) {
    int const incoming = callee.occurrences("CALL_INCOMING");
    int const established = caller.occurrences("CALL_ESTABLISHED");
    int const closed = callee.occurrences("CALL_CLOSED");
    caller.command("dial", number);
    ASSERT_TRUE(callee.wait_for("CALL_INCOMING", wait_ms, incoming + 1))
        << diagnostics(caller, callee);
    callee.command("accept");
    ASSERT_TRUE(caller.wait_for("CALL_ESTABLISHED", wait_ms, established + 1))
        << diagnostics(caller, callee);
    ::usleep(3000000);
    caller.command("hangup");
    ASSERT_TRUE(callee.wait_for("CALL_CLOSED", wait_ms, closed + 1)) << diagnostics(caller, callee);
    ::usleep(300000);
    measured const heard_by_caller = measure(received_audio(caller_dumps));
    measured const heard_by_callee = measure(received_audio(callee_dumps));
    std::printf("%s hears %.1f Hz at %.1f dBFS (%d gaps); %s hears %.1f Hz at %.1f dBFS "
                "(%d gaps)\n",
                caller.name.c_str(), heard_by_caller.frequency, heard_by_caller.rms_db,
                heard_by_caller.gaps, callee.name.c_str(), heard_by_callee.frequency,
                heard_by_callee.rms_db, heard_by_callee.gaps);
    EXPECT_NEAR(heard_by_caller.frequency, callee_tone, 15) << diagnostics(caller, callee);
    EXPECT_NEAR(heard_by_callee.frequency, caller_tone, 15);
    EXPECT_NEAR(heard_by_caller.rms_db, -13.5, 3);
    EXPECT_NEAR(heard_by_callee.rms_db, -13.5, 3);
    EXPECT_LE(heard_by_caller.gaps, 3);
    EXPECT_LE(heard_by_callee.gaps, 3);
    // The next call's recordings are the only ones then.
    run_command("rm -f " + caller_dumps + "/* " + callee_dumps + "/*");
  }
};

TEST_F(scaling_kamailio_netns, domains_on_two_exchanges_call_each_other_through_the_proxy) {
  softphone p100, p150, p200;
  prepare(p100, a, "a1", "100", 1000);
  prepare(p150, a, "a2", "150", 800);
  prepare(p200, b, "b1", "200", 600);
  ASSERT_TRUE(p100.start(a, "100")) << p100.output().substr(0, 3000) << kamailio_log();
  ASSERT_TRUE(p150.start(a, "150")) << p150.output().substr(0, 3000) << kamailio_log();
  ASSERT_TRUE(p200.start(b, "200")) << p200.output().substr(0, 3000) << kamailio_log();
  // Each registration went to the exchange of its domain, and came in with the proxy's Path.
  std::string const log = kamailio_log();
  for (auto const& [domain, ip] : {std::pair{"a1", a_ip}, std::pair{"a2", a_ip},
                                   std::pair{"b1", b_ip}})
    EXPECT_NE(log.find(std::string("SCALING sent REGISTER of ") + domain + " from " + phones_ip +
                       " to sip:" + ip + ":5060"),
              std::string::npos)
        << domain << "\n" << log;

  // 100@a1 calls 200@b1: the proxy takes the INVITE to A, A's dial plan sends it over the trunk
  // to B, and B reaches the phone only along the Path, through the proxy.
  call(p100, p200, "200", a.dir + "/dumps-100", b.dir + "/dumps-200", 1000, 600);
  std::string const after_call = kamailio_log();
  EXPECT_NE(after_call.find("SCALING sent INVITE of a1 from " + phones_ip + " to sip:" + a_ip),
            std::string::npos)
      << after_call;
  EXPECT_TRUE(routed_to_phone(after_call, b_ip, "200")) << after_call;
  // B's route to the phone: the Path, then the contact.
  EXPECT_NE(b.log().find("Route: <sip:" + back_ip + ";lr;received=sip:" + phones_ip + ":"),
            std::string::npos)
      << b.log_tail(6000);
  EXPECT_EQ(after_call.find("SCALING refused"), std::string::npos) << after_call;
  EXPECT_NE(b.log().find("Trunk exchange-a (not global) sends call to 200 in domain b1"),
            std::string::npos)
      << b.log_tail(6000);

  // Both exchanges' records of the call land in the one table of A's MariaDB.
  std::string rows;
  mariadb_test::wait_for([&] {
    rows = db.sql("SELECT domain, sip_from, sip_to FROM velmora.cdr ORDER BY domain");
    return std::count(rows.begin(), rows.end(), '\n') >= 2;
  }, 30);
  std::printf("call records in MariaDB:\n%s", rows.c_str());
  EXPECT_NE(rows.find("a1\t"), std::string::npos) << rows << a.log_tail(4000);
  EXPECT_NE(rows.find("b1\t"), std::string::npos) << rows << b.log_tail(4000);
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 2) << rows;
  EXPECT_NE(rows.find("200"), std::string::npos) << rows;

  // A phone of a domain no exchange holds: refused by the proxy, seen by no exchange.
  EXPECT_EQ(run_command(sipp_register("register_unknown_domain.xml")), 0) << kamailio_log();
  EXPECT_NE(kamailio_log().find("SCALING refused REGISTER for unknown domain elsewhere.test"),
            std::string::npos);
  EXPECT_EQ(a.log().find("elsewhere.test"), std::string::npos);
  EXPECT_EQ(b.log().find("elsewhere.test"), std::string::npos);

  // The proxy restarts: it kept nothing, the exchanges keep the registrations with their Path,
  // and the call the other way (200@b1 to 100@a1, over B's trunk to A) reaches the phone.
  kamailio.stop();
  start_kamailio();
  call(p200, p100, "100", b.dir + "/dumps-200", a.dir + "/dumps-100", 600, 1000);
  std::string const second = test_support::read_file(dir + "/kamailio-2.log");
  EXPECT_TRUE(routed_to_phone(second, a_ip, "100")) << second;
  EXPECT_TRUE(a.call_ports_released()) << a.log_tail(4000);
  EXPECT_TRUE(b.call_ports_released()) << b.log_tail(4000);

  // Exchange B stops, and nothing takes over its domain: a phone of b1 that registers gets the
  // proxy's 503, and a1's call to b1 fails over the trunk; exchange A goes on.
  test_support::stop_velmora(b.pid);
  b.pid = -1;
  EXPECT_EQ(run_command(sipp_register("register_exchange_down.xml")), 0)
      << test_support::read_file(dir + "/register_exchange_down.xml.msg");
  int const closed = p100.occurrences("CALL_CLOSED");
  p100.command("dial", "200");
  EXPECT_TRUE(p100.wait_for("CALL_CLOSED", 60000, closed + 1)) << a.log_tail(4000);
  EXPECT_TRUE(a.call_ports_released()) << a.log_tail(4000);
}

}  // namespace
