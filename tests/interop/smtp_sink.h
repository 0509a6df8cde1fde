// A mail sink for interop tests: python3's aiosmtpd (Debian package python3-aiosmtpd) listening
// on a loopback port, writing each mail it accepts, envelope first, to a file of its own.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace smtp_sink_test {

class smtp_sink {
public:
  std::string dir;
  int port = 0;
  pid_t pid = -1;

  static bool available() {
    return test_support::run_command("/usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null") == 0;
  }
  // Starts the sink; true once it answers on its port.
  bool start(std::string const& folder) {
    dir = folder + "/mails";
    test_support::run_command("mkdir -p " + dir);
    port = test_support::free_port_in(38000, 38999);
    std::string script = folder + "/smtp_sink.py";
    test_support::write_file(
        script,
        "import asyncio, sys\n"
        "from aiosmtpd.controller import Controller\n"
        "count = 0\n"
        "class Sink:\n"
        "    async def handle_DATA(self, server, session, envelope):\n"
        "        global count\n"
        "        count += 1\n"
        "        with open('%s/mail-%d.txt' % (sys.argv[2], count), 'wb') as f:\n"
        "            f.write(('MAIL FROM:%s\\nRCPT TO:%s\\n\\n' % (envelope.mail_from,\n"
        "                     ','.join(envelope.rcpt_tos))).encode())\n"
        "            f.write(envelope.original_content)\n"
        "        return '250 OK'\n"
        "controller = Controller(Sink(), hostname='127.0.0.1', port=int(sys.argv[1]))\n"
        "controller.start()\n"
        "print('ready', flush=True)\n"
        "import time\n"
        "while True: time.sleep(1)\n");
    pid = ::fork();
    if (pid == 0) {
      std::string out = folder + "/smtp_sink.txt";
      FILE* f = std::freopen(out.c_str(), "w", stdout);
      (void)f;
      ::dup2(1, 2);
      ::execl("/usr/bin/python3", "python3", script.c_str(), std::to_string(port).c_str(),
              dir.c_str(), (char*)nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 100; i++) {
      if (test_support::read_file(folder + "/smtp_sink.txt").find("ready") != std::string::npos)
        return true;
      ::usleep(100000);
    }
    return false;
  }
  ~smtp_sink() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 50 && ::waitpid(pid, nullptr, WNOHANG) != pid; i++) ::usleep(100000);
    if (::kill(pid, 0) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The mails received so far, oldest first.
  std::vector<std::string> mails() const {
    std::vector<std::string> out;
    for (int n = 1; n < 1000; n++) {
      std::string path = dir + "/mail-" + std::to_string(n) + ".txt";
      if (::access(path.c_str(), R_OK) != 0) break;
      out.push_back(test_support::read_file(path));
    }
    return out;
  }
  // Waits (bounded) for a mail holding `needle`; the mail, or empty.
  std::string wait_for(std::string const& needle, int timeout_ms) const {
    for (int waited = 0; waited <= timeout_ms; waited += 100) {
      for (std::string const& m : mails())
        if (m.find(needle) != std::string::npos) return m;
      ::usleep(100000);
    }
    return std::string();
  }
  // The settings of the exchange that send the administrator's mail here.
  std::string settings() const {
    return "<email_smtp>127.0.0.1:" + std::to_string(port) +
           "</email_smtp><email_from>PBX &lt;pbx@localhost&gt;</email_from>"
           "<email_list_performance>admin@localhost</email_list_performance>";
  }
};

}  // namespace smtp_sink_test
