// Star codes that collect digits, keyed by sipp on the running exchange: each sipp caller dials
// a code of the default domain and keys RFC 4733 events right after the answer, while sipp
// phones registered for the called extensions answer what the exchange rings. Independent cases
// run side by side on one exchange (each with its own extensions and ports), so a program takes
// about as long as its longest case.
#pragma once

#include <functional>
#include <regex>
#include <thread>

#include "tests/interop/rtp_capture.h"
#include "tests/interop/softphone_runner.h"

namespace starcode_sipp {

using softphone_test::exchange;
using softphone_test::sipp_command;

// The star codes the cases dial.
inline std::string const domain_codes =
    "<SetEntry table=\"domains\" row=\"1\"><Column name=\"name\">localhost</Column>"
    "<Column name=\"display\">Local domain</Column>"
    "<Column name=\"code_cfr\">*70</Column><Column name=\"code_cfae\">*71</Column>"
    "<Column name=\"code_cfad\">*72</Column><Column name=\"code_cfbe\">*73</Column>"
    "<Column name=\"code_cfne\">*75</Column><Column name=\"code_cfaa\">*80</Column>"
    "<Column name=\"code_park\">*85</Column><Column name=\"code_retrieve\">*86</Column>"
    "<Column name=\"code_intercom\">*90</Column><Column name=\"code_rec\">*98</Column>"
    "<Column name=\"code_cleanup\">*57</Column><Column name=\"code_wakeup\">*62</Column>"
    "</SetEntry>\n";

// An account of the default domain: users and user_alias row `n`, and the row `id` of its
// table with `columns`.
inline std::string account_rows(int n, std::string const& name, std::string const& type, int id,
                                std::string const& columns) {
  std::string const r = std::to_string(n), i = std::to_string(id);
  return "<SetEntry table=\"users\" row=\"" + r + "\"><Column name=\"alias\">" + r +
         "</Column><Column name=\"domain\">1</Column><Column name=\"type\">" + type +
         "</Column><Column name=\"id\">" + i + "</Column></SetEntry>\n"
         "<SetEntry table=\"user_alias\" row=\"" + r + "\"><Column name=\"user\">" + r +
         "</Column><Column name=\"domain\">1</Column><Column name=\"name\">" + name +
         "</Column></SetEntry>\n<SetEntry table=\"" + type + "\" row=\"" + i + "\">" + columns +
         "</SetEntry>\n";
}

// An extension (users row = extensions row = `n`) with the password "secret<name>".
inline std::string extension_rows(int n, std::string const& name, std::string const& columns = "") {
  return account_rows(n, name, "extensions", n,
                      "<Column name=\"password\">secret" + name + "</Column>" + columns);
}

inline std::string column(std::string const& name, std::string const& value) {
  return "<Column name=\"" + name + "\">" + value + "</Column>";
}

class exchange_with_codes {
public:
  exchange pbx;

  // Starts the exchange with the default accounts (100, 101), the codes and `rows`; `files`
  // are written into its data folder first (relative path, content).
  bool start(std::string const& name, std::string const& rows,
             std::vector<std::pair<std::string, std::string>> const& files = {}) {
    if (test_support::velmora_binary().empty() ||
        ::access(test_support::velmora_binary().c_str(), X_OK) != 0) {
      ADD_FAILURE() << "no binary";
      return false;
    }
    if (!test_support::have_program("sipp")) {
      std::printf("sipp is not installed: skipped\n");
      return false;
    }
    pbx.sounds = std::string(VELMORA_BINARY_DIR) + "/audio";
    // The cases' callers start side by side, two INVITEs each (the first is challenged): more
    // in one second than the exchange admits by default from UDP.
    if (!pbx.start(name, "<max_udp_invite>1000</max_udp_invite>", domain_codes + rows, files)) {
      ADD_FAILURE() << pbx.log().substr(0, 3000);
      return false;
    }
    return true;
  }

