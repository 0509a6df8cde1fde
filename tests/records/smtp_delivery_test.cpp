// The SMTP client's delivery of the spool against a scripted server on loopback: delivery,
// retry with back-off, rejection, giving up, mails without a server, attachments and the
// outcome reports to the control half.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/file.h"
#include "core/setting_values.h"
#include "core/timer.h"
#include "records/mail_spool.h"
#include "records/smtp_client.h"
#include "store/schema.h"
#include "store/table.h"
#include "support/test_support.h"
#include "tests/records/records_fixture.h"

namespace {

// Runs the real SMTP client against a small server in a thread of the test process, whose replies
// a test can change per command. A test queues mails, calls deliver_spool on its own thread and
// then looks at three things: the files left in the spool, the bytes the server received, and the
// outcomes reported. Outcomes are only posted to a queue during delivery, so run_control has to
// run before they are compared. The counters and settings involved are global, so tests compare
// counters by difference and the fixture resets the settings.
std::string text_of(str const& s) { return std::string(s.data(), size_t(s.length())); }

// A server that answers each command by its first word; "close" closes the connection,
// "silent" answers nothing. One connection at a time, until stopped.
class scripted_server {
public:
  // The keys are the first four letters of a command, except `greeting`, sent on connecting, and
  // `message`, sent after the end of the mail text.
  std::map<std::string, std::string> replies = {
      {"greeting", "220 sink\r\n"}, {"EHLO", "250-sink\r\n250 AUTH PLAIN\r\n"},
      {"AUTH", "235 ok\r\n"},       {"MAIL", "250 ok\r\n"},
      {"RCPT", "250 ok\r\n"},       {"DATA", "354 go\r\n"},
      {"message", "250 queued\r\n"}, {"QUIT", "221 bye\r\n"}};
  // Filled by the worker thread; the tests search it after deliver_spool has returned.
  std::string received;  // everything the client sent, all connections
  std::atomic<int> connections{0};
  int port = 0;

  void start() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, so the system picks a free one; getsockname reads it back for the
    // fixture to put in the server setting.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    listen(listener, 4);
    worker = std::thread([this] { serve(); });
  }
  ~scripted_server() {
    // A server that was never started has no thread to join. This is the case for the temporary
    // one that a test creates just to copy the default replies.
    if (listener < 0) return;
    // Wakes the worker from its blocking accept, which then fails and ends serve(); without it the
    // join below could wait forever.
    shutdown(listener, SHUT_RDWR);
    close(listener);
    worker.join();
  }

private:
  int listener = -1;
  std::thread worker;

  // The result says whether to keep the connection. "silent" keeps it open without a word, so the
  // client runs into its own timeout, and a key without an entry likewise sends nothing.
  bool answer(int fd, std::string const& key) {
    std::string r = replies[key];
    if (r == "close") return false;
    if (r != "silent") (void)!write(fd, r.data(), r.size());
    return true;
  }
  void serve() {
    for (;;) {
      int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      connections++;
      talk(fd);
      close(fd);
    }
  }
  void talk(int fd) {
    if (!answer(fd, "greeting")) return;
    std::string buffer;
    bool in_data = false;
    char chunk[4096];
    for (;;) {
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) return;
      // A read may bring half a line or several lines, so the bytes are collected and the inner
      // loop takes out whatever is complete.
      buffer.append(chunk, size_t(n));
      received.append(chunk, size_t(n));
      for (;;) {
        if (in_data) {
          size_t end = buffer.find("\r\n.\r\n");
          if (end == std::string::npos) break;
          // Removes the mail text with its five-byte end mark; anything behind it is read as
          // commands again.
          buffer.erase(0, end + 5);
          in_data = false;
          if (!answer(fd, "message")) return;
          continue;
        }
        size_t end = buffer.find("\r\n");
        if (end == std::string::npos) break;
        std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        std::string word = line.substr(0, 4);
        if (!answer(fd, word)) return;
        // Only a 354 reply switches to reading mail text. If a test refuses DATA, the following
        // lines are still taken as commands.
        if (word == "DATA" && replies["DATA"].rfind("354", 0) == 0) in_data = true;
        if (word == "QUIT") return;
      }
    }
  }
};

std::vector<std::string> outcomes;
void record_outcome(str const& outcome, str const& to, str const& attachments) {
  outcomes.push_back(text_of(outcome) + " " + text_of(to) + " " + text_of(attachments));
}

