// The running exchange with real softphones: a daemon started on loopback with the example
// accounts (extensions 100 and 101 of the default domain), and baresip instances driven over
// their ctrl_tcp socket (dial, accept, hang up) whose events (incoming call, ringing,
// established, closed) the test waits for, and the audio a phone heard (its sndfile dump).
// The bodies are in softphone_runner.cpp, compiled once for all the tests that use them.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace softphone_test {

// A row for exchange::start that switches 101's mailbox off: its refusals and unanswered calls
// then reach the caller instead of the voicemail.
inline std::string const no_mailbox_101 =
    "<SetEntry table=\"extensions\" row=\"2\"><Column name=\"password\">secret101</Column>"
    "<Column name=\"mb_enable\">false</Column></SetEntry>\n";

// Configuration rows of extension `name` on users, user_alias and extensions row `row` of
// domain 1, password "secret" and the name, with further `columns` of its extensions row
// (by default: without a mailbox).
std::string extension_rows(
    int row, std::string const& name,
    std::string const& columns = "<Column name=\"mb_enable\">false</Column>");

// The exchange, its data folder and its SIP ports (UDP and TCP on 127.0.0.1, TLS on `tls`).
class exchange {
public:
  std::string dir;
  int sip = 0;
  int tls = 0;
  int http = 0;  // the web port (SOAP, CSTA and the pages)
  pid_t pid = -1;
  // Set before start: a folder whose audio_* folders (the prompts, tones and music the build
  // makes in <build>/audio) are copied into the data folder; empty: the exchange has none.
  std::string sounds;
  // Set before start: "NAME=value" entries added to the daemon's environment.
  std::vector<std::string> environment;
  // Set before start: further command-line arguments of the daemon.
  std::vector<std::string> arguments;
  // Set before start: the address the SIP ports listen on, and a SIP port of the test's
  // choosing instead of a free one (0), for an exchange in a network namespace of the test's
  // own, whose ports no other program takes.
  std::string address = "127.0.0.1";
  int sip_port = 0;

  // `rows` are SetEntry lines added to the example configuration (trunks, dial plans), with
  // every "{sip_port}" replaced by the exchange's own SIP port (a trunk that leads back to it);
  // `files` are written into the data folder (relative path, content) before the start.
  bool start(std::string const& name, std::string const& settings = "",
             std::string const& rows = "",
             std::vector<std::pair<std::string, std::string>> const& files = {});
  // The log says a port was taken: a TCP bind, or a UDP bind that ends the daemon.
  static bool port_taken(std::string const& text);
  // One start on fresh ports: true once the SIP ports are open and the web port did not fail.
  bool start_once(std::string const& settings, std::string const& rows);
  ~exchange();
  std::string log() const;
  // The last `size` characters of the log: where a failure's cause (the port that stayed, the
  // last messages) is found.
  std::string log_tail(size_t size = 20000) const;

  // The call ports in use after the last allocation or release that the log shows; -1 before
  // the first release. The release count alone is stale while a new call's ports are open and
  // none of them is released yet: the "0 in use" of the call before would pass for the end.
  int call_ports_in_use() const;
  static int call_ports_in_use(std::string const& text);
  // Waits (up to 20 s) until every call port the exchange opened has been released again.
  bool call_ports_released() const;

  // The rows of the cdr table on disk, each as column -> value (entities decoded).
  std::vector<std::map<std::string, std::string>> call_records() const;

  static std::string decode(std::string v);
};

// The phones' RTP ports of this exchange, from its log ("Sending RTP for <key> to <address>"):
// other programs on the machine may use loopback at the same time, and only this call counts.
std::set<int> phone_ports(std::string const& log);

// Why an exchange run cannot go ahead here: no daemon binary, one of `programs` not installed,
// or (with `sounds`) no prompts built in that folder; "" when it can. For GTEST_SKIP.
std::string missing_for_run(std::initializer_list<char const*> programs,
                            std::string const& sounds = "");

// The shell command that runs the sipp scenario `scenario` (a file of tests/interop/data) against
// the exchange over UDP from local `port`, with sipp's errors in "<name>.err" of the exchange's
// folder. sipp fails a call after `seconds` and the whole run is killed 20 s later.
std::string sipp_command(exchange const& pbx, std::string const& scenario, int port,
                         std::string const& extra, std::string const& name, int seconds = 40);

// Runs the sipp that `command` makes, and again (at most three runs) with the next command it
// makes when sipp could not bind one of its sockets ("Unable to bind" in "<name>.err"). A port
// found free may be bound by another program before sipp gets to it; sipp sends nothing then.
// `command` chooses its ports afresh each time. Returns the exit status of the last run.
int run_sipp(exchange const& pbx, std::string const& name,
             std::function<std::string()> const& command);

