// Fuzz target for the internal control bus: any bytes as an envelope, dispatched by both halves
// with every handler reading its fields the way real handlers do; plus the round trip of any
// bytes as a field value through an event writer, the control dispatcher and the field reader.
#include <cstdint>
#include <cstdlib>

#include "bus/bus.h"
#include "bus/events.h"

namespace {

int handled = 0;

// Reads fields the way every handler does: single values, repeated ones, numbers, attributes.
void read_fields(str const& body) {
  handled++;
  bus_fields f(body);
  (void)f.text("CallID");
  (void)f.text("Call-ID");
  (void)f.number("StateCode");
  (void)f.unsigned_number("CSeq");
  (void)f.flag("Found");
  (void)f.all("ID");
  (void)f.attribute("OtherHeader", "name");
  for (int i = 0; i < f.count(); i++) {
    (void)f.name(i);
    (void)f.value(i);
    (void)f.attribute(i, "name");
  }
}

str last_value;
void keep_file(str const& body) { last_value = bus_fields(body).text("File"); }

// Both tables hold nothing but handler pointers, so they can be filled as arrays.
static_assert(sizeof(srv_handler_table) % sizeof(bus_handler) == 0);
static_assert(sizeof(ctrl_handler_table) % sizeof(bus_handler) == 0);
void fill(bus_handler handler) {
  bus_handler* srv = reinterpret_cast<bus_handler*>(&srv_handlers);
  for (size_t i = 0; i < sizeof srv_handlers / sizeof(bus_handler); i++) srv[i] = handler;
  bus_handler* ctrl = reinterpret_cast<bus_handler*>(&ctrl_handlers);
  for (size_t i = 0; i < sizeof ctrl_handlers / sizeof(bus_handler); i++) ctrl[i] = handler;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  str text(data, int(size));
  fill(read_fields);
  (void)srv_dispatch(text);
  ctrl_dispatch(text);
  (void)xml_local_name(text);

  // Whatever the bytes, a value written by the bus reads back unchanged.
  srv_send_dialog_eof(str("c#1"), text);
  str envelope = std::move(ctrl_queue.back().envelope);
  ctrl_queue.clear();
  ctrl_queue_network_waiting = 0;
  fill(nullptr);
  ctrl_handlers.ctrl_on_dialog_eof = keep_file;
  last_value = str("unset");
  ctrl_dispatch(envelope);
  if (last_value != text) abort();
  return 0;
}