  std::string scenario(std::string const& file) { return "starcode/" + file; }

  // A fresh SIP port for a sipp, and a media port with the three above it free (sipp binds
  // audio and video RTP and RTCP). Threads may ask at once: the port walk is guarded.
  int sip_port() { return test_support::free_port_in(36000, 36999); }
  int media_port() { return test_support::free_port_block_in(37000, 37999, 4); }

  // Registers `user` (password "secret<user>") with the contact of local `port`; true on 200.
  bool register_device(std::string const& user, int port) {
    return test_support::run_command(sipp_command(
               pbx, "softphone_register.xml", port,
               "-m 1 -s " + user + " -au " + user + " -ap secret" + user, "register-" + user)) == 0;
  }

  // `user` calls `dialled` and keys `keys` (digits, "*", "#"; empty: none) right after the answer.
  // hang_up false: the exchange must end the call (BYE) within 20 s, else sipp fails; true: the
  // caller hangs up itself 2.5 s after the keys began, unless the exchange ended the call before.
  // Returns sipp's exit status (0: the scenario ran through). `name` names the files of this
  // sipp in the exchange's folder: "<name>.err", "<name>.msg".
  int call(std::string const& user, std::string const& dialled, std::string const& keys,
           bool hang_up, std::string const& name) {
    return caller(hang_up ? "keys_hangup_uac.xml" : "keys_uac.xml", user, dialled, keys, name);
  }
  // `user` calls `dialled` and keys "1", a Signal "12" (no key) and "#" by INFO; the exchange
  // must end the call within 20 s.
  int call_keying_by_info(std::string const& user, std::string const& dialled,
                          std::string const& name) {
    return caller("info_keys_uac.xml", user, dialled, "", name);
  }
  int caller(std::string const& file, std::string const& user, std::string const& dialled,
             std::string const& keys, std::string const& name) {
    std::string const capture = pbx.dir + "/" + name + ".pcap";
    test_support::write_file(capture, keys_capture(keys));
    return run_sipp(name, [&] {
      return sipp_command(
          pbx, scenario(file), sip_port(),
          "-m 1 -s '" + dialled + "' -key user " + user + " -au " + user + " -ap secret" + user +
              " -mp " + std::to_string(media_port()) + " -key keys " + capture +
              " -trace_msg -message_file " + pbx.dir + "/" + name + ".msg",
          name, 30);
    });
  }

  // `user` calls `dialled`, keys `keys` and hangs up (as `call` with hang_up true) while the
  // phone registered on `port` answers ("<name>-phone"): the messages that phone exchanged,
  // empty when it took no call.
  std::string call_answered_at(int port, std::string const& user, std::string const& dialled,
                               std::string const& keys, std::string const& name) {
    int answered = -1;
    std::thread phone = answer(port, name + "-phone", answered);
    EXPECT_EQ(call(user, dialled, keys, true, name), 0) << diagnostics(name);
    phone.join();
    EXPECT_EQ(answered, 0) << diagnostics(name + "-phone");
    return answered == 0 ? messages(name + "-phone") : std::string();
  }

  // The phone registered on `port` answers one call and keeps it until the exchange's BYE (at
  // most 25 s); its messages go to "<name>.msg". Started on a thread: `status` takes sipp's
  // exit status.
  std::thread answer(int port, std::string const& name, int& status) {
    return phone(port, "answer_uas.xml", name, status);
  }
  // The same phone takes one NOTIFY (within 15 s).
  std::thread notified(int port, std::string const& name, int& status) {
    return phone(port, "notify_uas.xml", name, status);
  }
  std::thread phone(int port, std::string const& file, std::string const& name, int& status) {
    return std::thread([this, port, file, name, &status] {
      status = run_sipp(name, [&] {
        return sipp_command(pbx, scenario(file), port,
                            "-m 1 -mp " + std::to_string(media_port()) +
                                " -trace_msg -message_file " + pbx.dir + "/" + name + ".msg",
                            name, 30);
      });
    });
  }

