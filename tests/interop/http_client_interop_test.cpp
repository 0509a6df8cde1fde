// The HTTP client against outside servers on loopback: python3's http.server serving files, and
// a small python peer (tests/interop/data/http_peer.py) that echoes requests and answers with
// chunked, Content-Length and close-delimited bodies, and takes plain TCP deliveries.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "net/http_client.h"
#include "tests/support/test_support.h"

// Checks the HTTP client against real servers, each a child process on a free loopback port that
// must accept connections before a request is sent. The suite's tests share one python peer, which
// echoes requests, sends bodies in several framings and saves plain deliveries to a file. The last
// test starts a file server of its own and doesn't need that peer. Expected bodies are generated
// here, so a lost, repeated or reordered piece shows up in a comparison.
extern char** environ;

namespace {

std::string text(str const& s) { return std::string(s.data(), static_cast<size_t>(s.length())); }

// Tries up to 100 times, 100 ms apart, so a server gets about ten seconds to start. Each try takes
// a new socket, because one whose connect failed can't portably be used again.
bool accepts_connections(int port) {
  for (int i = 0; i < 100; i++) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    usleep(100 * 1000);
  }
  return false;
}

// A program started by the test, ended when the object goes.
class child {
public:
  pid_t pid = -1;
  int port = 0;

  // Only an argument that is exactly "PORT" is replaced by the chosen port. False means the spawn
  // failed or nobody listened in time; in the second case the process still runs until the
  // destructor ends it.
  bool start(std::vector<std::string> args) {
    port = test_support::free_port();
    for (std::string& a : args)
      if (a == "PORT") a = std::to_string(port);
    // These pointers lead into the strings of args, so args must not change from here until the
    // spawn has returned.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // After a failed spawn the pid's content is unspecified; -1 keeps the destructor from
    // signalling a stranger.
    if (failed) pid = -1;
    return pid > 0 && accepts_connections(port);
  }
  ~child() {
    // The wait follows the signal so that no zombie is left behind.
    if (pid > 0) kill(pid, SIGTERM), waitpid(pid, nullptr, 0);
  }
  std::string host_port() const { return "127.0.0.1:" + std::to_string(port); }
};

// Each line is 33 bytes and carries its own number, so 20000 lines make 660000 bytes, far more
// than one read is likely to return.
std::string body_lines(int n) {
  std::string out;
  char line[64];
  for (int i = 0; i < n; i++) {
    snprintf(line, sizeof line, "line %06d of the response body\n", i);
    out += line;
  }
  return out;
}

http_client_request get(std::string const& host_port, std::string const& path) {
  http_client_request r;
  r.host_port = str(host_port.c_str());
  r.path = str(path.c_str());
  r.method = str("GET");
  r.extra_headers = str("Accept: */*\r\n");
  return r;
}

// One peer for the whole suite: starting python takes a while.
std::string dir;
child* peer_process = nullptr;

class http_client_interop : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!test_support::have_program("python3")) return;
    dir = test_support::scratch_dir("http_peer");
    peer_process = new child;
    // A failed start deletes the peer and leaves the pointer null, which SetUp turns into a skip.
    // The framework's own later call of TearDownTestSuite then deletes a null pointer, which does
    // nothing.
    if (!peer_process->start(
            {"python3", test_support::source_path("interop/data/http_peer.py"), "PORT", dir}))
      TearDownTestSuite();
  }
  static void TearDownTestSuite() {
    delete peer_process;
    peer_process = nullptr;
  }
  void SetUp() override {
    if (!peer_process) GTEST_SKIP() << "python3 is missing or the peer did not start";
  }
  child& peer() { return *peer_process; }
};

TEST_F(http_client_interop, request_bytes_reach_the_server_as_written) {
  http_client_request r = get(peer().host_port(), "/echo?a=1&b=2");
  r.method = str("POST");
  r.body = str("<soap/>");
  r.extra_headers = str("SOAPAction: MailboxFile\r\nContent-Type: text/xml\r\n");
  http_client_result result = http_client_perform(r);
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(text(result.content_type), "application/octet-stream");
  // The echo must equal what build_http_request gives for the same request; the literal prefix
  // below then checks that text itself, with length 7 for "<soap/>".
  EXPECT_EQ(text(result.body), text(build_http_request(r)));
  EXPECT_EQ(text(result.body)
                .rfind("POST /echo?a=1&b=2 HTTP/1.1\r\nHost: " + peer().host_port() +
                           "\r\nContent-Length: 7\r\n",
                       0),
            0u);
}

TEST_F(http_client_interop, bodies_of_every_framing_are_read_whole) {
  struct {
    char const* path;
    int lines;
  } cases[] = {{"/chunked?3", 3},
               {"/chunked?20000", 20000},
               {"/length?20000", 20000},
               {"/close?20000", 20000},
               {"/length?0", 0}};
  for (auto const& c : cases) {
    http_client_result result = http_client_perform(get(peer().host_port(), c.path));
    EXPECT_EQ(result.status, 200) << c.path;
    // Compared inside EXPECT_TRUE so that a failure prints the length and not hundreds of
    // kilobytes of body.
    EXPECT_TRUE(text(result.body) == body_lines(c.lines))
        << c.path << ": " << result.body.length() << " bytes";
  }
  EXPECT_EQ(http_client_perform(get(peer().host_port(), "/missing")).status, 404);
}

TEST_F(http_client_interop, plain_delivery_arrives_whole) {
  std::string records;
  // The index has one to five digits, so the 30000 records come to 828890 bytes.
  for (int i = 0; i < 30000; i++) records += "20261215,ext" + std::to_string(i) + ",trunk,42\r\n";
  http_client_request r;
  r.host_port = str(peer().host_port().c_str());
  r.body = str(records.data(), static_cast<int32_t>(records.size()));
  // No method or path is set for this kind: the peer's file must hold the body alone, with no
  // request header before it.
  r.kind = 2;
  EXPECT_EQ(http_client_perform(r).status, 200);
  std::string saved;
  // Stops as soon as the file has reached the full size, or after about five seconds.
  for (int i = 0; i < 100 && saved.size() < records.size(); i++) {
    usleep(50 * 1000);  // the peer writes the file after the connection closed
    saved = test_support::read_file(dir + "/plain.txt");
  }
  EXPECT_EQ(saved.size(), records.size());
  EXPECT_TRUE(saved == records);
}

TEST(http_client_interop_server, python_http_server_files) {
  if (!test_support::have_program("python3")) GTEST_SKIP() << "python3 is not installed";
  std::string dir = test_support::scratch_dir("http_files");
  std::string content = body_lines(5000);
  test_support::write_file(dir + "/phone.cfg", content);
  child server;
  ASSERT_TRUE(server.start(
      {"python3", "-m", "http.server", "PORT", "--bind", "127.0.0.1", "--directory", dir}));
  http_client_result result = http_client_perform(get(server.host_port(), "/phone.cfg"));
  EXPECT_EQ(result.status, 200);
  EXPECT_TRUE(text(result.body) == content) << result.body.length() << " bytes";
  EXPECT_EQ(http_client_perform(get(server.host_port(), "/nothing.cfg")).status, 404);
}

}  // namespace
