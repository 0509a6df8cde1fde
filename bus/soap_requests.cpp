#include "bus/soap_requests.h"

#include "bus/bus.h"
#include "core/xml_element.h"

namespace {

// Builds one request element; every child is appended in document order.
class request_writer {
public:
  explicit request_writer(char const* name) : name_(name) {
    out_ += "<sns:";
    out_ += name_;
    out_ += ">";
  }
  request_writer& escaped(char const* element, str const& value) {
    return as_is(element, xml_escape(value));
  }
  request_writer& optional_escaped(char const* element, str const& value) {
    return value.is_empty() ? *this : escaped(element, value);
  }
  request_writer& as_is(char const* element, str const& value) {
    out_ += "<";
    out_ += element;
    out_ += ">";
    out_ += value;
    out_ += "</";
    out_ += element;
    out_ += ">";
    return *this;
  }
  request_writer& optional_as_is(char const* element, str const& value) {
    return value.is_empty() ? *this : as_is(element, value);
  }
  str finish() {
    out_ += "</sns:";
    out_ += name_;
    out_ += ">";
    return soap_envelope(out_);
  }

private:
  char const* name_;
  str out_;
};

}  // namespace

str soap_calling_card_login_request(str const& call_id, str const& unique_id, str const& account,
                                    str const& from, str const& to) {
  return request_writer("CallingCardLogin")
      .escaped("CallID", call_id)
      .escaped("UniqueID", unique_id)
      .escaped("Account", account)
      .escaped("From", from)
      .escaped("To", to)
      .finish();
}

str soap_calling_card_credit_request(str const& call_id, str const& unique_id, str const& account,
                                     str const& destination, str const& from, str const& to,
                                     str const& param1, str const& param2, str const& param3) {
  return request_writer("CallingCardCredit")
      .escaped("CallID", call_id)
      .escaped("UniqueID", unique_id)
      .escaped("Account", account)
      .escaped("From", from)
      .escaped("To", to)
      .escaped("Destination", destination)
      .optional_escaped("Parameter1", param1)
      .optional_escaped("Parameter2", param2)
      .optional_escaped("Parameter3", param3)
      .finish();
}

str soap_calling_card_cdr_request(str const& call_id, str const& unique_id, str const& destination,
                                  str const& from, str const& to, str const& duration) {
  return request_writer("CallingCardCDR")
      .escaped("CallID", call_id)
      .escaped("UniqueID", unique_id)
      .escaped("From", from)
      .escaped("To", to)
      .escaped("Destination", destination)
      .optional_as_is("Duration", duration)
      .finish();
}

str ivr_input_request(str const& call_id, str const& output, str const& from, str const& to,
                      str const& ip_address) {
  return request_writer("IVRInput")
      .escaped("CallID", call_id)
      .escaped("Output", output)
      .escaped("From", from)
      .escaped("To", to)
      .escaped("IpAdr", ip_address)
      .finish();
}

str build_acd_welcome(str const& queue, std::vector<acd_queued_call> const& calls) {
  request_writer w("ACDWelcome");
  w.escaped("Queue", queue);
  for (acd_queued_call const& c : calls)
    w.escaped("CallID", c.call_id)
        .escaped("From", c.from)
        .escaped("To", c.to)
        .as_is("Duration", str(c.seconds, 0))
        .as_is("State", c.state)
        .optional_escaped("Extension", c.extension)
        .optional_escaped("Agent", c.agent);
  return w.finish();
}

str build_acd_available(str const& call_id, str const& queue, str const& agent, str const& from,
                        str const& to) {
  return request_writer("ACDAvailable")
      .escaped("CallID", call_id)
      .escaped("From", from)
      .escaped("To", to)
      .escaped("Queue", queue)
      .escaped("Agent", agent)
      .finish();
}

namespace {

bool has_local_name(xml_element const& e, char const* name) {
  return xml_local_name(e.name()).equals_nocase_cstr(name);
}

}  // namespace

bool read_soap_answer(str const& body, char const* answer, std::map<str, str>& fields) {
  fields.clear();
  xml_element root(body, 1);
  if (!has_local_name(root, "Envelope")) return false;
  bool found = false;
  str bodies = root.body();
  while (!bodies.is_empty()) {
    xml_element soap_body(xml_next_element(bodies), 0);
    if (!has_local_name(soap_body, "Body")) continue;
    str elements = soap_body.body();
    while (!elements.is_empty()) {
      xml_element element(xml_next_element(elements), 0);
      if (!has_local_name(element, answer)) continue;
      found = true;
      str children = element.body();
      while (!children.is_empty()) {
        xml_element child(xml_next_element(children), 0);
        if (child.name().is_empty()) continue;
        fields[xml_local_name(child.name()).to_lower()] = child.decoded_body();
      }
    }
  }
  return found;
}
