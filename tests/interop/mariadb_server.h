// A MariaDB server of a test's own: mariadbd on a free loopback port with its data in a fresh
// folder under /tmp, reached by the mariadb client over its socket as root.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/test_support.h"

namespace mariadb_test {

inline std::string run(std::string const& command) {
  std::string out;
  (void)test_support::run_command(command, &out);
  return out;
}

template <class F>
bool wait_for(F condition, int seconds = 20) {
  for (int i = 0; i < seconds * 50; i++) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class server {
public:
  std::string dir, socket_path;
  // Set before start: the address the server listens on (one of a network namespace's).
  std::string bind_address = "127.0.0.1";
  int port = 0;
  pid_t pid = 0;

  static bool installed() {
    return access("/usr/sbin/mariadbd", X_OK) == 0 &&
           access("/usr/bin/mariadb-install-db", X_OK) == 0;
  }
  // A fresh data folder and the server started on it; false when either failed.
  bool install_and_start() {
    char t[] = "/tmp/velmora-mariadb-XXXXXX";
    if (mkdtemp(t) == nullptr) return false;
    dir = t;
    socket_path = dir + "/sock";
    port = test_support::free_port();
    run("mariadb-install-db --no-defaults --user=root --datadir=" + dir +
        "/data --auth-root-authentication-method=socket --skip-test-db > " + dir +
        "/install.log 2>&1");
    return start();
  }
  // The statements' output (tab-separated, no column names), errors included.
  std::string sql(std::string const& statement) const {
    return run("mariadb --no-defaults -S " + socket_path + " -u root -N -B -e \"" + statement +
               "\" 2>&1");
  }
  bool start() {
    pid = fork();
    if (pid == 0) {
      std::string datadir = "--datadir=" + dir + "/data", sock = "--socket=" + socket_path,
                  p = "--port=" + std::to_string(port), pidfile = "--pid-file=" + dir + "/pid",
                  bind = "--bind-address=" + bind_address;
      if (freopen((dir + "/server.log").c_str(), "a", stderr) == nullptr) _exit(127);
      execl("/usr/sbin/mariadbd", "mariadbd", "--no-defaults", "--user=root", datadir.c_str(),
            sock.c_str(), p.c_str(), pidfile.c_str(), bind.c_str(),
            "--skip-log-bin", "--innodb-buffer-pool-size=16M", nullptr);
      _exit(127);
    }
    // A loaded machine (other test daemons, builds) can take long to start the server.
    return wait_for([this] { return sql("select 1") == "1\n"; }, 60);
  }
  void stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      pid = 0;
    }
  }
  ~server() {
    stop();
    if (!dir.empty()) run("rm -rf " + dir);
  }
};

}  // namespace mariadb_test
