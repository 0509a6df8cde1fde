// A tshark capture on loopback for interop tests: started before the traffic, stopped once it is
// over, with tshark's own messages as the signs that it captures and that it has written out
// what it holds (no fixed sleeps).
#pragma once

#include <signal.h>

#include <cstdlib>
#include <string>

#include "tests/support/test_support.h"

// The options that make tshark find RTP by its heuristics on any port: the heuristics are tried
// before the dissectors registered for ports, which would otherwise take a datagram whose port
// (either one, the lower first) belongs to another protocol, such as 12000 ("llc") in the phones'
// media range or 32512 ("uaudp").
inline std::string const tshark_rtp_heuristics =
    "-o udp.try_heuristic_first:TRUE -o rtp.heuristic_rtp:TRUE";

class tshark_capture {
public:
  tshark_capture() = default;
  tshark_capture(tshark_capture const&) = delete;
  tshark_capture& operator=(tshark_capture const&) = delete;
  ~tshark_capture() { stop(); }

  // Runs `tshark -i lo <arguments>` with its standard output to `output` (discarded when
  // empty) and its messages to `messages`, and waits until it says the capture started. False
  // when it did not within 20 s.
  bool start(std::string const& arguments, std::string const& messages,
             std::string const& output = "") {
    messages_ = messages;
    std::string command = "tshark -i lo " + arguments + " > " +
                          (output.empty() ? std::string("/dev/null") : output) + " 2> " +
                          messages + " & echo $!";
    test_support::run_command(command, &pid_);
    return test_support::wait_for_text(messages_, "Capture started");
  }

  // Stops tshark (SIGINT) and waits until it reports the packets it captured, which it does
  // after writing them all out. Does nothing when it is not running.
  void stop() {
    int pid = std::atoi(pid_.c_str());
    pid_.clear();
    if (pid <= 0) return;
    ::kill(pid, SIGINT);
    test_support::wait_for_text(messages_, "captured", 10000);
  }

private:
  std::string pid_;
  std::string messages_;
};
