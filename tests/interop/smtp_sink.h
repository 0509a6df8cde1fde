// A mail sink for interop tests: python3's aiosmtpd (Debian package python3-aiosmtpd) listening
// on a loopback port, writing each mail it accepts, envelope first, to a file of its own.
//
// Each mail-N.txt starts with "MAIL FROM:", "RCPT TO:", "TLS:" (1 when the mail came over
// STARTTLS) and "Subject:" decoded by python's email.header.decode_header, then an empty line
// and the mail as received. python's `email` parser also writes every leaf part's decoded
// payload to mail-N.part-K (K from 1) and its type to mail-N.types, one line each, so tests
// compare what a mail reader gets byte for byte. The display names of From and To, decoded,
// stand in mail-N.names.
//
// Options: STARTTLS with a certificate (TLS 1.2 and later only, as most public mail servers
// require), AUTH with one user and password
// (mechanisms limited by `auth_only`), and `die_in_data`: the sink ends its process once a mail's
// data has arrived, before it answers, as a server that crashes mid-session.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace smtp_sink_test {

struct sink_options {
  std::string certificate;  // PEM files; empty: no STARTTLS
  std::string key;
  bool require_tls = false;
  std::string user;       // empty: no AUTH
  std::string password;
  std::string auth_only;  // "PLAIN" or "LOGIN": the only mechanism offered; empty: both
  bool die_in_data = false;
};

class smtp_sink {
public:
  std::string dir;
  std::string folder;
  int port = 0;
  pid_t pid = -1;

