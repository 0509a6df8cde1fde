// What the web port makes of its input, from outside programs: a request split over three
// writes (printf into nc), the compact "l" length header, a TLS chunk that carries only the
// handshake (openssl s_client), and CSTA documents without HTTP framing from a python3 socket.
#include <gtest/gtest.h>

#include <string>

#include "tests/interop/web_server_runner.h"

namespace {

web_server_runner::server& web() {
  static web_server_runner::server s;
  return s;
}

// nc -N: the client ends its sending after the last request (as a client that has no more to say
// may) and nc ends when the server closes; with -q it would wait out its time after every answer.
class web_input_framing : public ::testing::Test {
public:
  static void SetUpTestSuite() {
    web_idle_limit_ms = 5000;
    web_pause_unit_ms = 50;
    web().start(test_support::scratch_dir("framing"));
  }
  static void TearDownTestSuite() { web().stop(); }

  static std::string port() { return std::to_string(web().http_port); }
  static int count(std::string const& text, std::string const& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }
};

TEST_F(web_input_framing, request_split_over_three_writes) {
  if (!test_support::have_program("nc")) GTEST_SKIP() << "nc missing";
  std::string out;
  test_support::run_command(
      "(printf 'GET /robots.txt HT'; sleep 0.3; printf 'TP/1.1\\r\\nHost: x\\r\\n'; sleep 0.3; "
      "printf 'Connection: close\\r\\n\\r\\n') | timeout 20 nc -N 127.0.0.1 " + port() +
          " 2>&1",
      &out);
  EXPECT_EQ(count(out, "HTTP/1.1 200 Ok"), 1) << out;
  EXPECT_NE(out.find("Disallow: /"), std::string::npos) << out;
}

TEST_F(web_input_framing, compact_length_header_frames_the_body) {
  if (!test_support::have_program("nc")) GTEST_SKIP() << "nc missing";
  // The body "GET /x" would be a request of its own if "l" were not read as Content-Length.
  std::string out;
  test_support::run_command(
      "printf 'POST /robots.txt HTTP/1.1\\r\\nHost: x\\r\\nl: 6\\r\\n\\r\\nGET /x"
      "\\r\\nGET /robots.txt HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n' | "
      "timeout 20 nc -N 127.0.0.1 " + port() + " 2>&1",
      &out);
  EXPECT_EQ(count(out, "HTTP/1.1 "), 2) << out;
  EXPECT_EQ(count(out, "Disallow: /"), 2) << out;
}

TEST_F(web_input_framing, handshake_only_tls_chunk_is_answered_without_a_request) {
  if (!test_support::have_program("openssl")) GTEST_SKIP() << "openssl missing";
  // s_client sends only its handshake and closes: the server answers the handshake and
  // dispatches nothing (no HTTP answer comes back).
  std::string out;
  test_support::run_command("timeout 20 openssl s_client -tls1_3 "
                            "-connect 127.0.0.1:" + std::to_string(web().https_port) +
                                " < /dev/null 2>&1",
                            &out);
  EXPECT_NE(out.find("BEGIN CERTIFICATE"), std::string::npos) << out;
  EXPECT_NE(out.find("New, TLSv1.3, Cipher is TLS_AES_128_GCM_SHA256"), std::string::npos) << out;
  EXPECT_EQ(out.find("HTTP/1."), std::string::npos) << out;
}

std::string csta(std::vector<std::string> const& pieces) {
  std::string command = "timeout 20 python3 " +
                        test_support::source_path("interop/data/csta_client.py") + " " +
                        std::to_string(web().http_port);
  for (auto const& p : pieces) command += " '" + p + "'";
  std::string out;
  EXPECT_EQ(test_support::run_command(command + " 2>&1", &out), 0) << out;
  return out;
}

TEST_F(web_input_framing, csta_declaration_then_make_call_gets_one_answer) {
  if (!test_support::have_program("python3")) GTEST_SKIP() << "python3 missing";
  std::string out = csta({"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                          "<MakeCall xmlns=\"http://www.ecma-international.org/standards/ecma-323/"
                          "csta/ed3\"><callingDevice>sip:alice@localhost</callingDevice>"
                          "<calledDirectoryNumber>sip:bob@localhost</calledDirectoryNumber>"
                          "</MakeCall>"});
  EXPECT_NE(out.find("answers 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?><CSTAErrorCode xmlns=\"http://"
                     "www.ecma-international.org/standards/ecma-323/csta/ed3\"><operation>"
                     "serviceNotSupported</operation></CSTAErrorCode>"),
            std::string::npos)
      << out;
}

TEST_F(web_input_framing, csta_element_split_over_two_writes_is_handled_once) {
  if (!test_support::have_program("python3")) GTEST_SKIP() << "python3 missing";
  // A prefixed name in another letter case; an unknown element and a comment get nothing.
  std::string out = csta({"  <csta:makecall xmlns:csta=\"urn:x\"><callingDevice>sip:a@b</calling",
                          "Device></csta:makecall><!-- note --><Unknown/><MonitorStart/>"});
  EXPECT_NE(out.find("answers 2\n"), std::string::npos) << out;
}

}  // namespace
