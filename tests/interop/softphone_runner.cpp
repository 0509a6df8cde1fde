// The bodies of the exchange and softphone helpers (softphone_runner.h): compiled once instead
// of in each of the many tests that include the header.
#include "tests/interop/softphone_runner.h"

#include <regex>

namespace softphone_test {

// One number ties the three tables together: users row r points to extensions row r, and
// user_alias row r gives that user the dialled name. The password is "secret" plus the name, so
// row 3 with name "102" gets "secret102"; softphone::start_once builds its auth_pass the same way,
// and the two must stay in step. Name and columns go in unescaped and must already be valid XML.
std::string extension_rows(int row, std::string const& name, std::string const& columns) {
  std::string const r = std::to_string(row);
  return "<SetEntry table=\"users\" row=\"" + r + "\"><Column name=\"alias\">" + r +
         "</Column><Column name=\"domain\">1</Column><Column name=\"type\">extensions</Column>"
         "<Column name=\"id\">" + r + "</Column></SetEntry>\n"
         "<SetEntry table=\"user_alias\" row=\"" + r + "\"><Column name=\"user\">" + r +
         "</Column><Column name=\"domain\">1</Column><Column name=\"name\">" + name +
         "</Column></SetEntry>\n"
         "<SetEntry table=\"extensions\" row=\"" + r + "\"><Column name=\"password\">secret" +
         name + "</Column>" + columns + "</SetEntry>\n";
}

bool exchange::start(std::string const& name, std::string const& settings,
                     std::string const& rows,
                     std::vector<std::pair<std::string, std::string>> const& files) {
  dir = test_support::scratch_dir(name);
  // Paths are relative to the scratch folder, and their parent folders are made as needed. The
  // files are written once, before the first attempt, so they are there when the daemon starts. A
  // path stands in single quotes on a shell line and cannot itself hold one.
  for (auto const& [path, content] : files) {
    test_support::run_command("mkdir -p \"$(dirname '" + dir + "/" + path + "')\"");
    test_support::write_file(dir + "/" + path, content);
  }
  // Ports are free when chosen, but a test running beside this one may take one before the
  // daemon binds it, and the daemon then ends: start again on new ports.
  for (int attempt = 0; attempt < 3; attempt++) {
    if (start_once(settings, rows)) return true;
    // Only a port clash is worth another attempt. Other failures return at once, with the log left
    // for the caller to print.
    if (!port_taken(log())) return false;
  }
  return false;
}

bool exchange::port_taken(std::string const& text) {
  return text.find("Could not bind socket") != std::string::npos ||
         text.find("Could not open UDP port") != std::string::npos;
}

// One attempt: end the daemon of the attempt before, choose ports, write configuration and
// accounts, spawn, then follow the log until the ports are open. A test that sets sip_port keeps
// that SIP port on each attempt; the other ports are chosen anew.
bool exchange::start_once(std::string const& settings, std::string const& rows) {
  if (pid > 0) test_support::stop_velmora(pid);
  pid = -1;
  sip = sip_port > 0 ? sip_port : test_support::free_port_in(31000, 31499);
  tls = test_support::free_port_in(31000, 31499);
  http = test_support::free_port_in(31000, 31499);
  std::string const https = std::to_string(test_support::free_port_in(31000, 31499));
  // SIP over UDP and TCP share one port number and TLS has its own. The test's settings go in as
  // ready XML elements, last inside pbx-config.
  test_support::write_file(
      dir + "/pbx.xml",
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<pbx-config><ip_https_port>" + https +
          "</ip_https_port><ip_tftp_port></ip_tftp_port><ip_snmp_port></ip_snmp_port>"
          "<ip_sip_udp_port>" + address + ":" + std::to_string(sip) +
          "</ip_sip_udp_port><ip_sip_tcp_port>" + address + ":" + std::to_string(sip) +
          "</ip_sip_tcp_port><ip_sip_tls_port>" + address + ":" + std::to_string(tls) +
          "</ip_sip_tls_port>" + settings + "</pbx-config>\n");
  std::string accounts =
      test_support::read_file(test_support::source_path("../script/default_accounts.xml"));
  // The caller cannot know the SIP port when it writes its rows, and each attempt may choose
  // another, so the mark is replaced in a copy and the caller's rows keep it for the next attempt.
  std::string own = rows;
  std::string const mark = "{sip_port}";
  for (size_t at = own.find(mark); at != std::string::npos; at = own.find(mark, at))
    own.replace(at, mark.size(), std::to_string(sip));
  // The rows go in after the default ones, just before the last closing tag. The default accounts
  // must have that tag: without it rfind gives npos and insert throws.
  accounts.insert(accounts.rfind("</Config>"), own);
  test_support::write_file(dir + "/accounts.xml", accounts);
  test_support::write_file(
      dir + "/server_certificate.pem",
      test_support::read_file(test_support::source_path("interop/data/daemon_server.pem")));
  if (!sounds.empty()) test_support::run_command("cp -r " + sounds + "/audio_* " + dir + "/");
  std::vector<std::string> args = {"--no-daemon", "--log", "9", "--dir", dir, "--http-port",
                                   std::to_string(http), "--default", "accounts.xml"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  pid = test_support::spawn_velmora(args, dir + "/stderr.txt", environment);
  std::string const opened = "Opening socket on " + address + ":" + std::to_string(tls);
  std::string const web = "Listening for HTTP on 0.0.0.0:" + std::to_string(http);
  bool sip_open = false;
  // Up to 150 rounds of 100 ms for the SIP side, but at most 50 more (about 5 s) for the web port
  // once SIP is open.
  for (int i = 0, after_sip = 0; i < 150 && after_sip < 50; i++) {
    std::string const text = log();
    // Looked at before the success texts, so a log that shows both an open socket and a failed
    // bind counts as a failure and start() tries again.
    if (port_taken(text)) return false;
    sip_open = text.find(opened) != std::string::npos;
    // The web port opens right after the SIP ports; its failure ends the daemon.
    if (sip_open && text.find(web) != std::string::npos) return true;
    if (sip_open) after_sip++;
    ::usleep(100000);
  }
  // Reached when the web port's line did not appear in time: an open SIP side alone still counts
  // as started.
  return sip_open;
}

exchange::~exchange() {
  test_support::stop_velmora(pid);
}

std::string exchange::log() const { return test_support::read_file(dir + "/stderr.txt"); }

// The cut may fall within a line; the "[...]" mark tells the reader that the beginning was left
// out.
std::string exchange::log_tail(size_t size) const {
  std::string const text = log();
  return text.size() <= size ? text : "[...]\n" + text.substr(text.size() - size);
}

int exchange::call_ports_in_use() const { return call_ports_in_use(log()); }

// Takes the count from the newest allocation or release line: one that ends ", 2 in use" gives 2.
// Until a first release has been logged the result is -1, which keeps call_ports_released() from
// taking a log without a finished call for an idle exchange.
int exchange::call_ports_in_use(std::string const& text) {
  size_t const released = text.rfind("Released call port ");
  if (released == std::string::npos) return -1;
  size_t const allocated = text.rfind("Allocated call port ");
  // npos is the largest size_t, so without the first test a log with no allocation line would make
  // npos win over the release.
  size_t const at =
      allocated != std::string::npos && allocated > released ? allocated : released;
  // A line still being written counts as not there yet.
  size_t const comma = text.find(", ", at);
  if (comma == std::string::npos || text.find(" in use", comma) == std::string::npos) return -1;
  return std::atoi(text.c_str() + comma + 2);
}

// Waits up to 20 s (400 rounds of 50 ms) for the count to reach 0. The -1 of an unfinished line or
// of no release yet is not 0, so it keeps the wait going.
bool exchange::call_ports_released() const {
  int in_use = call_ports_in_use();
  for (int i = 0; i < 400 && in_use != 0; i++) {
    ::usleep(50000);
    in_use = call_ports_in_use();
  }
  return in_use == 0;
}

// Reads cdr/1.xml to cdr/999.xml in number order. Missing or empty files are skipped, so an index
// in the result need not match the file's number.
std::vector<std::map<std::string, std::string>> exchange::call_records() const {
  std::vector<std::map<std::string, std::string>> rows;
  for (int n = 1; n < 1000; n++) {
    std::string text = test_support::read_file(dir + "/cdr/" + std::to_string(n) + ".xml");
    if (text.empty()) continue;
    std::map<std::string, std::string> row;
    // Matches innermost elements only: the text may hold no "<", and the closing tag must repeat
    // the opening name. An empty element gives an empty string, and a name that occurs twice in a
    // record keeps its last value.
    std::regex const cell("<([a-z0-9_]+)>([^<]*)</\\1>");
    for (std::sregex_iterator i(text.begin(), text.end(), cell), end; i != end; ++i)
      row[(*i)[1]] = decode((*i)[2]);
    rows.push_back(row);
  }
  return rows;
}

std::string exchange::decode(std::string v) {
  // "&amp;" has to come last. The record text "&amp;lt;" stands for a literal "&lt;"; decoding the
  // ampersand first would leave "&lt;" for the next step to turn into "<".
  static std::pair<char const*, char const*> const entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (auto const& e : entities)
    for (size_t at; (at = v.find(e.first)) != std::string::npos;)
      v.replace(at, std::strlen(e.first), e.second);
  return v;
}

// The ports the exchange sent RTP to on the loopback address, each once however often it was
// logged. A test uses them to pick the phones' streams out of a capture.
std::set<int> phone_ports(std::string const& log) {
  std::set<int> ports;
  std::regex const line("Sending RTP for [^ ]+ to 127\\.0\\.0\\.1:([0-9]+)");
  for (std::sregex_iterator i(log.begin(), log.end(), line), end; i != end; ++i)
    ports.insert(std::atoi((*i)[1].str().c_str()));
  return ports;
}

// Gives the reason a test cannot run, or an empty string when everything is there. It stops at the
// first thing missing: the daemon's binary, then the programs in the order given, then the sounds
// if a folder was named.
std::string missing_for_run(std::initializer_list<char const*> programs,
                            std::string const& sounds) {
  std::string const binary = test_support::velmora_binary();
  if (binary.empty() || ::access(binary.c_str(), X_OK) != 0) return "no binary";
  for (char const* p : programs)
    if (!test_support::have_program(p)) return std::string(p) + " is not installed";
  if (!sounds.empty() && test_support::read_file(sounds + "/generated_audio.txt").empty())
    return "no sound files in " + sounds;
  return "";
}

// sipp's own limit comes 20 s before that of the outer timeout command (30 s against 50 s for
// seconds = 30), so sipp normally ends by itself and writes its error file. The name must be the
// one given to run_sipp, which looks for that same file.
std::string sipp_command(exchange const& pbx, std::string const& scenario, int port,
                         std::string const& extra, std::string const& name, int seconds) {
  return "timeout " + std::to_string(seconds + 20) + " sipp 127.0.0.1:" + std::to_string(pbx.sip) +
         " -sf " + test_support::source_path("interop/data/" + scenario) +
         " -t u1 -i 127.0.0.1 -p " + std::to_string(port) + " -nostdin -timeout " +
         std::to_string(seconds) + " -timeout_error " + extra + " -trace_err -error_file " +
         pbx.dir + "/" + name + ".err < /dev/null > /dev/null 2>&1";
}

// Takes a function, not a finished command, so that each of the three attempts can be built on a
// newly chosen port. The old error file is removed first, or its "Unable to bind" would be read as
// this attempt's. The result is the status of the last attempt.
int run_sipp(exchange const& pbx, std::string const& name,
             std::function<std::string()> const& command) {
  std::string const errors = pbx.dir + "/" + name + ".err";
  int status = -1;
  for (int attempt = 0; attempt < 3; attempt++) {
    ::unlink(errors.c_str());
    status = test_support::run_command(command());
    if (test_support::read_file(errors).find("Unable to bind") == std::string::npos) break;
  }
  return status;
}

std::string column(std::string const& name, std::string const& value) {
  return "<Column name=\"" + name + "\">" + value + "</Column>";
}

// One route out: the single entry of dial plan 1 matches with pattern "*" and leads to trunk 1,
// whose proxy is the given port on this host. The plan is not tied to the domain here; the caller
// does that through domain_columns, as the overload below does with default_dialplan.
std::string provider_trunk_rows(int port, std::string const& trunk_columns,
                                std::string const& domain_columns) {
  return "<SetEntry table=\"trunks\" row=\"1\"><Column name=\"name\">provider</Column>"
         "<Column name=\"domain\">1</Column><Column name=\"outbound_proxy\">127.0.0.1:" +
         std::to_string(port) + "</Column>" + trunk_columns +
         "</SetEntry>\n"
         "<SetEntry table=\"dial_plan\" row=\"1\"><Column name=\"name\">out</Column>"
         "<Column name=\"domain\">1</Column></SetEntry>\n"
         "<SetEntry table=\"dial_plan_entry\" row=\"1\"><Column name=\"id\">1</Column>"
         "<Column name=\"preference\">1</Column><Column name=\"trunk\">1</Column>"
         "<Column name=\"pattern\">*</Column><Column name=\"replacement\"></Column></SetEntry>\n"
         "<SetEntry table=\"domains\" row=\"1\"><Column name=\"name\">localhost</Column>" +
         domain_columns + "</SetEntry>\n";
}

std::string provider_trunk_rows(int port) {
  return provider_trunk_rows(port, column("glob", "plus"),
                             column("display", "Local domain") + column("default_dialplan", "1"));
}

// Proxy i becomes trunk i+1 and a dial plan entry with preference i+1, all under dial plan 1 with
// the same pattern. Two proxies thus give trunks 1 and 2 with preferences 1 and 2, so the order of
// the vector is the order of preference.
std::string trunk_chain_rows(std::vector<std::string> const& proxies,
                             std::string const& failover, std::string const& pattern,
                             std::string const& replacement) {
  std::string rows;
  for (size_t i = 0; i < proxies.size(); i++) {
    std::string const t = std::to_string(i + 1);
    rows += "<SetEntry table=\"trunks\" row=\"" + t + "\"><Column name=\"name\">provider" + t +
            "</Column><Column name=\"domain\">1</Column><Column name=\"outbound_proxy\">" +
            proxies[i] + "</Column><Column name=\"failover\">" + failover +
            "</Column></SetEntry>\n"
            "<SetEntry table=\"dial_plan_entry\" row=\"" + t +
            "\"><Column name=\"id\">1</Column><Column name=\"preference\">" + t +
            "</Column><Column name=\"trunk\">" + t + "</Column><Column name=\"pattern\">" +
            pattern + "</Column><Column name=\"replacement\">" + replacement +
            "</Column></SetEntry>\n";
  }
  return rows +
         "<SetEntry table=\"dial_plan\" row=\"1\"><Column name=\"name\">out</Column>"
         "<Column name=\"domain\">1</Column></SetEntry>\n"
         "<SetEntry table=\"domains\" row=\"1\"><Column name=\"name\">localhost</Column>"
         "<Column name=\"default_dialplan\">1</Column></SetEntry>\n";
}

// With "-m 1" the provider ends after one call, so a test that makes several needs one for each.
// The messages it saw are in <name>.msg in the exchange's folder.
std::string provider_uas_command(exchange const& pbx, int port, std::string const& name) {
  return "timeout 40 sipp -sn uas -i 127.0.0.1 -p " + std::to_string(port) +
         " -m 1 -nostdin -timeout 30 -timeout_error -trace_msg -message_file " + pbx.dir + "/" +
         name + ".msg -trace_err -error_file " + pbx.dir + "/" + name +
         ".err < /dev/null > /dev/null 2>&1";
}

// Makes a symbolic link of 21 characters to a folder whose own path may be long, because baresip
// can cut long file names short. Each call makes a new link. They live until the test process
// exits, when the static object's destructor removes each link and then its folder, which must be
// empty by then.
std::string short_path_to(std::string const& dir) {
  struct links {
    std::vector<std::string> folders;
    ~links() {
      for (std::string const& f : folders) {
        ::unlink((f + "/d").c_str());
        ::rmdir(f.c_str());
      }
    }
  };
  static links made;
  static std::mutex made_mutex;  // phones may start side by side
  std::lock_guard<std::mutex> hold(made_mutex);
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char folder[] = "/tmp/velmora-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return dir;
  std::string const link = std::string(folder) + "/d";
  // Without a link the real path is returned: the phone still works, but its file names may be
  // cut.
  if (::symlink(dir.c_str(), link.c_str()) != 0) {
    ::rmdir(folder);
    return dir;
  }
  made.folders.push_back(folder);
  return link;
}

// The search goes on after the inserted text, so a replacement that contains the searched text
// does not loop. The searched text must not be empty.
std::string replace_all(std::string text, std::string const& from, std::string const& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

bool softphone::start(exchange const& pbx, std::string const& user) {
  name = user;
  // The instance suffix keeps the files of two phones with the same user apart.
  conf = pbx.dir + "/baresip-" + user + instance;
  test_support::run_command("mkdir -p " + conf);
  // Ports are free when chosen, but a program running beside this test may bind one before
  // baresip does, and baresip then ends: start again on new ports.
  for (int attempt = 0; attempt < 3; attempt++) {
    if (start_once(pbx, user)) return true;
    if (output().find("Address already in use") == std::string::npos) return false;
    // Reaps the failed process and resets control to -1. The next start_once depends on that, as
    // its connect loop runs only while control is negative.
    stop();
  }
  return false;
}

bool softphone::start_once(exchange const& pbx, std::string const& user) {
  // baresip listens for SIP on the port (UDP, TCP) and for TLS on the next one.
  int sip_port = 0, ctrl = 0;
  choose_ports(sip_port, ctrl);
  std::string const listen = listen_address + ":" + std::to_string(sip_port);
  // The configuration names files of the exchange's folder (dumps, tones, certificates)
  // by a short path: see short_path_to.
  std::string const folder = short_path_to(pbx.dir);
  // The shortening covers the whole text, including the test's audio_source and extra_config, so
  // tests can write paths with pbx.dir and the phone still gets the short ones.
  test_support::write_file(
      conf + "/config",
      replace_all("sip_listen " + listen +
          "\nmodule_path /usr/lib/baresip/modules\nmodule_app account.so\nmodule_app menu.so\n"
          "module_app ctrl_tcp.so\nmodule g711.so\nmodule aubridge.so\n" +
          // baresip takes the first line of a setting: a test's own RTP ports go without ours.
          (extra_config.find("rtp_ports") == std::string::npos ? test_support::baresip_rtp_ports
                                                                : "") +
          "audio_player " + audio_player + "\naudio_source " + audio_source +
          "\naudio_alert aubridge,nil\n"
          "ctrl_tcp_listen 127.0.0.1:" + std::to_string(ctrl) + "\n" +
          (over_tls ? "sip_cafile " + pbx.dir + "/server_certificate.pem\n" : "") +
          extra_config, pbx.dir, folder));
  // A proxy set by the test wins over over_tls, which then only adds the CA file to the
  // configuration.
  std::string const outbound =
      !proxy.empty() ? proxy
      : over_tls     ? "127.0.0.1:" + std::to_string(pbx.tls) + ";transport=tls"
                     : "127.0.0.1:" + std::to_string(pbx.sip);
  // The password follows the rule of extension_rows. An interval of 0 keeps the phone from
  // registering, and the ready text awaited below changes with it.
  test_support::write_file(conf + "/accounts",
                           (display.empty() ? "" : "\"" + display + "\" ") + "<sip:" +
                               user + "@" + domain + ">;auth_pass=secret" + user +
                               ";outbound=\"sip:" + outbound +
                               (registers ? "\";regint=60" : "\";regint=0") +
                               account_params + "\n");
  pid = ::fork();
  // The child leaves by _exit if exec fails, so it runs none of the parent's static destructors,
  // which would delete the short links the phones use. The "-t 55" makes baresip quit by itself
  // after 55 s, so a phone's whole part in a test has to fit in that time.
  if (pid == 0) {
    // Truncating drops the output of an earlier attempt; otherwise its "Address already in use" or
    // ready text would be taken for this one's.
    int out = ::open((conf + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execlp("baresip", "baresip", "-f", conf.c_str(), "-s", "-t", "55", (char*)nullptr);
    ::_exit(127);
  }
  for (int i = 0; i < 50 && control < 0; i++) {
    ::usleep(100000);
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {  // ended: its output says why
      // The process has been reaped and its number may be given to another, so it is forgotten
      // here and stop() sends it no signal.
      pid = -1;
      return false;
    }
    // A new socket for each try, since the state of one whose connect failed is unspecified.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(ctrl));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
      control = fd;
    else
      ::close(fd);
  }
  // The process may still be running here; pid stays set so that stop(), at the latest from the
  // destructor, ends it.
  if (control < 0) return false;
  // The registration may finish before the control socket is up: read it from the output. A
  // phone that does not register is ready once it says so.
  std::string const ready = registers ? " 200 Ok () [1 binding]" : "baresip is ready.";
  for (int i = 0; i < 100 && output().find(ready) == std::string::npos; i++) ::usleep(100000);
  std::string const out = output();
  // baresip goes on without its control socket when the control port was taken (its modules
  // are loaded before it is ready or registers): the connection then reached whatever holds
  // that port, another program's phone perhaps, which would take this phone's commands.
  if (out.find("ctrl_tcp: failed to listen") != std::string::npos) return false;
  return out.find(ready) != std::string::npos;
}

// Remembers the ports handed out in this process, because a port given to a phone that has not
// bound it yet still looks free. They are not given back when a phone stops. If 500 attempts find
// nothing unused, the last candidate is taken.
void softphone::choose_ports(int& sip_port, int& ctrl) {
  static std::mutex chosen_mutex;
  static std::set<int> chosen;
  std::lock_guard<std::mutex> hold(chosen_mutex);
  for (int attempt = 0; attempt < 500; attempt++) {
    sip_port = test_support::free_port_pair_in(31500, 31999);
    // Both ports of the pair count: with 31600 handed out, a pair starting at 31599 is refused
    // too. A result of 0 or less means no free pair was found, and trying on is pointless.
    if (sip_port <= 0 || (!chosen.count(sip_port) && !chosen.count(sip_port + 1))) break;
  }
  for (int attempt = 0; attempt < 500; attempt++) {
    ctrl = test_support::free_port_in(31500, 31999);
    // The control port must also differ from the pair just chosen, which is not in the set yet.
    if (ctrl <= 0 || (ctrl != sip_port + 1 && ctrl != sip_port && !chosen.count(ctrl))) break;
  }
  chosen.insert({sip_port, sip_port + 1, ctrl});
}

softphone::~softphone() { stop(); }
// Can be called again, or on a phone that never started. SIGTERM gets 5 s to work, then SIGKILL
// follows with a blocking wait, so no child is left behind.
void softphone::stop() {
  if (control >= 0) ::close(control);
  control = -1;
  // This guard matters: kill with -1 would signal every process the user may signal.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  bool ended = false;
  for (int i = 0; i < 50 && !ended; i++) {
    ended = ::waitpid(pid, nullptr, WNOHANG) == pid;
    if (!ended) ::usleep(100000);
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  pid = -1;
}

// Sends one netstring: the length of the JSON, a colon, the JSON and a comma. For "hangup" without
// parameters the JSON has 49 characters, so the frame begins with "49:". Nothing is escaped, so
// neither argument may hold a quote or a backslash. The answer is not read here; it arrives in
// events when wait_for next reads.
void softphone::command(std::string const& cmd, std::string const& params) {
  std::string json = "{\"command\":\"" + cmd + "\",\"params\":\"" + params +
                     "\",\"token\":\"" + cmd + "\"}";
  std::string frame = std::to_string(json.size()) + ":" + json + ",";
  // A phone that has ended must not end the test by SIGPIPE: its wait then fails instead.
  (void)::send(control, frame.data(), frame.size(), MSG_NOSIGNAL);
}

// Searches everything received since the phone was made, not just what comes after the call: an
// event already seen returns true at once, so a second call's CALL_ESTABLISHED needs count 2.
// Events are read only here.
bool softphone::wait_for(std::string const& needle, int timeout_ms, int count) {
  // Counts rounds of up to 50 ms, not real time, so timeout_ms is about the longest wait. On a
  // closed connection poll returns at once and the rounds run out quickly.
  for (int waited = 0;; waited += 50) {
    if (occurrences(needle) >= count) return true;
    if (waited >= timeout_ms) return false;
    pollfd p{control, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char buffer[4096];
      ssize_t n = ::read(control, buffer, sizeof buffer);
      // Appending to one buffer lets a text split between two reads still be found.
      if (n > 0) events.append(buffer, size_t(n));
    }
  }
}

int softphone::occurrences(std::string const& needle) const {
  int n = 0;
  for (size_t at = events.find(needle); at != std::string::npos;
       at = events.find(needle, at + 1))
    n++;
  return n;
}

std::string softphone::output() const { return test_support::read_file(conf + "/out.txt"); }

// Expects mono audio at 8000 samples a second. Under 2 s (16000 samples) only the sample count is
// set. Otherwise half a second is left out at each end, so that the start and end of the call do
// not disturb the figures.
measured measure(std::vector<int16_t> const& s) {
  measured m;
  m.samples = int(s.size());
  if (s.size() < 16000) return m;
  size_t from = 4000, to = s.size() - 4000;
  int crossings = 0;
  double energy = 0;
  for (size_t i = from; i < to; i++) {
    if ((s[i - 1] < 0) != (s[i] < 0)) crossings++;
    energy += double(s[i]) * s[i];
  }
  // A tone crosses zero twice in each period. For 3 s of 1000 Hz the middle 2 s hold about 4000
  // crossings, and 4000 / 2 / 2 s gives 1000.
  m.frequency = crossings / 2.0 / (double(to - from) / 8000.0);
  // Decibels relative to full scale. The tiny term keeps the logarithm finite: pure silence gives
  // -240.
  m.rms_db = 20 * std::log10(std::sqrt(energy / double(to - from)) / 32768.0 + 1e-12);
  // Counts quiet blocks of 20 ms (160 samples) with an RMS below 300, about -41 dB of full scale.
  // A long pause counts once for each block, and an incomplete last block is left out.
  for (size_t at = from; at + 160 <= to; at += 160) {
    double e = 0;
    for (size_t i = at; i < at + 160; i++) e += double(s[i]) * s[i];
    if (std::sqrt(e / 160) < 300) m.gaps++;
  }
  return m;
}

// Gives the phone's recording as 16-bit mono samples at 8000 a second, whatever rate the dump has.
// The result is empty both when there is no dump and when sox fails, so callers should check its
// size before measuring.
std::vector<int16_t> received_audio(std::string const& dir) {
  std::string name;
  // sndfile writes "dump-<time>-enc.wav" (what the phone sent) and "...-dec.wav" (what it
  // heard). Where baresip 1.0 cut the name short (see short_path_to) both got one name; the
  // decoder's dump, opened last, is then the one file left.
  test_support::run_command("ls " + dir + "/dump-*dec* " + dir +
                                "/dump-* 2>/dev/null | grep -v -- '-enc' | head -1",
                            &name);
  while (!name.empty() && name.back() == '\n') name.pop_back();
  std::vector<int16_t> out;
  if (name.empty()) return out;
  // This name does not begin with "dump-", so a later call does not take the converted file for a
  // recording.
  std::string raw = dir + "/received.s16";
  if (test_support::run_command("sox -t wav '" + name + "' -t raw -e signed-integer -b 16 -c 1 -r 8000 " +
                                raw + " 2>/dev/null") != 0)
    return out;
  std::string bytes = test_support::read_file(raw);
  // Two bytes a sample, copied in the machine's own byte order, which sox uses for raw output by
  // default; an odd last byte is dropped.
  out.resize(bytes.size() / 2);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

}  // namespace softphone_test
