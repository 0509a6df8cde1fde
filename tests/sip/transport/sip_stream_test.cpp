// Framing of the TCP byte stream, on a connection record without a socket: the outcome must not
// depend on how the stream is split into reads, and the buffered input stays bounded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/str_format.h"
#include "sip/transport/sip_connection.h"
#include "sip/transport/stun.h"
#include "tests/net/log_capture.h"

namespace {

std::vector<std::string> delivered;

void record_delivery(str const&, str const& message, ip_port const&, str const&) {
  delivered.emplace_back(message.data(), size_t(message.length()));
}

std::string sip_text(char const* call_id, std::string const& body) {
  str const text =
      str_format("MESSAGE sip:100@127.0.0.1 SIP/2.0\r\nCall-ID: %S\r\nContent-Length: %d\r\n\r\n",
                 call_id, int(body.size()));
  return std::string(text.data(), size_t(text.length())) + body;
}

// A STUN Binding Request whose transaction id holds an empty line (LF LF and CR CR).
std::string stun_with_line_ends() {
  std::string m("\x00\x01\x00\x00\x21\x12\xa4\x42", 8);
  m += "ab\n\ncd\r\ref\r\n";
  return m;
}

struct stream_result {
  std::vector<std::string> messages;
  bool open = true;
  int32_t most_buffered = 0;
};

class sip_stream_test : public ::testing::Test {
protected:
  void SetUp() override {
    delivered.clear();
    sip_connection_deliver = &record_delivery;
  }
  void TearDown() override { sip_connection_deliver = nullptr; }

  // Feeds `stream` in reads of `read_size` bytes (the last may be shorter) to a fresh connection,
  // `repeats` times over, stopping when the connection closes.
  stream_result feed(std::string const& stream, size_t read_size, int repeats = 1) {
    delivered.clear();
    sip_connection c(tcp_socket(), true);
    c.key = "127.0.0.1:5062";
    stream_result r;
    for (int i = 0; i < repeats && r.open; i++) {
      for (size_t at = 0; at < stream.size() && r.open; at += read_size) {
        size_t const n = std::min(read_size, stream.size() - at);
        r.open = c.receive(str(stream.data() + at, int32_t(n)));
        r.most_buffered = std::max(r.most_buffered, c.input.length());
      }
    }
    r.messages = delivered;
    return r;
  }

