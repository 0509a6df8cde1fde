// The SOAP documents the exchange posts to an outside application server: the calling-card
// login, credit and charge record, the IVR node's input, and the agent group's queue. Each
// builder returns the whole document, one sns request element inside soap_envelope, with no
// white space between elements. Values are XML-escaped except where a comment says "as is"; an
// optional element is left out when its value is empty. The senders pick the URL, the
// SOAPAction header and the content type (see the sending applications).
//
// Pure functions: no state, no logging; any thread.
#pragma once

#include <map>
#include <vector>

#include "core/str.h"

[[nodiscard]] str soap_calling_card_login_request(str const& call_id, str const& unique_id,
                                                  str const& account, str const& from,
                                                  str const& to);
// The three parameters are optional.
[[nodiscard]] str soap_calling_card_credit_request(str const& call_id, str const& unique_id,
                                                   str const& account, str const& destination,
                                                   str const& from, str const& to,
                                                   str const& param1, str const& param2,
                                                   str const& param3);
// The duration (whole seconds) is optional and written as is.
[[nodiscard]] str soap_calling_card_cdr_request(str const& call_id, str const& unique_id,
                                                str const& destination, str const& from,
                                                str const& to, str const& duration);
[[nodiscard]] str ivr_input_request(str const& call_id, str const& output, str const& from,
                                    str const& to, str const& ip_address);

// One call waiting in an agent group, as the group reports it.
struct acd_queued_call {
  str call_id;
  str from;
  str to;
  int seconds = 0;  // waiting time
  str state;        // written as is: a state name
  str extension;    // optional: "alias@domain" of the call's extension (escaped)
  str agent;        // optional: the agent's primary alias (escaped)
};

// Queue, then CallID .. Agent once per call, with no element around each call.
[[nodiscard]] str build_acd_welcome(str const& queue, std::vector<acd_queued_call> const& calls);
[[nodiscard]] str build_acd_available(str const& call_id, str const& queue, str const& agent,
                                      str const& from, str const& to);

// An application server's answer: the decoded texts of the children of the element whose local
// name is `answer` (case ignored) in the Body of an Envelope, keyed by their lowered local
// names; a later child of the same name overrides an earlier one, the prefix of a name does not
// count. False, with `fields` empty, when the body is no Envelope or holds no such answer.
// The body is walked without a tree, so any size that reached us is read in one pass.
[[nodiscard]] bool read_soap_answer(str const& body, char const* answer,
                                    std::map<str, str>& fields);