class smtp_delivery : public ::testing::Test {
protected:
  std::string dir;
  scripted_server server;
  void SetUp() override {
    dir = records_test::enter_fresh_store();
    ASSERT_FALSE(dir.empty());
    // An absolute path below the scratch folder; names() relies on it when it cuts off the
    // folder's length plus the 7 characters of "/spool/".
    spool_directory = str(dir.c_str()) + "/spool";
    server.start();
    store_setting(setting::email_smtp, str(("127.0.0.1:" + std::to_string(server.port)).c_str()));
    mail_outcome_listener = record_outcome;
    run_control();  // what an earlier test left
    // Has to follow run_control, since leftover reports already go to the new listener and would
    // land in this list.
    outcomes.clear();
    // Keeps the silent-server case to about a second instead of the two minutes that TearDown
    // restores.
    smtp_reply_timeout_ms = 1000;
  }
  void TearDown() override {
    for (setting n : {setting::email_smtp, setting::email_global, setting::smtp_starttls})
      store_setting(n, str());
    mail_outcome_listener = nullptr;
    smtp_reply_timeout_ms = 120000;
    spool_directory = "spool";
  }
  void queue(char const* to, char const* subject, int domain = 0) {
    mail_message m;
    m.from = "PBX<pbx@example.com>";
    m.to = to;
    m.user = "u";
    m.password = "p";
    m.subject = subject;
    m.content_type = "text/plain";
    m.body = "hello\r\n";
    m.domain = domain;
    ASSERT_TRUE(queue_mail(m));
  }
  std::vector<std::string> names() {
    // The lock ends with this method, so a caller can go on to deliver_spool, or take the mutex
    // itself, right after the call.
    mutex_guard lock(spool_mutex);
    std::vector<std::string> out;
    for (str const& p : spool_files()) out.push_back(text_of(p).substr(dir.size() + 7));
    return out;
  }
  // Runs the outcome reports posted to the control half.
  void run_control() {
    // Runs until the queue is empty, on the thread of the test, so the outcomes are complete when
    // it returns.
    while (http_thread_queue.run_first()) {
    }
  }
};

TEST_F(smtp_delivery, delivers_counts_and_reports_to_the_control_half) {
  int sent = email_sent_count;
  queue("<a@example.com>", "one");
  queue("<b@example.com>", "two");
  // The result is the wait until the next mail is due, and -1 when none is left to wait for.
  EXPECT_EQ(deliver_spool(), -1);
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(email_sent_count, sent + 2);
  EXPECT_EQ(email_last_failed, 0);
  // One unbroken run of commands: login, envelope and DATA follow each other directly, and the
  // envelope holds the bare address without the name "PBX".
  EXPECT_NE(server.received.find("AUTH PLAIN dQB1AHA=\r\nMAIL FROM:<pbx@example.com>\r\n"
                                 "RCPT TO:<a@example.com>\r\nDATA\r\n"),
            std::string::npos);
  run_control();
  EXPECT_EQ(outcomes, (std::vector<std::string>{"sent <a@example.com> ", "sent <b@example.com> "}));
}

TEST_F(smtp_delivery, transient_failures_back_off_and_final_ones_reject) {
  struct row {
    char const* name;
    char const* key;
    char const* reply;
    bool retried;
  } rows[] = {
      {"451 to RCPT", "RCPT", "451 later\r\n", true},
      {"421 greeting", "greeting", "421 busy\r\n", true},
      {"closed mid-DATA", "message", "close", true},
      {"silent server", "greeting", "silent", true},
      {"550 to RCPT", "RCPT", "550 unknown\r\n", false},
      {"554 greeting", "greeting", "554 no\r\n", false},
  };
  for (row const& r : rows) {
    server.replies[r.key] = r.reply;
    int failed = email_failed_count;
    queue("<a@example.com>", r.name);
    int64_t wait = deliver_spool();
    // A failed attempt counts in both cases, whether the mail is kept for a retry or rejected.
    EXPECT_EQ(email_failed_count, failed + 1) << r.name;
    EXPECT_EQ(email_last_failed, 1) << r.name;
    std::vector<std::string> left = names();
    if (r.retried) {
      ASSERT_EQ(left.size(), 1u) << r.name;
      // Cuts off the seven-digit number and the hyphen. The two digits that remain are the
      // attempts so far: "0000001-00.msg" has become "0000001-01.msg".
      EXPECT_EQ(left[0].substr(8), "01.msg") << r.name;
      EXPECT_GT(wait, 0) << r.name;
      EXPECT_LE(wait, 5000) << r.name;
      // Not due yet: the next pass leaves it.
      EXPECT_GT(deliver_spool(), 0) << r.name;
      EXPECT_EQ(names(), left) << r.name;
      // Taken only after the last names() call of this case, which takes the same mutex. The kept
      // mail is removed so that the next case starts with an empty spool.
      mutex_guard lock(spool_mutex);
      for (str const& p : spool_files()) (void)remove_file(p);
    } else {
      EXPECT_TRUE(left.empty()) << r.name;
      run_control();
      ASSERT_FALSE(outcomes.empty()) << r.name;
      // Outcomes pile up over the cases, so only the newest one is compared.
      EXPECT_EQ(outcomes.back(), "rejected <a@example.com> ") << r.name;
    }
    // Puts back the default replies, as each case changes just one of them.
    server.replies = scripted_server().replies;
  }
}