// Configuration rows of a trunk "provider" whose outbound proxy is 127.0.0.1:`port`, with a
// dial plan that sends every number to it as the domain's default.
std::string provider_trunk_rows(int port);

// The same rows with other columns of the trunk after its outbound proxy (`trunk_columns`,
// instead of the "plus" number style) and of the domain "localhost" after its name
// (`domain_columns`, instead of its display name and default dial plan), each written by
// `column`.
std::string provider_trunk_rows(int port, std::string const& trunk_columns,
                                std::string const& domain_columns);

// One column of a configuration row: <Column name="`name`">`value`</Column>.
std::string column(std::string const& name, std::string const& value);

// Configuration rows of trunks "provider1", "provider2" ... whose outbound proxies are
// `proxies` ("address:port" each), each failing over by `failover`, tried in this order by one
// dial plan that is the domain's default: every number matching `pattern` goes out rewritten by
// `replacement` (empty: as dialled).
std::string trunk_chain_rows(std::vector<std::string> const& proxies,
                             std::string const& failover, std::string const& pattern = "*",
                             std::string const& replacement = "");

// The shell command of a sipp UAS on `port` that answers one call, with its messages in
// "<name>.msg" and its errors in "<name>.err" of the exchange's folder.
std::string provider_uas_command(exchange const& pbx, int port, std::string const& name);

// A short path to `dir`: a link in a fresh folder under /tmp, removed when the test program
// ends. baresip 1.0 builds file names (its sndfile dumps, the aufile source) in 128-byte
// buffers, so below a long folder (a deep build tree, a long test name) a name is cut short:
// both directions of a dump then share one file, or the file is not found and the phone's
// audio, and with it its answer, fails.
std::string short_path_to(std::string const& dir);

// `text` with every `from` replaced by `to`.
std::string replace_all(std::string text, std::string const& from, std::string const& to);

// One baresip with one account, controlled over ctrl_tcp. Its events accumulate in `events`.
class softphone {
public:
  std::string name, conf, events;
  // Set before start: what the phone sends and plays, further config lines (modules) and
  // account parameters (";audio_codecs=PCMA/8000").
  std::string audio_source = "aubridge,nil", audio_player = "aubridge,nil";
  std::string extra_config, account_params;
  // Set before start: the display name the phone puts in its From header; empty: none.
  std::string display;
  // Set before start: true registers and signals over TLS (Debian's baresip: OpenSSL 3 at its
  // default security level, TLS 1.3).
  bool over_tls = false;
  // False: the phone does not register (regint=0) and only calls out through the exchange.
  bool registers = true;
  // Set before start: the domain of the phone's account, the address it listens on, and the
  // outbound proxy it registers and calls through ("address:port"; empty: the exchange's
  // 127.0.0.1 and SIP port).
  std::string domain = "localhost", listen_address = "127.0.0.1", proxy;
  // Set before start: tells several phones of one extension apart (their config folders).
  std::string instance;
  pid_t pid = -1;
  int control = -1;

  // Starts baresip for extension `user` (password "secret" + user) registering at the
  // exchange; true once the registration succeeded.
  bool start(exchange const& pbx, std::string const& user);
  bool start_once(exchange const& pbx, std::string const& user);
  // The phone's SIP port (its TLS port is the next one) and control port. Phones that start
  // side by side choose theirs one after another, and no port goes to two phones: the ports are
  // only bound once baresip runs.
  static void choose_ports(int& sip_port, int& ctrl);
  ~softphone();
  void stop();

  // One menu command ("dial", "accept", "hangup") as a netstring of JSON.
  void command(std::string const& cmd, std::string const& params = "");

  // Waits until `needle` has appeared in the events `count` times; false after the bound.
  bool wait_for(std::string const& needle, int timeout_ms, int count = 1);
  int occurrences(std::string const& needle) const;
  std::string output() const;
};

// The audio a phone received, judged by measuring it.
struct measured {
  double frequency = 0, rms_db = -200;
  int gaps = 0, samples = 0;
};

// Zero-crossing frequency, level and 20 ms blocks of near silence of 16-bit mono samples,
// over the middle of the recording (the first and last half second are call set-up and
// tear-down).
measured measure(std::vector<int16_t> const& s);

// The received-audio dump of a phone, as 8 kHz samples (sox converts whatever rate the
// softphone recorded at).
std::vector<int16_t> received_audio(std::string const& dir);

}  // namespace softphone_test
