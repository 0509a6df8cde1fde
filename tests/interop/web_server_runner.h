// The web server inside an interop test program: a store in a scratch folder with a domain and
// three accounts, HTTP and HTTPS listeners on loopback, the connection threads of the system
// services, and a small accept loop standing in for the main loop. Outside programs (curl,
// gnutls-cli, chromium) talk to it while the test reads and changes its state in-process under
// pbx_mutex.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/lock.h"
#include "core/setting_values.h"
#include "store/account_admin.h"
#include "store/domain_admin.h"
#include "store/extension_settings.h"
#include "store/schema.h"
#include "store/settings.h"
#include "support/test_support.h"
#include "system/listening_ports.h"
#include "system/web_connection.h"
#include "web/server/http_request.h"
#include "web/server/web_files.h"
#include "web/templates/dictionary.h"

namespace web_server_runner {

inline std::string text(str const& v) { return std::string(v.data(), size_t(v.length())); }

class server {
public:
  int http_port = 0, https_port = 0;
  int domain = 0, alice = 0, bob = 0;

  // Prepares the store in `dir` (the working directory from now on) and starts listening.
  void start(std::string const& dir) {
    if (::chdir(dir.c_str()) != 0) return;
    load_settings();
    load_database();
    web_session admin;
    admin.access = web_session::access_admin;
    domain = create_domain(admin, "localhost", "");
    alice = add_account("alice");
    bob = add_account("bob");
    set_extension_value(alice, "web_pass", "alice-pw");
    set_extension_value(bob, "web_pass", "bob-pw");
    set_extension_value(bob, "admin", "true");
    domains.set(domain, "prov_pass", "prov-pw");
    load_server_certificate(
        test_support::read_file(test_support::source_path("interop/data/daemon_server.pem"))
            .c_str(),
        true);
    register_web_server();
    register_web_files();
    load_dictionary();
    web_file_directory = "html/";
    str loopback("\x7f\x00\x00\x01", 4);
    (void)http.open(0, loopback);
    (void)https.open(0, loopback);
    https.tls = true;
    http_port = http.port();
    https_port = https.port();
    single_threaded = 0;  // the connection threads share pbx_mutex from here on
    loop = std::thread([this] { accept_loop(); });
  }

  // Stops accepting and waits until every connection thread has ended (each ends at the latest
  // after web_idle_limit_ms without traffic).
  void stop() {
    stopping = true;
    if (loop.joinable()) loop.join();
    for (int i = 0; i < 1000 && web_thread_count.load() > 0; i++) usleep(10000);
  }

  std::string url(std::string const& path, bool secure = false) const {
    return (secure ? "https://127.0.0.1:" + std::to_string(https_port)
                   : "http://127.0.0.1:" + std::to_string(http_port)) +
           path;
  }

  // A session of the given level stored directly; gives its id.
  std::string session(int access, std::string const& id) {
    mutex_guard lock(pbx_mutex);
    web_session record;
    record.access = access;
    record.set_var("form_token", "tok0123456789abcdefg");
    web_sessions[str(id.c_str())] = record;
    return id;
  }

private:
  tcp_tls_socket http, https;
  std::thread loop;
  std::atomic<bool> stopping{false};

  int add_account(char const* name) {
    web_session creator;
    creator.access = web_session::access_admin;
    creator.set_var("domain", str(domain, 0));
    int account = create_user(creator, {str(name)}, "extensions");
    users.set(account, "id", str(extensions.new_row(true), 0), true);
    return account;
  }

  void accept_loop() {
    pbx_mutex.lock();
    while (!stopping) {
      pollfd p[2] = {{http.fd(), POLLIN, 0}, {https.fd(), POLLIN, 0}};
      pbx_mutex.unlock();
      int ready = ::poll(p, 2, 100);
      pbx_mutex.lock();
      (void)serve_waiting_web_connections();
      if (ready <= 0) continue;
      if (p[0].revents & POLLIN) (void)start_web_connection(http);
      if (p[1].revents & POLLIN) (void)start_web_connection(https);
    }
    pbx_mutex.unlock();
  }
};

}  // namespace web_server_runner
