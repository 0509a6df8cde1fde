// Fuzz target for the XML reader: any bytes as a document, walked level by level the way the
// store and the bus read their files; plus the round trip of any bytes as an attribute value and
// a text through the writer.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/xml_element.h"

namespace {

void walk(xml_element const& element, int depth, int& budget) {
  (void)element.attribute("id");
  (void)element.attribute("value");
  (void)element.decoded_body();
  (void)element.to_text(depth == 0);
  str rest = element.body();
  while (!rest.is_empty() && budget-- > 0) {
    xml_element child(xml_next_element(rest), 0);
    if (depth < 16) walk(child, depth + 1, budget);
  }
}

void check_round_trip(str const& value) {
  xml_element root;
  root.set_name(str("r"));
  xml_element leaf(str("v"), value);
  leaf.add_attribute(str("a"), value);
  root.add_child(leaf);
  xml_element back(root.to_text(true), 1);
  str rest = back.body();
  xml_element child(xml_next_element(rest), 0);
  if (!child.name().equals_bytes("v", 1) || child.attribute("a") != value ||
      child.decoded_body() != value || !rest.is_empty())
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  str text(data, int(size));
  int budget = 2000;
  walk(xml_element(text, 1), 0, budget);
  str stream = text;
  for (int i = 0; i < 1000 && !xml_cut_element(stream).is_empty(); i++) {}
  (void)xml_decode_entities(text);
  (void)xml_unquote(text);
  check_round_trip(text);
  return 0;
}
