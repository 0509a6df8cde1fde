// The record collector of the call record tests: interop/data/cdr_collector.py, a python3 TCP
// listener that appends what it receives to <out>/stream and an http.server that keeps the last
// POST in <out>/soap.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>

#include "support/test_support.h"

namespace cdr_test {

// Starts the collector on the two ports (and HTTPS on a third with a certificate and key); its
// PID, or -1 when it could not be started.
inline pid_t start_collector(int tcp_port, int http_port, std::string out, int https_port = 0,
                             std::string certificate = "", std::string key = "") {
  std::string script = test_support::source_path("interop/data/cdr_collector.py"),
              tp = std::to_string(tcp_port), hp = std::to_string(http_port),
              sp = std::to_string(https_port);
  char* argv[] = {const_cast<char*>("python3"),
                  script.data(),
                  tp.data(),
                  hp.data(),
                  out.data(),
                  https_port ? sp.data() : nullptr,
                  certificate.data(),
                  key.data(),
                  nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "python3", nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

inline void stop_collector(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

}  // namespace cdr_test