  net_test::log_capture log;
};

TEST_F(sip_stream_test, framing_does_not_depend_on_read_sizes) {
  std::string const a = sip_text("a", "");
  std::string const b = sip_text("b", "hello");
  std::string const no_length = "OPTIONS sip:1@b SIP/2.0\r\nCall-ID: n\r\n\r\n";
  struct {
    char const* name;
    std::string stream;
    std::vector<std::string> expected;
  } const cases[] = {
      {"two messages", a + b, {a, b}},
      {"keep-alives around", "\r\n\r\n" + a + "\r\n" + b + "  ", {a, b}},
      {"stun, then sip", stun_with_line_ends() + a, {a}},
      {"sip, stun, sip", a + stun_with_line_ends() + b, {a, b}},
      {"head without length", no_length + a, {no_length, a}},
      {"tab before a message", "\t" + a + b, {a, b}},
      {"body of many reads",
       sip_text("long", std::string(3000, 'z')),
       {sip_text("long", std::string(3000, 'z'))}},
      {"compact length",
       "INFO sip:1@b SIP/2.0\r\nl: 3\r\n\r\nabc",
       {"INFO sip:1@b SIP/2.0\r\nl: 3\r\n\r\nabc"}},
  };
  for (auto const& t : cases) {
    SCOPED_TRACE(t.name);
    for (size_t read_size :
         {size_t(1), size_t(2), size_t(3), size_t(7), size_t(19), size_t(20), size_t(32768)}) {
      SCOPED_TRACE(read_size);
      stream_result const r = feed(t.stream, read_size);
      EXPECT_TRUE(r.open);
      EXPECT_EQ(r.messages, t.expected);
    }
  }
}

// A peer that does not speak SIP is cut off at its first line, however the line is read; it is
// neither framed up to its first empty line nor kept until the input limit or the idle timeout.
TEST_F(sip_stream_test, first_line_that_starts_no_sip_message_closes_the_connection) {
  std::string const a = sip_text("a", "");
  struct {
    char const* name;
    std::string stream;
    size_t delivered;
  } const cases[] = {
      {"http", "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n", 0},
      {"text without an empty line", "hello world, not SIP at all\r\n", 0},
      {"a header first", "Via: SIP/2.0/TCP 192.0.2.1\r\n\r\n", 0},
      {"a method without version", "INVITE sip:a@b\r\n\r\n", 0},
      {"garbage after a message", a + "\r\n" + "SSH-2.0-OpenSSH_9.2\r\n", 1},
  };
  for (auto const& t : cases) {
    SCOPED_TRACE(t.name);
    for (size_t read_size : {size_t(1), size_t(5), size_t(32768)}) {
      SCOPED_TRACE(read_size);
      log.reset();
      stream_result const r = feed(t.stream, read_size);
      EXPECT_FALSE(r.open);
      EXPECT_EQ(r.messages.size(), t.delivered);
      EXPECT_TRUE(log.has("SIP: 127.0.0.1:5062 sent a line that starts no SIP message"));
    }
  }
  // A start line of another version, or of four words, is SIP: the receive path answers it.
  for (char const* line : {"OPTIONS sip:a@b SIP/7.0", "OPTIONS sip:a@b; lr SIP/2.0",
                           "SIP/2.0 200 OK", "OPTIONS  sip:a@b  sip/2.0  "}) {
    std::string const m = std::string(line) + "\r\nCall-ID: x\r\nContent-Length: 0\r\n\r\n";
    stream_result const r = feed(m, 3);
    EXPECT_TRUE(r.open) << line;
    EXPECT_EQ(r.messages.size(), 1u) << line;
  }
}

TEST_F(sip_stream_test, stun_split_across_reads_is_not_taken_for_sip) {
  std::string const stun = stun_with_line_ends();
  std::string const after = sip_text("after", "x");
  for (size_t cut = 1; cut < stun.size(); cut++) {
    SCOPED_TRACE(cut);
    delivered.clear();
    sip_connection c(tcp_socket(), true);
    EXPECT_TRUE(c.receive(str(stun.data(), int32_t(cut))));
    EXPECT_TRUE(delivered.empty());
    std::string const rest = stun.substr(cut) + after;
    EXPECT_TRUE(c.receive(str(rest.data(), int32_t(rest.size()))));
    EXPECT_EQ(delivered, std::vector<std::string>({after}));
    EXPECT_TRUE(c.input.is_empty());
  }
}

TEST_F(sip_stream_test, endless_head_stays_bounded_and_closes) {
  std::string const line = "X-Filler: " + std::string(90, 'y') + "\r\n";
  for (size_t read_size : {size_t(100), size_t(1500), size_t(32768)}) {
    SCOPED_TRACE(read_size);
    log.reset();
    std::string stream = "OPTIONS sip:a@b SIP/2.0\r\n";
    while (stream.size() < 2 * size_t(sip_connection_read_size)) stream += line;
    // Far more than the limit, were the connection to keep reading.
    stream_result const r = feed(stream, read_size, 40);
    EXPECT_FALSE(r.open);
    EXPECT_TRUE(r.messages.empty());
    EXPECT_LE(r.most_buffered, sip_connection_input_limit + int32_t(read_size));
    EXPECT_TRUE(log.has("Received too long packet"));
  }
}

TEST_F(sip_stream_test, message_over_the_limit_is_refused_however_it_is_read) {
  // The head with a five-digit Content-Length, as both messages have.
  size_t const head = sip_text("big", std::string(10000, 'b')).size() - 10000;
  std::string const just_fits =
      sip_text("big", std::string(size_t(sip_connection_input_limit) - head, 'b'));
  std::string const too_big =
      sip_text("big", std::string(size_t(sip_connection_input_limit) - head + 1, 'b'));
  ASSERT_EQ(just_fits.size(), size_t(sip_connection_input_limit));
  ASSERT_GT(too_big.size(), size_t(sip_connection_input_limit));
  for (size_t read_size : {size_t(1000), size_t(32768)}) {
    SCOPED_TRACE(read_size);
    stream_result const fits = feed(just_fits, read_size);
    EXPECT_TRUE(fits.open);
    EXPECT_EQ(fits.messages.size(), 1u);
    stream_result const refused = feed(too_big, read_size);
    EXPECT_FALSE(refused.open);
    EXPECT_TRUE(refused.messages.empty());
  }
}

TEST_F(sip_stream_test, stun_length_over_the_limit_is_refused) {
  std::string stun("\x00\x01\xff\xff\x21\x12\xa4\x42", 8);
  stun += std::string(12, 't');
  stream_result const r = feed(stun, 32768);
  EXPECT_FALSE(r.open);
  EXPECT_TRUE(log.has("Received too long packet"));
}

TEST_F(sip_stream_test, malformed_content_length_closes_with_its_own_reason) {
  stream_result const r =
      feed("OPTIONS sip:a@b SIP/2.0\r\nContent-Length: 99999999999\r\n\r\n", 32768);
  EXPECT_FALSE(r.open);
  EXPECT_TRUE(log.has("SIP: Cannot frame the stream from 127.0.0.1:5062"));
}

void replace_the_connection(str const& key, str const& message, ip_port const&, str const&) {
  delivered.emplace_back(message.data(), size_t(message.length()));
  // What an accept from the same peer address and port does while the lock is released.
  sip_connection again(tcp_socket(), true);
  again.key = key;
  (void)enter_sip_connection(again);
}

TEST_F(sip_stream_test, connection_replaced_by_a_message_stops_framing_on_the_old_record) {
  sip_connection_deliver = &replace_the_connection;
  sip_connection record(tcp_socket(), true);
  record.key = "127.0.0.1:5062";
  sip_connection& entry = enter_sip_connection(record);
  std::string const a = sip_text("a", "");
  std::string const b = sip_text("b", "");
  EXPECT_TRUE(entry.receive(str((a + b).data(), int32_t(a.size() + b.size()))));
  EXPECT_EQ(delivered, std::vector<std::string>({a}));
  ASSERT_EQ(sip_connection_count(), 1);
  EXPECT_TRUE(sip_connections.begin()->second.input.is_empty());
  sip_connections.clear();
}

}  // namespace
