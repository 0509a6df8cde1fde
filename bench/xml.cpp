// XML reading as the exchange does it: a bus message cut and parsed level by level, and a
// 200-row table document read row by row; against expat parsing the same text and collecting
// the same names, attributes and texts.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "core/xml_element.h"

namespace {

std::string const bus_message =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
    "<CallUpdate call=\"1842\" leg=\"2\" state=\"connected\">"
    "<from>&quot;Alice Smith&quot; &lt;sip:41@pbx.example.com&gt;;tag=8a7f3c</from>"
    "<to>&lt;sip:42@pbx.example.com&gt;;tag=19be02</to>"
    "<callid>c3f1a0b4-77d2-4d1e-9b8e-2f7c1d6a5e90@10.0.0.5</callid>"
    "<codec name=\"PCMA\" pt=\"8\" ptime=\"20\"/><media addr=\"10.0.0.5\" port=\"40012\"/>"
    "<started>1765800000</started></CallUpdate></soap:Body></soap:Envelope>";

// The aliases run from 101 to 300. Each name holds an &amp; so that both readers have an entity to
// decode, and forward_busy stays empty to cover a field without text.
std::string make_rows() {
  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<table name=\"extensions\">";
  for (int i = 1; i <= 200; i++) {
    std::string n = std::to_string(i);
    out += "<row id=\"" + n + "\"><alias>" + std::to_string(100 + i) + "</alias><name>User " + n +
           " &amp; Co</name><password>pw" + n +
           "</password><domain>3</domain>"
           "<mailbox>true</mailbox><forward_busy></forward_busy><tz>Europe/Berlin</tz></row>";
  }
  return out + "</table>";
}
std::string const rows = make_rows();

// Reads every element below the root the way the store and bus readers do, down to `levels`.
size_t read_ours(str const& body, int levels) {
  size_t seen = 0;
  str rest = body;
  while (!rest.is_empty()) {
    // The loop ends only because xml_next_element takes the element it returns off the front of
    // rest.
    xml_element child(xml_next_element(rest), 0);
    // A piece without a name adds nothing to the sum, but the elements after it are still read.
    if (child.name().is_empty()) continue;
    seen += child.attributes.size();
    // An entry is cut at its '=' to get the name, and the value is then looked up by that name.
    for (str const& entry : child.attributes)
      seen += size_t(child.attribute(entry.field(0, '=')).length());
    // Text is decoded only at the last level; above it, a body is just cut into its children.
    if (levels > 1)
      seen += read_ours(child.body(), levels - 1);
    else
      seen += size_t(child.decoded_body().length());
  }
  return seen;
}

struct collector {
  size_t seen = 0;
  std::vector<std::string> names;
  std::string text;
};

void on_start(void* data, XML_Char const* name, XML_Char const** attributes) {
  auto* c = static_cast<collector*>(data);
  c->names.emplace_back(name);
  // Expat passes names and values in turn, ended by a null, hence the step of 2. The codec element
  // with PCMA, 8 and 20 adds 5 + 2 + 3 = 10.
  for (int i = 0; attributes[i]; i += 2) c->seen += 1 + std::string(attributes[i + 1]).size();
}
void on_end(void* data, XML_Char const*) {
  auto* c = static_cast<collector*>(data);
  c->seen += c->text.size();
  // Without the clear, the next end tag would count this text again.
  c->text.clear();
}
void on_text(void* data, XML_Char const* text, int length) {
  // Expat may deliver one text in several calls, for instance around an entity, so the pieces are
  // appended.
  static_cast<collector*>(data)->text.append(text, size_t(length));
}

size_t read_expat(XML_Parser parser, std::string const& text) {
  collector c;
  // A finished parser takes no new document until it is reset. The reset also drops the handlers
  // and user data, so they are set again for every parse.
  XML_ParserReset(parser, nullptr);
  XML_SetUserData(parser, &c);
  XML_SetElementHandler(parser, on_start, on_end);
  XML_SetCharacterDataHandler(parser, on_text);
  XML_Parse(parser, text.data(), int(text.size()), 1);
  return c.seen;
}

void BM_bus_message_ours(benchmark::State& state) {
  str text(bus_message.data(), int(bus_message.size()));
  for (auto _ : state) {
    xml_element envelope(text, 1);
    // The three levels are soap:Body, CallUpdate and its fields.
    benchmark::DoNotOptimize(read_ours(envelope.body(), 3));
  }
}
BENCHMARK(BM_bus_message_ours);

void BM_bus_message_ref(benchmark::State& state) {
  // Created once outside the loop, so its set-up is not timed.
  XML_Parser parser = XML_ParserCreate(nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(read_expat(parser, bus_message));
  XML_ParserFree(parser);
}
BENCHMARK(BM_bus_message_ref);

void BM_rows_200_ours(benchmark::State& state) {
  str text(rows.data(), int(rows.size()));
  for (auto _ : state) {
    xml_element table(text, 1);
    // Two levels: the rows, then their columns.
    benchmark::DoNotOptimize(read_ours(table.body(), 2));
  }
}
BENCHMARK(BM_rows_200_ours);

void BM_rows_200_ref(benchmark::State& state) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(read_expat(parser, rows));
  XML_ParserFree(parser);
}
BENCHMARK(BM_rows_200_ref);

}  // namespace

VELMORA_BENCHMARK_MAIN_WITH_RATIOS()