TEST_F(smtp_delivery, the_last_attempt_is_given_up_and_reported) {
  ASSERT_TRUE(make_directory(spool_directory));
  mail_message m;
  m.from = "<f@x>";
  m.to = "<t@y>";
  m.subject = "late";
  m.content_type = "text/plain";
  // Written by hand because queue_mail starts a mail at attempt 00. One has 50 attempts behind it
  // and the other 49, so the same temporary failure ends the first and leaves the second one more
  // try.
  ASSERT_TRUE(write_file(format_spool_file(m), spool_directory + "/0000009-50.msg"));
  ASSERT_TRUE(write_file(format_spool_file(m), spool_directory + "/0000010-49.msg"));
  server.replies["greeting"] = "421 down\r\n";
  (void)deliver_spool();
  std::vector<std::string> left = names();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].substr(8), "50.msg");
  run_control();
  EXPECT_EQ(outcomes, (std::vector<std::string>{"given up <t@y> "}));
  // The retry waits its back-off: about 5 s doubled 49 times, held to an hour.
  mail_message retry = parse_spool_file(read_file(spool_directory + "/" + str(left[0].c_str())));
  EXPECT_GT(retry.not_before, int64_t(time(nullptr)) + 3000);
  // The current time is read after the delivery, so it can only be later than the time the hour
  // was added to, and the upper bound holds.
  EXPECT_LE(retry.not_before, int64_t(time(nullptr)) + 3600);
}

TEST_F(smtp_delivery, a_mail_without_a_server_waits_and_the_others_go_on) {
  int domain = domains.new_row(false);
  domains.set(domain, str("email_smtp"), str(("127.0.0.1:" + std::to_string(server.port)).c_str()));
  store_setting(setting::email_smtp, str());
  // Queued first on purpose: if a mail without a server stopped the pass, the second one would
  // never reach the server.
  queue("<nowhere@example.com>", "no server");
  queue("<a@example.com>", "domain server", domain);
  (void)deliver_spool();
  std::vector<std::string> left = names();
  ASSERT_EQ(left.size(), 1u);
  // Still at 00: having no server does not use up an attempt.
  EXPECT_EQ(left[0], "0000001-00.msg");
  EXPECT_NE(server.received.find("RCPT TO:<a@example.com>"), std::string::npos);
  domains.remove_row(domain);
}

TEST_F(smtp_delivery, attachments_come_only_from_the_recordings_and_stay) {
  ASSERT_TRUE(make_directory("recordings"));
  ASSERT_TRUE(write_file(str("RIFF-wav-bytes", 14), "recordings/mail-test.wav"));
  ASSERT_TRUE(write_file(str("secret"), str(dir.c_str()) + "/secret.wav"));
  mail_message m;
  m.from = "<f@x>";
  m.to = "<t@y>";
  m.content_type = "multipart/mixed; boundary=\"b-1\"";
  std::string outside = dir + "/secret.wav";
  // Three parts name a file: one inside the recordings, one by its absolute path, and one that
  // starts with the right folder but leaves it through "..". Only the first may be filled in.
  std::string body =
      "--b-1\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
      "--b-1\r\nContent-Type: audio/wav\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "recordings/mail-test.wav true\r\n"
      "--b-1\r\nContent-Type: audio/wav\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      outside + " true\r\n--b-1\r\nContent-Type: audio/wav\r\n\r\nrecordings/../" +
      outside.substr(1) + " false\r\n--b-1--\r\n";
  m.body = str(body.data(), int(body.size()));
  str attachments;
  std::string sent = text_of(expand_attachments(m, attachments));
  // The line with the path is replaced by the file's content in base64, and the next boundary
  // follows directly.
  EXPECT_NE(sent.find("\r\n\r\nUklGRi13YXYtYnl0ZXM=\r\n--b-1\r\n"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("c2VjcmV0"), std::string::npos) << sent;  // "secret" in base64
  // The list names only the file that was really attached, with its flag as written in the body,
  // one per line.
  EXPECT_EQ(text_of(attachments), "recordings/mail-test.wav true\n");
  EXPECT_NE(sent.find("see attached\r\n--b-1\r\n"), std::string::npos);
  EXPECT_EQ(sent.substr(sent.size() - 9), "--b-1--\r\n");

  // The same mail again through spool and server, to see that the attachment list reaches the
  // outcome listener and that the recording is still there after delivery.
  ASSERT_TRUE(queue_mail(m));
  (void)deliver_spool();
  run_control();
  EXPECT_EQ(outcomes, (std::vector<std::string>{"sent <t@y> recordings/mail-test.wav true\n"}));
  EXPECT_TRUE(file_exists("recordings/mail-test.wav"));
  EXPECT_TRUE(file_exists(str(outside.c_str())));
  (void)remove_file("recordings/mail-test.wav");
}

}  // namespace