  int run_sipp(std::string const& name, std::function<std::string()> const& command) {
    return softphone_test::run_sipp(pbx, name, command);
  }

  // What a sipp of this exchange exchanged ("<name>.msg") and reported ("<name>.err").
  std::string messages(std::string const& name) {
    return test_support::read_file(pbx.dir + "/" + name + ".msg");
  }
  std::string diagnostics(std::string const& name) {
    return "--- " + name + ":\n" + test_support::read_file(pbx.dir + "/" + name + ".err").substr(0, 3000) +
           "\n" + messages(name).substr(0, 6000) + "\n--- exchange (its end):\n" + pbx.log_tail(40000);
  }

  // A column of row `row` of `table` on disk (rows are written through at once).
  std::string stored(std::string const& table, int row, std::string const& name) {
    std::string text =
        test_support::read_file(pbx.dir + "/" + table + "/" + std::to_string(row) + ".xml");
    std::smatch m;
    std::regex const cell("<" + name + ">([^<]*)</" + name + ">");
    return std::regex_search(text, m, cell) ? exchange::decode(m[1]) : std::string();
  }
  // Waits (up to 10 s) for the column to take `value`.
  bool stored_becomes(std::string const& table, int row, std::string const& name,
                      std::string const& value) {
    for (int i = 0; i < 200 && stored(table, row, name) != value; i++) ::usleep(50000);
    return stored(table, row, name) == value;
  }
  // Waits (up to 10 s) for `text` in what the sipp `name` exchanged.
  bool traced(std::string const& name, std::string const& text) {
    for (int i = 0; i < 200 && messages(name).find(text) == std::string::npos; i++) ::usleep(50000);
    return messages(name).find(text) != std::string::npos;
  }
  // Waits (up to 10 s) for `text` in the exchange's log.
  bool logged(std::string const& text) {
    for (int i = 0; i < 200 && pbx.log().find(text) == std::string::npos; i++) ::usleep(50000);
    return pbx.log().find(text) != std::string::npos;
  }

  // The RFC 4733 events of `keys` ("0".."9", "*", "#"), each followed by 200 ms of silence;
  // a "," is half a second of silence. Without keys a few silent packets (sipp needs
  // something to play).
  static std::string keys_capture(std::string const& keys) {
    std::vector<std::string> packets;
    int seq = 1;
    uint32_t ts = 0x1000;
    auto silence = [&](int n) {
      for (int i = 0; i < n; i++, ts += 160)
        packets.push_back(rtp_capture_test::rtp_header(0, seq++, ts) + std::string(160, char(0xff)));
    };
    for (char k : keys) {
      if (k == ',') {
        silence(25);
        continue;
      }
      rtp_capture_test::append_rfc4733_key(packets, k, seq, ts);
      silence(10);
    }
    if (packets.empty()) silence(5);
    return rtp_capture_test::rtp_capture(packets);
  }
};

// The From header of the first INVITE in a sipp message trace.
inline std::string invite_from(std::string const& trace) {
  std::smatch m;
  std::regex const line("INVITE sip:[^\\n]*\\n(?:[^\\n]*\\n)*?From: *([^\\r\\n]*)");
  return std::regex_search(trace, m, line) ? m[1].str() : std::string();
}

// Runs every case on its own thread and waits for all of them; prints how long each took (the
// longest sets the program's time).
inline void run_side_by_side(std::vector<std::pair<char const*, std::function<void()>>> const& cases) {
  std::vector<std::thread> threads;
  for (auto const& [name, run] : cases)
    threads.emplace_back([name = name, run = run] {
      time_t const began = time(nullptr);
      run();
      std::printf("%s: %d s\n", name, int(time(nullptr) - began));
    });
  for (auto& t : threads) t.join();
}

}  // namespace starcode_sipp
