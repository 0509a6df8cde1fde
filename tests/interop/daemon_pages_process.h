// The daemon as script/server starts it, for browser tests of its pages.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"

// The daemon in a data folder of its own, started with script/server's arguments: free web
// ports, SIP on free loopback ports, nothing on the well-known ports, no trusted address (which
// would log a local browser in as administrator at once), and two extensions with web
// passwords: 100 a domain administrator, 101 a user.
class daemon_process {
public:
  std::string dir;
  int http_port = 0;
  int https_port = 0;
  int sip_tls_port = 0;
  pid_t pid = -1;

  // Set before start: further SetEntry lines of the first configuration.
  std::string extra_rows;
  // `settings`: more pbx.xml elements, such as "<tls_legacy_phones>true</tls_legacy_phones>".
  // Unless they set http_rate, there is no accept pace: browser tests open many connections
  // from one address.
  bool start(std::string const& scratch = "daemon_pages", std::string const& settings = "") {
    dir = test_support::scratch_dir(scratch);
    http_port = test_support::free_port();
    https_port = test_support::free_port();
    sip_tls_port = test_support::free_port();
    auto port = [] { return std::to_string(test_support::free_port()); };
    test_support::write_file(
        dir + "/pbx.xml",
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<pbx-config><pw_trusted></pw_trusted>"
        "<ip_tftp_port></ip_tftp_port><ip_snmp_port></ip_snmp_port><ip_sip_udp_port>127.0.0.1:" +
            port() + "</ip_sip_udp_port><ip_sip_tcp_port>127.0.0.1:" + port() +
            "</ip_sip_tcp_port><ip_sip_tls_port>127.0.0.1:" + std::to_string(sip_tls_port) +
            "</ip_sip_tls_port>" +
            (settings.find("<http_rate>") == std::string::npos ? "<http_rate>0</http_rate>" : "") +
            settings + "</pbx-config>\n");
    std::string accounts =
        test_support::read_file(test_support::source_path("../script/default_accounts.xml"));
    accounts.insert(accounts.rfind("</Config>"),
                    "<SetEntry table=\"extensions\" row=\"1\"><Column name=\"web_pass\">pw100"
                    "</Column><Column name=\"admin\">true</Column></SetEntry>\n"
                    "<SetEntry table=\"extensions\" row=\"2\"><Column name=\"web_pass\">pw101"
                    "</Column></SetEntry>\n" + extra_rows);
    test_support::write_file(dir + "/accounts.xml", accounts);
    test_support::write_file(
        dir + "/server_certificate.pem",
        test_support::read_file(test_support::source_path("interop/data/daemon_server.pem")));
    pid = test_support::spawn_velmora({"--no-daemon", "--dir", dir, "--http-port",
                                       std::to_string(http_port), "--https-port",
                                       std::to_string(https_port),
                                       "--default", "accounts.xml"},
                                      dir + "/stderr.txt");
    return test_support::wait_for_port(http_port, true);
  }
  ~daemon_process() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200 && ::waitpid(pid, &status, WNOHANG) != pid; i++) ::usleep(50000);
    if (::kill(pid, 0) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// The first stored row file of a table folder that holds `text`; empty when none does.
inline std::string row_containing(std::string const& folder, std::string const& text) {
  std::error_code error;
  for (auto const& entry : std::filesystem::directory_iterator(folder, error)) {
    std::string content = test_support::read_file(entry.path().string());
    if (content.find(text) != std::string::npos) return content;
  }
  return "";
}
