/*
 * Runs the resolver against a name server on loopback that the test itself plays. A test calls
 * ask, which starts a request and catches the query, then builds an answer with the query's id and
 * hands it over with deliver, and finally looks at the cache, the pending requests and the
 * callbacks noted in finished. The resolver, its sockets and its configuration are process-wide,
 * so the fixture sets them up before each test and clears the cache and requests around it. ask
 * must come before deliver, because it learns the port that answers have to go to.
 */
#include "net/dns_resolver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ip_text.h"
#include "net/dns_test_server.h"
#include "net/log_capture.h"
#include "net/network_config.h"
#include "support/test_support.h"

using namespace dns_test;

namespace {

// Shared by all tests of the fixture and emptied in SetUp. The order matters where several
// requests wait for one answer.
std::vector<std::string> finished;  // callbacks run, in order
void note_done(str const& who) { finished.push_back(text(who)); }

class dns_resolver_test : public ::testing::Test {
protected:
  server ns;
  ip_port resolver_port;  // where the resolver's queries come from

  // The name server is opened before dns_server_port is set, since its port is known only then.
  // With IPv6 off, queries leave from the IPv4 socket only.
  void SetUp() override {
    system_ipv4 = true;
    system_ipv6 = false;
    ASSERT_TRUE(dns_open_sockets());
    ASSERT_TRUE(ns.open("127.0.0.1"));
    dns_server_port = ns.port;
    use_resolv_conf("nameserver 127.0.0.1\n");
    dns_services.clear();
    finished.clear();
  }
  // These are globals, so the standard port 53 and the normal configuration are put back for
  // whatever test runs next in this process.
  void TearDown() override {
    dns_services.clear();
    dns_server_port = 53;
    reset_network_configuration();
  }

  // Points the other two configuration paths at a file that is not written, so that only the given
  // resolv.conf text counts and the machine's own settings stay out. The old configuration is
  // reset before the new one is read; a test may call this again after SetUp to change it.
  void use_resolv_conf(std::string const& content) {
    std::string dir = test_support::scratch_dir("resolv");
    test_support::write_file(dir + "/resolv.conf", content);
    set_network_file_paths(str((dir + "/missing").c_str()), str((dir + "/resolv.conf").c_str()),
                           str((dir + "/missing").c_str()));
    reset_network_configuration();
    read_network_configuration();
  }

  // Starts a request and returns its query as the name server saw it.
  str ask(char const* name, int type, char const* who = "first") {
    dns_services.request(str(name), type, callback(&note_done, str(who)));
    // take also fills resolver_port with the sender of the query, which deliver uses as its
    // destination.
    str query = ns.take(resolver_port);
    EXPECT_FALSE(query.is_empty()) << name;
    return query;
  }
  int id_of(str const& query) { return dns_packet_id(query); }

  // Sends `datagram` to the resolver and lets it read it.
  void deliver(std::string const& datagram) {
    ASSERT_TRUE(ns.send(datagram, resolver_port));
    // The datagram is read within this call, so tests can check the cache and finished as soon as
    // deliver returns.
    dns_poll_sockets(2000);
  }

