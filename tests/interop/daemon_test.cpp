// Black-box tests of the velmora binary: command line, foreground and daemon start, stop by
// SIGTERM, the web listening socket and its connection threads (with curl as the client).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

std::string binary() {
  char const* b = std::getenv("VELMORA_BINARY");
  return b ? b : "";
}

bool connectable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Waits (at most 20 s) until the port accepts connections.
bool wait_for_port(int port) {
  for (int i = 0; i < 200; i++) {
    if (connectable(port)) return true;
    ::usleep(100000);
  }
  return false;
}

// Waits (at most 20 s) for a child; its exit code, or -1.
int wait_exit(pid_t pid) {
  for (int i = 0; i < 200; i++) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ::usleep(100000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// Starts the binary in the foreground with its standard error in `err_file`.
pid_t spawn(std::vector<std::string> const& args, std::string const& err_file) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(fd, 2);
  std::vector<char*> argv;
  std::string b = binary();
  argv.push_back(b.data());
  for (std::string const& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(b.c_str(), argv.data());
  ::_exit(127);
}

class daemon_binary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (binary().empty() || ::access(binary().c_str(), X_OK) != 0) GTEST_SKIP() << "no binary";
  }
};

TEST_F(daemon_binary, version_prints_and_exits_zero) {
  std::string out;
  EXPECT_EQ(test_support::run_command(binary() + " --version 2>&1", &out), 0);
  EXPECT_EQ(out, "Version: 4.0.0.3204\n");
}

TEST_F(daemon_binary, bad_command_lines_print_usage_and_fail) {
  struct bad_case {
    char const* arguments;
    char const* named;
  };
  bad_case const cases[] = {
      {"--bogus", "--bogus"},
      {"--http-port", "--http-port"},
      {"--no-daemon --dir", "--dir"},
      {"--version2", "--version2"},
      {"-- --version", "--"},
  };
  for (bad_case const& c : cases) {
    std::string out;
    int rc = test_support::run_command(binary() + " " + c.arguments + " 2>&1", &out);
    EXPECT_EQ(rc, 1) << c.arguments;
    EXPECT_NE(out.find(std::string("Error parsing ") + c.named + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("usage: hadrune\r\n"), std::string::npos) << c.arguments;
  }
}

TEST_F(daemon_binary, foreground_start_serves_and_stops_on_sigterm) {
  std::string dir = test_support::scratch_dir("foreground");
  ::mkdir((dir + "/html").c_str(), 0755);
  test_support::write_file(dir + "/html/hello.txt", "hello\n");
  int port = test_support::free_port();
  pid_t pid = spawn({"--no-daemon", "--dir", dir, "--http-port", std::to_string(port)},
                    dir + "/stderr.txt");
  ASSERT_TRUE(wait_for_port(port));
  std::string body;
  if (test_support::have_program("curl")) {
    EXPECT_EQ(test_support::run_command(
                  "curl -s http://127.0.0.1:" + std::to_string(port) + "/hello.txt", &body), 0);
    EXPECT_EQ(body, "hello\n");
  }
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
  std::string err = test_support::read_file(dir + "/stderr.txt");
  EXPECT_EQ(err.rfind("Starting up\n", 0), 0u) << err;
  EXPECT_NE(err.find("No domain found, creating default domain"), std::string::npos);
  EXPECT_NE(err.find("Shutting down"), std::string::npos);
  EXPECT_NE(test_support::read_file(dir + "/domains/1.xml").find("<name>localhost</name>"),
            std::string::npos);
  // The command-line port is for this run only.
  std::string settings = test_support::read_file(dir + "/pbx.xml");
  EXPECT_NE(settings.find("<ip_http_port>80</ip_http_port>"), std::string::npos);
}

TEST_F(daemon_binary, second_start_keeps_the_existing_domain) {
  std::string dir = test_support::scratch_dir("restart");
  for (int run = 0; run < 2; run++) {
    int port = test_support::free_port();
    pid_t pid = spawn({"--no-daemon", "--dir", dir, "--http-port", std::to_string(port)},
                      dir + "/stderr.txt");
    ASSERT_TRUE(wait_for_port(port));
    ::kill(pid, SIGTERM);
    ASSERT_EQ(wait_exit(pid), 0);
  }
  std::string err = test_support::read_file(dir + "/stderr.txt");
  EXPECT_EQ(err.find("No domain found"), std::string::npos);
  EXPECT_TRUE(test_support::read_file(dir + "/domains/2.xml").empty());
}

TEST_F(daemon_binary, daemon_mode_writes_the_pid_file) {
  std::string dir = test_support::scratch_dir("daemon");
  int port = test_support::free_port();
  EXPECT_EQ(test_support::run_command(binary() + " --dir " + dir + " --pidfile velmora.pid" +
                                      " --http-port " + std::to_string(port)),
            0);
  ASSERT_TRUE(wait_for_port(port));
  int pid = std::atoi(test_support::read_file(dir + "/velmora.pid").c_str());
  ASSERT_GT(pid, 1);
  EXPECT_EQ(::kill(pid, SIGTERM), 0);
  bool gone = false;
  for (int i = 0; i < 200 && !gone; i++) {
    gone = ::kill(pid, 0) != 0;
    if (!gone) ::usleep(100000);
  }
  EXPECT_TRUE(gone);
}

TEST_F(daemon_binary, unusable_web_port_is_fatal) {
  std::string dir = test_support::scratch_dir("busy");
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  pid_t pid = spawn({"--no-daemon", "--ipv6", "false", "--dir", dir, "--http-port",
                     std::to_string(port)},
                    dir + "/stderr.txt");
  EXPECT_EQ(wait_exit(pid), 1);
  ::close(busy);
}

TEST_F(daemon_binary, concurrent_and_slow_clients_are_served) {
  if (!test_support::have_program("curl")) GTEST_SKIP() << "curl missing";
  std::string dir = test_support::scratch_dir("clients");
  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); i += 1000) big[i] = '\n';
  ::mkdir((dir + "/html").c_str(), 0755);
  test_support::write_file(dir + "/html/big.bin", big);
  int port = test_support::free_port();
  pid_t pid = spawn({"--no-daemon", "--dir", dir, "--http-port", std::to_string(port)},
                    dir + "/stderr.txt");
  ASSERT_TRUE(wait_for_port(port));
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  // Ten clients at once: the accept rate limit delays them but every one is answered.
  std::string out;
  test_support::run_command("for i in 1 2 3 4 5 6 7 8 9 10; do curl -s -m 20 -o /dev/null -w "
                            "'%{http_code}\\n' " + url + "/big.bin & done; wait", &out);
  EXPECT_EQ(out, "200\n200\n200\n200\n200\n200\n200\n200\n200\n200\n");
  // A slow reader gets the whole file streamed in chunks.
  EXPECT_EQ(test_support::run_command("curl -s -m 30 --limit-rate 200k -o " + dir +
                                      "/copy.bin " + url + "/big.bin"),
            0);
  std::string copy = test_support::read_file(dir + "/copy.bin");
  EXPECT_EQ(copy.size(), big.size());
  EXPECT_TRUE(copy == big);
  EXPECT_EQ(test_support::run_command("curl -s -o /dev/null -w '%{http_code}' " + url +
                                      "/missing.txt", &out), 0);
  EXPECT_EQ(out, "404");
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
}

}  // namespace
