// Helpers for the bus tests: taking what the writers and builders posted, and the message bodies
// inside those envelopes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus/bus.h"
#include "core/str.h"

namespace bus_test {

inline std::string text_of(str const& value) {
  return std::string(value.data(), size_t(value.length()));
}

// Removes and returns every envelope waiting in srv_queue.
inline std::vector<std::string> take_srv_queue() {
  std::vector<std::string> out;
  mutex_guard hold(srv_queue_mutex);
  for (str const& e : srv_queue) out.push_back(text_of(e));
  srv_queue.clear();
  return out;
}

// Removes and returns every envelope waiting in ctrl_queue.
inline std::vector<std::string> take_ctrl_queue() {
  std::vector<std::string> out;
  mutex_guard hold(ctrl_queue_mutex);
  for (bus_entry const& e : ctrl_queue) out.push_back(text_of(e.envelope));
  ctrl_queue.clear();
  ctrl_queue_network_waiting = 0;
  return out;
}

inline std::string const envelope_head =
    "<env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:sns=\"http://www.velmora.org/pbx\"><env:Body>";
inline std::string const envelope_tail = "</env:Body></env:Envelope>\r\n";

// The message element of an envelope the bus wrote; the whole text when it is not one.
inline std::string body_of(std::string const& envelope) {
  if (envelope.compare(0, envelope_head.size(), envelope_head) != 0) return envelope;
  if (envelope.size() < envelope_head.size() + envelope_tail.size()) return envelope;
  if (envelope.compare(envelope.size() - envelope_tail.size(), envelope_tail.size(),
                       envelope_tail) != 0)
    return envelope;
  return envelope.substr(envelope_head.size(),
                         envelope.size() - envelope_head.size() - envelope_tail.size());
}

// Posted by exactly one call: the single envelope's message element.
inline std::string only_srv_body() {
  auto all = take_srv_queue();
  EXPECT_EQ(all.size(), 1u);
  return all.empty() ? std::string() : body_of(all.front());
}
inline std::string only_ctrl_body() {
  auto all = take_ctrl_queue();
  EXPECT_EQ(all.size(), 1u);
  return all.empty() ? std::string() : body_of(all.front());
}

}  // namespace bus_test
