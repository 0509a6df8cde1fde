// tftp-hpa's tftp and curl fetch and store files through the daemon's TFTP server; curl over
// HTTP gets the same files. Every fetched copy is compared with cmp.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using test_support::run_command;

// Pseudo-random bytes from a fixed seed: the same length gives the same content on each call, and
// a shorter result is the beginning of a longer one. The seed must not be 0, because the shifts
// and xors would then yield nothing but zeros.
std::string bytes_of(size_t length) {
  std::string out(length, '\0');
  uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Keeps the low 8 bits of the state. After the first round x is 0x2B1F4D63, so the first byte
    // is 0x63, the letter c.
    c = char(x);
  }
  return out;
}

// Each test talks to a daemon of its own, whose tftp/ folder lies in the scratch directory, so
// results can be checked on disk as well as through the clients.
class tftp_clients : public ::testing::Test {
protected:
  std::string dir;
  int tftp = 0, http = 0;
  // Stays -1 when SetUp skips before the daemon is started; TearDown runs even then and must find
  // nothing to stop.
  pid_t pid = -1;

  void SetUp() override {
    std::string binary = test_support::velmora_binary();
    if (binary.empty() || ::access(binary.c_str(), X_OK) != 0) GTEST_SKIP() << "no binary";
    if (!test_support::have_program("tftp") || !test_support::have_program("curl"))
      GTEST_SKIP() << "tftp or curl missing";
    dir = test_support::scratch_dir("tftp-clients");
    tftp = test_support::free_port();
    http = test_support::free_port();
    test_support::write_file(
        dir + "/server_certificate.pem",
        test_support::read_file(test_support::source_path("interop/data/daemon_server.pem")));
    for (size_t length : sizes()) write_sample(length);
    start(true);
    // spawn_velmora does not tell when the daemon listens, so both ports are waited for before a
    // client runs.
    ASSERT_TRUE(test_support::wait_for_port(http, true));
    ASSERT_TRUE(test_support::wait_for_port(tftp, false))
        << test_support::read_file(dir + "/stderr.txt");
  }
  // Writes pbx.xml anew and starts the daemon on the ports chosen in SetUp, so the client commands
  // stay valid after a restart. pid is overwritten: a daemon already running must be stopped
  // first.
  void start(bool writing) {
    test_support::write_file(
        dir + "/pbx.xml",
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<pbx-config>"
        "<ip_https_port>" + std::to_string(test_support::free_port()) + "</ip_https_port>"
        "<ip_snmp_port></ip_snmp_port><ip_tftp_port>127.0.0.1:" + std::to_string(tftp) +
        "</ip_tftp_port><tftp_write>" + (writing ? "true" : "false") + "</tftp_write>"
        "<ip_sip_udp_port>127.0.0.1:" + std::to_string(test_support::free_port()) +
        "</ip_sip_udp_port><ip_sip_tcp_port>127.0.0.1:" +
        std::to_string(test_support::free_port()) +
        "</ip_sip_tcp_port><ip_sip_tls_port>127.0.0.1:" +
        std::to_string(test_support::free_port()) + "</ip_sip_tls_port></pbx-config>\n");
    pid = test_support::spawn_velmora(
        {"--no-daemon", "--log", "7", "--dir", dir, "--http-port", std::to_string(http)},
        dir + "/stderr.txt");
  }
  void TearDown() override {
    if (pid > 0) test_support::stop_velmora(pid);
  }

