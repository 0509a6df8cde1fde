// Helpers shared by the tests: scratch folders, running outside programs, free loopback ports.
#pragma once

#include <string>
#include <vector>

namespace test_support {

// Absolute path of a file under tests/ in the source tree ("core/data/invite.txt").
std::string source_path(std::string const& relative);

// A fresh empty directory below the test's working directory; removed by the next call with
// the same name, never by the test itself, so a failed test leaves its files to look at.
std::string scratch_dir(std::string const& name);

// Runs a shell command, returns its exit status (or -1) and fills `output` with its standard
// output when given.
int run_command(std::string const& command, std::string* output = nullptr);

// True when the program is on the PATH; interop tests skip themselves (GTEST_SKIP) without it.
bool have_program(std::string const& name);

// A loopback port that was free a moment ago (UDP and TCP both), for servers the test starts:
// one of free_port_low..free_port_high, where neither the system's own choices nor the peers'
// media ranges fall (the system's choice only when the range is used up).
inline constexpr int free_port_low = 24000;
inline constexpr int free_port_high = 24999;
int free_port();
// A port in low..high that is free for TCP and UDP; -1 when none is. Test programs that run
// side by side take ports from ranges of their own, so that they never pick the same one.
int free_port_in(int low, int high);
// The same for a port whose next one is free too (a softphone listens for TLS one above its
// SIP port); -1 when none is.
int free_port_pair_in(int low, int high);
// The first of `count` free ports in low..high, a multiple of `count` (sipp's media port: RTP,
// RTCP and the video pair above); -1 when none is. Ports handed out by this process are not
// handed out again, even before they are bound.
int free_port_block_in(int low, int high, int count);

// A line of baresip's configuration that keeps its RTP ports below the ports handed out above
// (the tests' ranges lie in 23000-45999, free_port's among them): a port handed to a test's
// peer stays unbound until the peer starts, and baresip, left to itself, chooses its RTP ports
// from a range that reaches into them (pairs up to 34666 seen).
inline constexpr char baresip_rtp_ports[] = "rtp_ports 10000-22998\n";

// Waits until some process has bound local `port`: a UDP socket (`tcp` false) or a listening TCP
// socket, IPv4 or IPv6, as /proc/net lists them. False when none appeared within `timeout_ms`.
// Interop tests call it after starting a peer instead of sleeping a fixed time.
bool wait_for_port(int port, bool tcp, int timeout_ms = 20000);
// Waits until the file holds `text` (a peer's log line saying it is ready). False when it did
// not within `timeout_ms`.
bool wait_for_text(std::string const& path, std::string const& text, int timeout_ms = 20000);

// Reads or writes a whole file; read gives "" when the file is missing.
std::string read_file(std::string const& path);
void write_file(std::string const& path, std::string const& content);

// The daemon under test (VELMORA_BINARY), or "" when the build has none.
std::string velmora_binary();

// Starts the daemon with these arguments, its standard error going to `err_file` (emptied
// before the daemon starts, so that a reader never sees an earlier run's lines), and with
// `environment` ("NAME=value" each) added to its own; gives the child's pid (or -1).
// The entry `one_processor` of `environment` is no variable: it keeps the daemon to one
// processor.
inline char const one_processor[] = "<one processor>";
int spawn_velmora(std::vector<std::string> const& args, std::string const& err_file,
                  std::vector<std::string> const& environment = {});
// Stops a daemon that spawn_velmora started: SIGTERM, up to 20 s for it to end, then SIGKILL.
// Nothing for a pid of 0 or below.
void stop_velmora(int pid);

}  // namespace test_support
