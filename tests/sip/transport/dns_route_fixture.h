// A packet stand-in for the route step tests: its own step list, pass count, failure and
// Request-URI, and a direct-step handler that only records where the packet would have gone
// (and goes on, so every alternative shows). route_fixture adds a resolver cache filled by the
// test; the interop tests route the same stand-in through a real DNS server.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/dns_message.h"
#include "net/dns_resolver.h"
#include "net/network_config.h"
#include "sip/transport/dns_route.h"
#include "tests/net/log_capture.h"

namespace route_test {

inline std::vector<std::string> directs;  // direct steps reached, in order
inline std::vector<int> resumed;          // packet numbers the resolver resumed

inline bool record_direct(route_context& context, str const& step) {
  directs.emplace_back(step.data(), static_cast<size_t>(step.length()));
  route_pop_step(context);
  return false;
}

inline void record_resume(int number) { resumed.push_back(number); }

inline std::vector<std::string> texts(route_step_list const& steps) {
  std::vector<std::string> out;
  for (str const& s : steps) out.emplace_back(s.data(), static_cast<size_t>(s.length()));
  return out;
}

// The packet's side of a route: its step list, pass count, failure and Request-URI, and the
// context that points at them (so it is neither copied nor moved). Starting one forgets the
// direct steps and resumes recorded so far.
struct route_packet {
  route_step_list steps;
  int passes = 0;
  int failure_code = 404;
  str failure_reason = str("Not Found");
  sip_uri request_uri;
  route_context context;

  route_packet(int number, char const* uri) : request_uri(str(uri)) {
    directs.clear();
    resumed.clear();
    context.number = number;
    context.steps = &steps;
    context.route_passes = &passes;
    context.failure_code = &failure_code;
    context.failure_reason = &failure_reason;
    context.request_uri = &request_uri;
    context.method = str("INVITE");
    context.resume = &record_resume;
  }
  route_packet(route_packet const&) = delete;
  route_packet& operator=(route_packet const&) = delete;
};

class route_fixture : public ::testing::Test, protected route_packet {
protected:
  route_fixture() : route_packet(-3, "sip:+4930123@example.com") {}
  void SetUp() override {
    dns_services.clear();
    system_ipv4 = true;
    system_ipv6 = true;
  }
  void TearDown() override {
    dns_services.clear();
    system_ipv4 = false;
    system_ipv6 = false;
  }

  void cache(char const* name, int type, char const* value) {
    dns_services.add_entry(str(name), str(value), 300, type);
  }
  // Runs the steps until a handler stops, recording every direct step on the way.
  route_result run(std::vector<char const*> const& initial) {
    for (char const* s : initial) steps.push_back(str(s));
    return run_route_steps(context, &record_direct);
  }

  net_test::log_capture log;
};

}  // namespace route_test