  // The due time of a cache entry's expiry.
  rtimestamp expiry_of(char const* key) {
    // The cache is read directly here and not through a resolver method, so the lock has to be
    // taken by hand. Keys consist of the type's prefix and the canonical name, as in "dns_a
    // t.example.com". An absent entry gives a default timestamp.
    mutex_guard hold(dns_mutex);
    auto it = dns_services.cache.find(str(key));
    if (it == dns_services.cache.end()) return rtimestamp();
    return rtimestamp::from_hex(it->second.expiry.expiry_hex());
  }
};

std::string cached(char const* name, int type) {
  str value;
  if (!dns_services.lookup(str(name), type, value)) return "<none>";
  return text(value);
}

TEST_F(dns_resolver_test, answers_become_text_forms) {
  std::string owner = wire_name("sip.example.com");
  // Addresses are cached as bare text, IPv6 in brackets; SRV and NAPTR sets are cached as one line
  // per record, each ended by CRLF. The type is the resolver's own constant, and qtype is the
  // number on the wire.
  struct {
    int type, qtype;
    std::string records;
    int count;
    char const* expected;
  } cases[] = {
      {dns_type_a, 1, record(owner, 1, 300, a_rdata(192, 0, 2, 10)), 1, "192.0.2.10"},
      {dns_type_aaaa, 28,
       record(owner, 28, 300, std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01"),
       1, "[2001:db8::1]"},
      {dns_type_srv, 33,
       record(owner, 33, 300, srv_rdata(10, 60, 5060, "sip1.example.com")) +
           record(owner, 33, 300, srv_rdata(20, 0, 5070, "sip2.example.com")),
       2, "10 60 sip1.example.com 5060\r\n20 0 sip2.example.com 5070\r\n"},
      {dns_type_naptr, 35,
       record(owner, 35, 300, naptr_rdata(100, 10, "S", "SIP+D2U", "", "_sip._udp.example.com")), 1,
       "100 10 S SIP+D2U - _sip._udp.example.com\r\n"},
  };
  for (auto const& c : cases) {
    // Every case asks for the same name, so the cache is emptied to start each one afresh.
    // finished is not emptied, and therefore reaches 4 after the loop.
    dns_services.clear();
    str query = ask("sip.example.com", c.type);
    deliver(header(id_of(query), 1, c.count) + question("sip.example.com", c.qtype) + c.records);
    EXPECT_EQ(cached("sip.example.com", c.type), c.expected) << c.qtype;
    EXPECT_EQ(dns_services.pending_id(str("sip.example.com"), c.type), 0);
  }
  EXPECT_EQ(finished.size(), 4u);
}

TEST_F(dns_resolver_test, cname_only_answer_is_followed_by_the_caller) {
  str query = ask("alias.example.com", dns_type_a);
  // Record type 5 is a CNAME. The answer holds the alias but no address, and the request still
  // ends.
  deliver(header(id_of(query), 1, 1) + question("alias.example.com", 1) +
          record(wire_name("alias.example.com"), 5, 300, wire_name("real.example.com")));
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(cached("alias.example.com", dns_type_cname), "real.example.com");
  // No negative entry: the caller follows the alias and asks again.
  EXPECT_EQ(cached("alias.example.com", dns_type_a), "<none>");
  EXPECT_EQ(text(dns_services.resolve_cname(str("alias.example.com"))), "real.example.com");
  query = ask("real.example.com", dns_type_a, "second");
  deliver(header(id_of(query), 1, 1) + question("real.example.com", 1) +
          record(wire_name("real.example.com"), 1, 300, a_rdata(192, 0, 2, 7)));
  // The lookup goes through the cached alias: alias.example.com leads to real.example.com and from
  // there to its address.
  EXPECT_EQ(cached("alias.example.com", dns_type_a), "192.0.2.7");
}

TEST_F(dns_resolver_test, concurrent_requests_for_one_key_send_one_query) {
  str query = ask("host.example.com", dns_type_a, "first");
  // Capitals and the final dot vanish in the canonical name, so this joins the request already
  // pending. The AAAA request below has another type, hence a key, a query and an id of its own.
  dns_services.request(str("HOST.example.com."), dns_type_a, callback(&note_done, str("second")));
  dns_services.request(str("host.example.com"), dns_type_aaaa, callback(&note_done, str("other")));
  std::vector<str> extra = ns.drain();
  ASSERT_EQ(extra.size(), 1u);  // only the AAAA query
  EXPECT_NE(id_of(extra[0]), id_of(query));
  deliver(header(id_of(query), 1, 1) + question("host.example.com", 1) +
          record(wire_name("host.example.com"), 1, 300, a_rdata(192, 0, 2, 1)));
  // One answer runs both waiting callbacks in the order of the requests. "other" is absent because
  // its AAAA query is still unanswered.
  EXPECT_EQ(finished, (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(ns.drain().empty());
}

TEST_F(dns_resolver_test, entry_lifetimes_have_a_floor) {
  // TTLs below 60 seconds, zero and negative ones included, are raised to 60; larger ones are
  // kept.
  struct {
    int ttl;
    int lifetime;
  } cases[] = {{0, 60}, {30, 60}, {-5, 60}, {60, 60}, {3600, 3600}};
  for (auto const& c : cases) {
    // The entry is stamped somewhere between these two clock readings, so its due time must lie
    // between both readings plus the lifetime. An exact comparison would depend on timing.
    rtimestamp before = rtimestamp::current();
    dns_services.add_entry(str("t.example.com"), str("192.0.2.1"), c.ttl, dns_type_a);
    rtimestamp after = rtimestamp::current();
    rtimestamp due = expiry_of("dns_a t.example.com");
    EXPECT_GE(due, before + rtimestamp::from_seconds(c.lifetime)) << c.ttl;
    EXPECT_LE(due, after + rtimestamp::from_seconds(c.lifetime)) << c.ttl;
  }
  // The smallest TTL of an SRV set decides, with the same floor.
  str query = ask("_sip._udp.example.com", dns_type_srv);
  std::string owner = wire_name("_sip._udp.example.com");
  rtimestamp before = rtimestamp::current();
  // Of 7200 and 120 the smaller one sets the lifetime of the whole set; at 120 the floor does not
  // come into play.
  deliver(header(id_of(query), 1, 2) + question("_sip._udp.example.com", 33) +
          record(owner, 33, 7200, srv_rdata(1, 1, 5060, "a.example.com")) +
          record(owner, 33, 120, srv_rdata(2, 1, 5060, "b.example.com")));
  rtimestamp due = expiry_of("dns_srv _sip._udp.example.com");
  EXPECT_GE(due, before + rtimestamp::from_seconds(120));
  EXPECT_LE(due, rtimestamp::current() + rtimestamp::from_seconds(120));
  // Takes the full cache key with its type prefix, unlike lookup, which takes name and type
  // separately.
  dns_resolver::unregister_entry(str("dns_srv _sip._udp.example.com"));
  EXPECT_EQ(cached("_sip._udp.example.com", dns_type_srv), "<none>");
}

TEST_F(dns_resolver_test, negative_answers_are_cached_and_servfail_is_not) {
  str query = ask("nowhere.example.com", dns_type_a);
  // Response code 2 is SERVFAIL: the request stays pending and no callback runs, so a better
  // answer can still end it. Code 3 below, NXDOMAIN, is final and is cached as a negative entry.
  deliver(header(id_of(query), 1, 0, 2) + question("nowhere.example.com", 1));
  EXPECT_TRUE(finished.empty());
  EXPECT_NE(dns_services.pending_id(str("nowhere.example.com"), dns_type_a), 0);
  rtimestamp before = rtimestamp::current();
  deliver(header(id_of(query), 1, 0, 3) + question("nowhere.example.com", 1));
  EXPECT_EQ(finished.size(), 1u);
  EXPECT_EQ(cached("nowhere.example.com", dns_type_a), "");
  EXPECT_GE(expiry_of("dns_a nowhere.example.com"), before + rtimestamp::from_seconds(60));
  // SRV records that all have port 0 leave a negative entry too.
  query = ask("_sip._tcp.example.com", dns_type_srv);
  deliver(header(id_of(query), 1, 1) + question("_sip._tcp.example.com", 33) +
          record(wire_name("_sip._tcp.example.com"), 33, 300, srv_rdata(1, 1, 0, "x.example.com")));
  EXPECT_EQ(cached("_sip._tcp.example.com", dns_type_srv), "");
}

TEST_F(dns_resolver_test, resends_follow_the_schedule_then_give_up) {
  str query = ask("silent.example.com", dns_type_a);
  int id = id_of(query);
  for (int retry = 1; retry <= dns_max_resends; retry++) {
    rtimestamp before = rtimestamp::current();
    // The timer's function is called by hand, so the test need not wait for the real delays. Each
    // resend repeats the query byte for byte, id included, and sets the timer to the next delay of
    // the schedule.
    dns_resolver::resend_request(id);
    rtimestamp after = rtimestamp::current();
    ip_port from;
    str again = ns.take(from);
    EXPECT_EQ(text(again), text(query)) << retry;
    rtimestamp due;
    {
      // The inner block limits the lock to reading the timer, so it is released before the next
      // call into the resolver.
      mutex_guard hold(dns_mutex);
      due = rtimestamp::from_hex(dns_services.pending_requests[id].resend_timer.expiry_hex());
    }
    EXPECT_GE(due, before + rtimestamp::from_ms(dns_retry_delays[retry])) << retry;
    EXPECT_LE(due, after + rtimestamp::from_ms(dns_retry_delays[retry])) << retry;
  }
  EXPECT_TRUE(finished.empty());
  // With the resends used up, this firing sends nothing: it drops the request, runs the callback
  // and leaves a negative entry, so the name is not asked for again at once.
  dns_resolver::resend_request(id);  // the 7th firing
  EXPECT_TRUE(ns.drain().empty());
  EXPECT_EQ(finished.size(), 1u);
  EXPECT_EQ(cached("silent.example.com", dns_type_a), "");
  EXPECT_EQ(dns_services.pending_id(str("silent.example.com"), dns_type_a), 0);
}

TEST_F(dns_resolver_test, hostile_answers_are_refused) {
  std::string q = question("victim.example.com", 1);
  std::string a = record(wire_name("victim.example.com"), 1, 300, a_rdata(203, 0, 113, 66));
  std::string long_name;
  for (int i = 0; i < 5; i++) long_name += std::string(1, '\x3f') + std::string(63, 'a');
  long_name += std::string(1, '\0');
  // Each datagram has one defect. In the first, the question's name at offset 12 is a pointer to
  // 12; in the second, the record's owner starts at 12 plus the question's size and points to that
  // same offset. The truncated record lacks the last 3 of its 4 address bytes.
  struct {
    char const* what;
    std::string datagram;  // the id is patched in below
  } cases[] = {
      {"pointer loop in the question", header(0, 1, 1) + "\xc0\x0c" + u16(1) + u16(1) + a},
      {"pointer loop in a record", header(0, 1, 1) + q +
                                       u16(0xC000 | (12 + static_cast<int>(q.size()))) + u16(1) +
                                       u16(1) + u32(300) + u16(4) + a_rdata(1, 2, 3, 4)},
      {"name over 255 bytes", header(0, 1, 1) + long_name + u16(1) + u16(1) + a},
      {"truncated record", (header(0, 1, 1) + q + a).substr(0, 12 + q.size() + a.size() - 3)},
      {"truncated header", header(0, 1, 1).substr(0, 9)},
      {"other question", header(0, 1, 1) + question("other.example.com", 1) + a},
      {"other question type", header(0, 1, 1) + question("victim.example.com", 28) + a},
      {"not a response", header(0, 1, 1, 0, 0x01).replace(3, 1, "\x00", 1) + q + a},
      {"no question", header(0, 0, 1) + a},
  };
  str query = ask("victim.example.com", dns_type_a);
  int id = id_of(query);
  for (auto& c : cases) {
    std::string d = c.datagram;
    // With the pending request's real id in place, a refusal can only come from the defect under
    // test and not from an id mismatch.
    if (d.size() >= 2) d.replace(0, 2, u16(id));
    deliver(d);
    EXPECT_TRUE(finished.empty()) << c.what;
    EXPECT_EQ(cached("victim.example.com", dns_type_a), "<none>") << c.what;
    // A refused datagram must neither end the request nor change its id; otherwise a bad packet
    // could keep the real answer from being accepted.
    EXPECT_EQ(dns_services.pending_id(str("victim.example.com"), dns_type_a), id) << c.what;
  }
  // The XOR flips fixed bits, so the result differs from id whatever its value; 0x1234 becomes
  // 0x4761.
  deliver(header(id ^ 0x5555, 1, 1) + q + a);  // wrong id
  EXPECT_TRUE(finished.empty());
  // The request was not spoilt: the real answer still ends it.
  deliver(header(id, 1, 1) + q + a);
  EXPECT_EQ(finished.size(), 1u);
  EXPECT_EQ(cached("victim.example.com", dns_type_a), "203.0.113.66");
}

TEST_F(dns_resolver_test, answers_from_other_sources_are_refused) {
  str query = ask("host.example.com", dns_type_a);
  // Correct in id, question and record, so only the sender can make the resolver refuse it. The
  // same bytes are accepted at the end, when they come from the configured server.
  std::string answer = header(id_of(query), 1, 1) + question("host.example.com", 1) +
                       record(wire_name("host.example.com"), 1, 300, a_rdata(203, 0, 113, 9));
  server other_port, other_address;
  ASSERT_TRUE(other_port.open("127.0.0.1"));
  ASSERT_TRUE(other_port.send(answer, resolver_port));
  dns_poll_sockets(2000);
  // Opened on the same port number as the real server, so that the address alone differs; the
  // server before it differed in the port alone.
  ASSERT_TRUE(other_address.open("127.0.0.2", ns.port));
  ASSERT_TRUE(other_address.send(answer, resolver_port));
  dns_poll_sockets(2000);
  EXPECT_TRUE(finished.empty());
  EXPECT_EQ(cached("host.example.com", dns_type_a), "<none>");
  deliver(answer);
  EXPECT_EQ(cached("host.example.com", dns_type_a), "203.0.113.9");
}

TEST_F(dns_resolver_test, only_the_questions_cname_chain_is_cached) {
  str query = ask("www.example.com", dns_type_a);
  deliver(header(id_of(query), 1, 4) + question("www.example.com", 1) +
          record(wire_name("www.example.com"), 5, 300, wire_name("cdn.example.net")) +
          record(wire_name("cdn.example.net"), 1, 300, a_rdata(192, 0, 2, 44)) +
          record(wire_name("bank.example.org"), 1, 300, a_rdata(203, 0, 113, 1)) +
          record(wire_name("bank.example.org"), 5, 300, wire_name("evil.example.net")));
  EXPECT_EQ(cached("www.example.com", dns_type_a), "192.0.2.44");
  EXPECT_EQ(cached("bank.example.org", dns_type_a), "<none>");
  EXPECT_EQ(cached("bank.example.org", dns_type_cname), "<none>");
}

TEST_F(dns_resolver_test, cname_cycles_end) {
  // In an answer: a -> b -> a, with nothing else.
  str query = ask("a.example.com", dns_type_a);
  deliver(header(id_of(query), 1, 2) + question("a.example.com", 1) +
          record(wire_name("a.example.com"), 5, 300, wire_name("b.example.com")) +
          record(wire_name("b.example.com"), 5, 300, wire_name("a.example.com")));
  // The cycle must not leave the caller waiting: the callback runs even though no address was
  // found.
  EXPECT_EQ(finished.size(), 1u);
  // In the cache: lookups stop and report nothing; resolve_cname returns a name of the cycle.
  EXPECT_EQ(cached("a.example.com", dns_type_a), "<none>");
  std::string end = text(dns_services.resolve_cname(str("a.example.com")));
  EXPECT_TRUE(end == "a.example.com" || end == "b.example.com") << end;
  // The shortest cycle, an alias of itself, must end as well.
  dns_services.add_entry(str("self.example.com"), str("self.example.com"), 60, dns_type_cname);
  EXPECT_EQ(text(dns_services.resolve_cname(str("self.example.com"))), "self.example.com");
  EXPECT_EQ(cached("self.example.com", dns_type_a), "<none>");
}

TEST_F(dns_resolver_test, search_domain_and_spelling) {
  use_resolv_conf("nameserver 127.0.0.1\nsearch example.com\n");
  dns_services.add_entry(str("host.example.com"), str("192.0.2.5"), 60, dns_type_a);
  // A name of one label gets the search domain appended, so "host" finds the entry of
  // host.example.com. The fully spelled name finds it too, whatever its capitals and final dot.
  EXPECT_EQ(cached("host", dns_type_a), "192.0.2.5");
  EXPECT_EQ(cached("Host.Example.COM.", dns_type_a), "192.0.2.5");
  EXPECT_EQ(cached("host.example.com.example.com", dns_type_a), "<none>");
  str query = ask("mail", dns_type_a);
  str name;
  int32_t next = 0;
  // The question's name follows the 12-byte header, so this reads what was really sent.
  ASSERT_TRUE(dns_read_name(query, 12, name, next));
  EXPECT_EQ(text(name), "mail.example.com");
}

TEST_F(dns_resolver_test, requests_for_empty_names_are_dropped) {
  net_test::log_capture log;
  // The name holds only a blank piece, so nothing remains of it in canonical form and the request
  // ends without a query.
  dns_services.request(str(" . "), dns_type_a, callback(&note_done, str("never")));
  EXPECT_TRUE(ns.drain().empty());
  EXPECT_TRUE(log.has("DNS: Cannot resolve empty DNS address"));
  // Address literals are returned as they are, IPv6 in its brackets, and cause no query.
  EXPECT_EQ(text(dns_resolve_blocking(str("192.0.2.1"))), "192.0.2.1");
  EXPECT_EQ(text(dns_resolve_blocking(str("[2001:db8::1]"))), "[2001:db8::1]");
  EXPECT_TRUE(ns.drain().empty());
}

TEST_F(dns_resolver_test, request_ids_are_unpredictable) {
  // Sequential ids would let an off-path sender guess the next one (RFC 5452 4.3).
  std::vector<int> ids;
  char const* names[] = {"a.test", "b.test", "c.test", "d.test", "e.test", "f.test"};
  for (char const* n : names) ids.push_back(id_of(ask(n, dns_type_a)));
  // Six ids make five neighbouring pairs. A random id may follow its predecessor by chance, so the
  // test fails only if all five pairs are sequential. Zero is excluded because pending_id returns
  // it for a name with no request.
  int sequential = 0;
  for (size_t i = 1; i < ids.size(); i++) sequential += ids[i] == ids[i - 1] + 1;
  for (int id : ids) EXPECT_NE(id, 0);
  EXPECT_LT(sequential, 5);
}

}  // namespace

namespace {

TEST(dns_sockets, client_ports_are_drawn_at_random) {
  system_ipv4 = true;
  system_ipv6 = false;
  std::vector<int> ports;
  for (int i = 0; i < 3; i++) {
    // The socket is closed first so that each round opens it anew and draws another port.
    dns_port4.close();
    ASSERT_TRUE(dns_open_sockets());
    ports.push_back(dns_port4.local_port());
    EXPECT_GE(ports.back(), 10000);
    EXPECT_LT(ports.back(), 60000);
  }
  // Two equal ports are tolerated, as chance can produce them. Three equal ones would, with even
  // draws from 50000 ports, come about once in 2.5 billion runs.
  EXPECT_FALSE(ports[0] == ports[1] && ports[1] == ports[2]);
}

}  // namespace