  // Sizes around TFTP's default block of 512 bytes, where a block shorter than that ends the
  // transfer: 0 is one empty block, 511 one short block, 512 a full block and an empty one, 513 a
  // full block and one byte. 4 MiB makes 8192 full blocks and an empty last one.
  static std::vector<size_t> sizes() { return {0, 511, 512, 513, 4u << 20}; }
  static std::string name_of(size_t length) { return "sample" + std::to_string(length) + ".bin"; }
  void write_sample(size_t length) {
    ::mkdir((dir + "/tftp").c_str(), 0755);
    test_support::write_file(dir + "/tftp/" + name_of(length), bytes_of(length));
  }
  std::string original(size_t length) { return dir + "/tftp/" + name_of(length); }
  // Only builds the command; the caller runs it. Binary mode matters, because the text mode of
  // TFTP translates line ends and would change the sample bytes.
  std::string tftp_get(std::string const& name, std::string const& out) {
    return "tftp -m binary 127.0.0.1 " + std::to_string(tftp) + " -c get " + name + " " + out;
  }
  std::string curl_get(std::string const& name, std::string const& out) {
    return "curl -sS --max-time 60 -o " + out + " tftp://127.0.0.1:" + std::to_string(tftp) +
           "/" + name;
  }
  // cmp also fails when a file is missing, so a fetch that left nothing behind does not pass as
  // equal.
  int same(std::string const& a, std::string const& b) { return run_command("cmp " + a + " " + b); }
};

TEST_F(tftp_clients, tftp_and_curl_fetch_every_size_exactly) {
  for (size_t length : sizes()) {
    // The copy is removed before each fetch, so that a client that wrote nothing cannot pass with
    // the file of the one before.
    std::string out = dir + "/got";
    ::unlink(out.c_str());
    EXPECT_EQ(run_command(tftp_get(name_of(length), out) + " 2>&1"), 0) << length;
    EXPECT_EQ(same(original(length), out), 0) << "tftp " << length;
    ::unlink(out.c_str());
    EXPECT_EQ(run_command(curl_get(name_of(length), out)), 0) << length;
    EXPECT_EQ(same(original(length), out), 0) << "curl " << length;
    ::unlink(out.c_str());
    // Without -f curl ends with 0 even on an HTTP error and stores the error page; the comparison
    // below is what detects that.
    EXPECT_EQ(run_command("curl -sS --max-time 20 -o " + out + " http://127.0.0.1:" +
                          std::to_string(http) + "/tftp/" + name_of(length)),
              0);
    EXPECT_EQ(same(original(length), out), 0) << "http " << length;
  }
}

// A name no file of tftp/ has but a built-in provisioning file answers: the phone gets the
// file generated for it, the same by both clients (loopback has no MAC: no account is bound).
TEST_F(tftp_clients, generated_files_come_the_same_way) {
  std::string const name = "spa000e08aabbcc.cfg";
  std::string by_tftp = dir + "/gen.tftp", by_curl = dir + "/gen.curl";
  EXPECT_EQ(run_command(tftp_get(name, by_tftp) + " 2>&1"), 0);
  EXPECT_EQ(run_command(curl_get(name, by_curl)), 0);
  std::string text = test_support::read_file(by_tftp);
  // rfind with position 0 looks only at the very start, so this asks whether the text begins with
  // the tag.
  EXPECT_EQ(text.rfind("<flat-profile>", 0), 0u) << text;
  // The requested name carries 000e08aabbcc, but the address inside the file is expected with
  // zeros: the digits of the name are not taken over.
  EXPECT_NE(text.find("/provisioning/spa000000000000.cfg"), std::string::npos) << text;
  EXPECT_EQ(text.find('{'), std::string::npos) << text;
  EXPECT_EQ(same(by_tftp, by_curl), 0);
  if (test_support::have_program("xmllint")) {
    EXPECT_EQ(run_command("xmllint --noout " + by_tftp + " 2>&1"), 0) << text;
  }
  // A name that neither a file nor a provisioning file answers: "File Not Found".
  std::string out;
  run_command(tftp_get("spa-none.cfg", dir + "/none") + " 2>&1", &out);
  EXPECT_NE(out.find("Error code 1"), std::string::npos) << out;
}