  static bool available() {
    return test_support::run_command("/usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null") == 0;
  }
  // Starts the sink (again on the same port when it ran before); true once it answers.
  bool start(std::string const& scratch, sink_options const& options = sink_options()) {
    folder = scratch;
    dir = folder + "/mails";
    test_support::run_command("mkdir -p " + dir);
    if (port == 0) port = test_support::free_port_in(38000, 38999);
    std::string script = folder + "/smtp_sink.py";
    test_support::write_file(script, script_text());
    stop();
    std::string out = folder + "/smtp_sink.txt";
    test_support::write_file(out, "");
    pid = ::fork();
    if (pid == 0) {
      FILE* f = std::freopen(out.c_str(), "a", stdout);
      (void)f;
      ::dup2(1, 2);
      ::execl("/usr/bin/python3", "python3", script.c_str(), std::to_string(port).c_str(),
              dir.c_str(), options.certificate.c_str(), options.key.c_str(),
              options.require_tls ? "1" : "0", options.user.c_str(), options.password.c_str(),
              options.auth_only.c_str(), options.die_in_data ? "1" : "0", (char*)nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 100; i++) {
      if (test_support::read_file(out).find("ready") != std::string::npos) return true;
      ::usleep(100000);
    }
    return false;
  }
  // True once the sink's process has ended (bounded wait).
  bool wait_exit(int timeout_ms) {
    for (int waited = 0; pid > 0 && waited <= timeout_ms; waited += 100) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return true;
      }
      ::usleep(100000);
    }
    return pid <= 0;
  }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 50 && ::waitpid(pid, nullptr, WNOHANG) != pid; i++) ::usleep(100000);
    if (::kill(pid, 0) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
  ~smtp_sink() { stop(); }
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
  // The number (from 1) of the first mail holding `needle`, waiting (bounded) for it; 0: none.
  int wait_for_number(std::string const& needle, int timeout_ms) const {
    for (int waited = 0; waited <= timeout_ms; waited += 100) {
      std::vector<std::string> all = mails();
      for (size_t i = 0; i < all.size(); i++)
        if (all[i].find(needle) != std::string::npos) return int(i + 1);
      ::usleep(100000);
    }
    return 0;
  }
  // Waits (bounded) for a mail holding `needle`; the mail, or empty.
  std::string wait_for(std::string const& needle, int timeout_ms) const {
    int n = wait_for_number(needle, timeout_ms);
    return n == 0 ? std::string() : mails()[size_t(n - 1)];
  }
  // What python's email parser made of mail n: "types", "names" or "part-K".
  std::string parsed(int n, std::string const& what) const {
    return test_support::read_file(dir + "/mail-" + std::to_string(n) + "." + what);
  }
  // The settings of the exchange that send the administrator's mail here.
  std::string settings() const {
    return "<email_smtp>127.0.0.1:" + std::to_string(port) +
           "</email_smtp><email_from>PBX &lt;pbx@localhost&gt;</email_from>"
           "<email_list_performance>admin@localhost</email_list_performance>";
  }

private:
  static std::string script_text() {
    return "import asyncio, os, ssl, sys, time\n"
           "import email, email.header, email.utils\n"
           "from aiosmtpd.controller import Controller\n"
           "from aiosmtpd.smtp import AuthResult, LoginPassword\n"
           "port, folder, cert, key, require_tls, user, password, only, die = sys.argv[1:10]\n"
           "count = 0\n"
           "def decoded(value):\n"
           "    out = ''\n"
           "    for text, charset in email.header.decode_header(value or ''):\n"
           "        out += text.decode(charset or 'ascii') if isinstance(text, bytes) else text\n"
           "    return out\n"
           "class Sink:\n"
           "    async def handle_DATA(self, server, session, envelope):\n"
           "        global count\n"
           "        if die == '1': os._exit(3)\n"
           "        count += 1\n"
           "        base = '%s/mail-%d' % (folder, count)\n"
           "        message = email.message_from_bytes(envelope.original_content)\n"
           "        k = 0\n"
           "        types = ''\n"
           "        for part in message.walk():\n"
           "            if part.is_multipart(): continue\n"
           "            k += 1\n"
           "            types += part.get_content_type() + '\\n'\n"
           "            with open('%s.part-%d' % (base, k), 'wb') as f:\n"
           "                f.write(part.get_payload(decode=True) or b'')\n"
           "        names = ''\n"
           "        for h in ('From', 'To'):\n"
           "            names += decoded(email.utils.parseaddr(message.get(h, ''))[0]) + '\\n'\n"
           "        with open(base + '.types', 'w') as f: f.write(types)\n"
           "        with open(base + '.names', 'wb') as f: f.write(names.encode())\n"
           "        with open(base + '.txt.tmp', 'wb') as f:\n"
           "            f.write(('MAIL FROM:%s\\nRCPT TO:%s\\nTLS:%d\\nSubject: %s\\n\\n' % (\n"
           "                envelope.mail_from, ','.join(envelope.rcpt_tos),\n"
           "                session.ssl is not None, decoded(message.get('Subject')))).encode())\n"
           "            f.write(envelope.original_content)\n"
           "        os.rename(base + '.txt.tmp', base + '.txt')\n"
           "        return '250 OK'\n"
           "def authenticator(server, session, envelope, mechanism, data):\n"
           "    ok = isinstance(data, LoginPassword) and data.login == user.encode() and \\\n"
           "        data.password == password.encode()\n"
           "    return AuthResult(success=ok)\n"
           "kwargs = {}\n"
           "if cert:\n"
           "    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
           "    context.minimum_version = ssl.TLSVersion.TLSv1_2\n"
           "    context.load_cert_chain(cert, key)\n"
           "    kwargs['tls_context'] = context\n"
           "    kwargs['require_starttls'] = require_tls == '1'\n"
           "if user:\n"
           "    kwargs['authenticator'] = authenticator\n"
           "    kwargs['auth_required'] = True\n"
           "    kwargs['auth_require_tls'] = bool(cert)\n"
           "    if only: kwargs['auth_exclude_mechanism'] = [m for m in ('PLAIN', 'LOGIN') if m != only]\n"
           "controller = Controller(Sink(), hostname='127.0.0.1', port=int(port),\n"
           "                        **kwargs)\n"
           "controller.start()\n"
           "print('ready', flush=True)\n"
           "while True: time.sleep(1)\n";
  }
};

}  // namespace smtp_sink_test
