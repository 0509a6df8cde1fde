// An outside program (dnsmasq, stund, sipp, gnutls-serv) that an interop test runs beside the
// exchange: started with fork and exec, its output kept in a file, ended by its own pid when the
// object goes (SIGTERM, then SIGKILL). Header-only so that each interop test can use it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace interop_test {

class peer_process {
public:
  peer_process() = default;
  peer_process(peer_process const&) = delete;
  peer_process& operator=(peer_process const&) = delete;
  ~peer_process() { stop(); }

  // Starts `argv` with its standard output and error in `log_path` (standard input from
  // /dev/null, or the read end of a pipe when `with_input`). False when fork fails.
  bool start(std::vector<std::string> const& argv, std::string const& log_path,
             bool with_input = false) {
    log = log_path;
    int input[2] = {-1, -1};
    if (with_input && pipe(input) != 0) return false;
    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      int out = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int in = with_input ? input[0] : open("/dev/null", O_RDONLY);
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      std::vector<char*> args;
      for (std::string const& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      setpgid(0, 0);
      execvp(args[0], args.data());
      _exit(127);
    }
    if (with_input) {
      close(input[0]);
      stdin_fd = input[1];
    }
    return true;
  }

  // Writes to the program's standard input (only after start with `with_input`).
  void write_input(std::string const& text) {
    if (stdin_fd >= 0 && write(stdin_fd, text.data(), text.size()) < 0) {}
  }

  // True while the program runs.
  bool running() {
    if (pid <= 0) return false;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      pid = -1;
      return false;
    }
    return true;
  }

  // Waits at most `ms` for the program to end by itself; true when it has ended.
  bool wait_exit(int ms) {
    for (int waited = 0; waited < ms; waited += 20) {
      if (!running()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return !running();
  }

  // Ends the program (by its pid only) and reaps it.
  void stop() {
    if (stdin_fd >= 0) {
      close(stdin_fd);
      stdin_fd = -1;
    }
    if (!running()) return;
    kill(pid, SIGTERM);
    if (!wait_exit(2000)) {
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
      pid = -1;
    }
  }

  std::string output() const { return test_support::read_file(log); }

  pid_t pid = -1;
  int exit_status = -1;
  int stdin_fd = -1;
  std::string log;
};

}  // namespace interop_test