TEST_F(tftp_clients, twenty_fetches_at_once) {
  std::string script;
  for (int i = 0; i < 20; i++) {
    std::string out = dir + "/parallel" + std::to_string(i);
    // Each command ends in "&" and runs in the background. Odd numbers fetch 513 bytes with curl,
    // even ones 20480 bytes with tftp, which is 40 full blocks and an empty one.
    script += (i % 2 ? curl_get(name_of(513), out) : tftp_get(name_of(512 * 40), out)) + " & ";
  }
  // This size is not among sizes(), so the file is made here, before the script runs and while the
  // daemon is already up.
  write_sample(512 * 40);
  // A plain "wait" returns 0 whatever became of the background commands; a failed fetch shows only
  // in the comparisons that follow.
  EXPECT_EQ(run_command(script + "wait"), 0);
  for (int i = 0; i < 20; i++)
    EXPECT_EQ(same(original(i % 2 ? 513 : 512 * 40), dir + "/parallel" + std::to_string(i)), 0)
        << i;
}

TEST_F(tftp_clients, put_stores_the_file_once) {
  std::string upload = dir + "/upload.bin";
  // 3000 bytes are five full blocks and a last one of 440.
  test_support::write_file(upload, bytes_of(3000));
  EXPECT_EQ(run_command("tftp -m binary 127.0.0.1 " + std::to_string(tftp) + " -c put " + upload +
                        " stored.bin 2>&1"),
            0);
  // Compared as soon as the client has ended, so the file must by then be complete under its final
  // name.
  EXPECT_EQ(same(upload, dir + "/tftp/stored.bin"), 0);
  // A name outside the folder is refused at once.
  std::string out;
  run_command("tftp -m binary 127.0.0.1 " + std::to_string(tftp) + " -c put " + upload +
                  " ../escaped.bin 2>&1",
              &out);
  EXPECT_NE(out.find("Error code 2"), std::string::npos) << out;
  // Seen from tftp/, "../escaped.bin" would land in dir itself, so that is where it must not
  // appear.
  EXPECT_NE(::access((dir + "/escaped.bin").c_str(), F_OK), 0);
}

// During a transfer, a datagram from another port to the transfer's port gets ERROR 5 and the
// transfer goes on unharmed to its end (a python TFTP reader, which sees the transfer's port).
TEST_F(tftp_clients, foreign_port_gets_error_5_and_the_transfer_goes_on) {
  if (!test_support::have_program("python3")) GTEST_SKIP() << "python3 missing";
  std::string out = dir + "/read-by-python", said;
  // 513 bytes need two blocks, so the transfer is not over with its first one. The timeout turns a
  // stalled transfer into a failure.
  EXPECT_EQ(run_command("timeout 60 python3 " +
                            test_support::source_path("interop/data/tftp/foreign_port.py") + " " +
                            std::to_string(tftp) + " " + name_of(513) + " " + out + " 2>&1",
                        &said),
            0)
      << said;
  EXPECT_EQ(same(original(513), out), 0);
}

TEST_F(tftp_clients, put_with_writing_off_gets_error_2_at_once) {
  // SetUp started a daemon that accepts uploads. It has to be gone before start(false), which uses
  // the same ports and replaces pid; TearDown then stops the second daemon.
  test_support::stop_velmora(pid);
  start(false);
  ASSERT_TRUE(test_support::wait_for_port(http, true));
  ASSERT_TRUE(test_support::wait_for_port(tftp, false));
  std::string upload = dir + "/upload.bin", out;
  test_support::write_file(upload, bytes_of(3000));
  run_command("tftp -m binary 127.0.0.1 " + std::to_string(tftp) + " -c put " + upload +
                  " refused.bin 2>&1",
              &out);
  EXPECT_NE(out.find("Error code 2"), std::string::npos) << out;
  // Besides the error sent to the client, no file may be left under the refused name, not even an
  // empty one.
  EXPECT_NE(::access((dir + "/tftp/refused.bin").c_str(), F_OK), 0);
}

}  // namespace
