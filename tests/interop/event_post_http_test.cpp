// Event delivery to a web binding: the POST that deliver_event queues, carried out by the HTTP
// client, reaches python3's http.server with the body, and with a Content-Type header only when
// the producer named a type.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "net/http_client.h"
#include "presence/event_delivery.h"
#include "tests/callctl/callctl_fixture.h"
#include "tests/support/test_support.h"

using namespace callctl_test;

namespace {

// Runs one delivery from end to end: a registration row whose contact is a web address goes
// through deliver_event, the request it queues is taken out and performed in the test's own
// thread, and a python server writes what it received to numbered files. SetUp must have the
// server listening before anything is delivered. The test then reads post-1.txt and post-2.txt in
// the order of its deliveries.
class event_post_http : public callctl_bus {
protected:
  pid_t server = -1;
  int port = 0;
  std::string folder;

  void SetUp() override {
    callctl_bus::SetUp();
    if (!test_support::have_program("python3")) GTEST_SKIP() << "python3 missing";
    folder = test_support::scratch_dir("event_posts");
    port = test_support::free_port();
    server = ::fork();
    // The child either becomes python or leaves through _exit, so a failed exec can't run on into
    // a second copy of the tests.
    if (server == 0) {
      std::string script = test_support::source_path("interop/data/capture_posts.py");
      ::execlp("python3", "python3", script.c_str(), std::to_string(port).c_str(),
               folder.c_str(), (char*)nullptr);
      ::_exit(127);
    }
    ASSERT_TRUE(test_support::wait_for_port(port, true, 20000));
  }
  void TearDown() override {
    // After a skip the pid is still -1, and kill with -1 would signal every process the user may
    // signal.
    if (server > 0) {
      ::kill(server, SIGTERM);
      ::waitpid(server, nullptr, 0);
    }
    callctl_bus::TearDown();
  }
  // Queues through deliver_event and carries the request out as the client thread would.
  void deliver(int row, char const* type, char const* body) {
    {
      mutex_guard hold(pbx_mutex);
      deliver_event(row, s("message-summary"), s(type), s(body));
    }
    std::vector<http_client_request> queued;
    {
      // Swapping under the lock empties the shared queue and lets the slow network call run
      // without the mutex; the next delivery again finds exactly one request.
      mutex_guard hold(http_client_mutex);
      queued.swap(http_client_requests);
    }
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(http_client_perform(queued[0]).status, 204);
  }
  std::string capture(int n) {
    std::string path = folder + "/post-" + std::to_string(n) + ".txt";
    EXPECT_TRUE(test_support::wait_for_text(path, "\n", 10000));
    return test_support::read_file(path);
  }
};

TEST_F(event_post_http, web_binding_gets_the_body_by_post) {
  domains.set(a, s("event_post_hosts"), s("127.0.0.1"), true);
  int row = registrations.new_row(false);
  registrations.set(row, s("domain"), str(a, 0));
  registrations.set(row, s("tuser"), str(alice, 0));
  registrations.set(row, s("event"), s("message-summary"));
  registrations.set(row, s("contact"),
                    s("http://127.0.0.1:" + std::to_string(port) + "/events/mwi"), true);
  deliver(row, "application/simple-message-summary", "Messages-Waiting: yes\r\n");
  deliver(row, "", "sync");
  std::string typed = capture(1), plain = capture(2);
  EXPECT_EQ(typed.rfind("POST /events/mwi HTTP/1.1\n", 0), 0u) << typed;
  EXPECT_NE(typed.find("Content-Type: application/simple-message-summary\n"), std::string::npos)
      << typed;
  // The body is 23 bytes, CR and LF included, so this compares the very end of the capture.
  EXPECT_EQ(typed.substr(typed.size() - 23), "Messages-Waiting: yes\r\n");
  EXPECT_EQ(plain.find("Content-Type"), std::string::npos) << plain;
  EXPECT_EQ(plain.substr(plain.size() - 4), "sync");
}

}  // namespace
