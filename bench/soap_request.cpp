// The SOAP API's entry on a typical provisioning read: a DBGet of three columns of one row in
// an envelope with prefixes, served whole (parse, dispatch, store read, escaped answer in its
// envelope) against libxml2 (xmlReadMemory) and expat only parsing the same bytes and collecting
// the field texts. An integration polling the store sends such requests by the hundred.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench/ratio_reporter.h"
#include "soap/soap_requests.h"
#include "store/schema.h"
#include "store/settings.h"

namespace {

// Shared by all three benchmarks. It has no white space between elements, so the only character
// data is the six field texts, 43 bytes in all, and both reference parsers arrive at that same
// sum.
std::string const request =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope xmlns:soap=\"http://schemas."
    "xmlsoap.org/soap/envelope/\"><soap:Header><invokeID>17</invokeID></soap:Header><soap:Body>"
    "<sns:DBGet xmlns:sns=\"http://www.velmora.org/pbx\"><sns:Table>extensions</sns:Table>"
    "<sns:Index>7</sns:Index><sns:Column><sns:Name>first_name</sns:Name></sns:Column>"
    "<sns:Column><sns:Name>display_name</sns:Name></sns:Column><sns:Column><sns:Name>password"
    "</sns:Name></sns:Column></sns:DBGet></soap:Body></soap:Envelope>";

// The library may enter a benchmark function several times, so the static flag keeps the setup to
// one run per process.
void prepare_store() {
  static bool done = false;
  if (done) return;
  done = true;
  char dir[] = "/tmp/velmora-bench-soap-XXXXXX";
  // mkdtemp fills in the X's in place, hence the writable array. The change of directory comes
  // before the loads, so relative paths opened from here on resolve in the new directory; if
  // either call fails, the program aborts.
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0) std::abort();
  load_settings();
  load_database();
  // These values contain &, quotes and angle brackets, so the answer has characters that XML must
  // escape.
  extensions.set(7, str("first_name"), str("Ann & \"Bo\""));
  extensions.set(7, str("display_name"), str("<Sales>"));
  extensions.set(7, str("password"), str("s3cret"), true);
}

// The store is filled before timing starts. Status, reason and answer are new for each request, so
// nothing carries over between iterations.
void BM_db_get_ours(benchmark::State& state) {
  prepare_store();
  str text(request.data(), int(request.size()));
  size_t bytes = 0;
  for (auto _ : state) {
    int code = 200;
    str reason, answer;
    handle_soap_request(text, code, reason, answer);
    bytes += size_t(answer.length());
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_db_get_ours);

// libxml2: the document, down through Body and the request to every leaf's text.
size_t leaf_texts(xmlNodePtr node, int depth) {
  size_t seen = 0;
  for (xmlNodePtr child = node->children; child; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    bool leaf = true;
    // An element counts as a leaf when it has no element children; text children do not matter.
    for (xmlNodePtr c = child->children; c; c = c->next)
      if (c->type == XML_ELEMENT_NODE) leaf = false;
    if (leaf) {
      // Returns a newly allocated copy, which the caller must release with xmlFree.
      xmlChar* text = xmlNodeGetContent(child);
      if (text != nullptr) {
        seen += size_t(xmlStrlen(text));
        xmlFree(text);
      }
    } else if (depth < 8) {
      seen += leaf_texts(child, depth + 1);
    }
  }
  return seen;
}

void BM_db_get_ref(benchmark::State& state) {
  for (auto _ : state) {
    // Builds a full tree on each iteration and frees it again, both inside the timing.
    // XML_PARSE_NONET forbids network access while parsing.
    xmlDocPtr doc = xmlReadMemory(request.data(), int(request.size()), nullptr, nullptr,
                                  XML_PARSE_NONET);
    size_t seen = doc != nullptr ? leaf_texts(xmlDocGetRootElement(doc), 0) : 0;
    if (doc != nullptr) xmlFreeDoc(doc);
    benchmark::DoNotOptimize(seen);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_db_get_ref);

struct expat_texts {
  size_t seen = 0;
};
// Expat may deliver one text in several pieces, so the lengths are added up.
void on_text(void* data, XML_Char const*, int length) {
  static_cast<expat_texts*>(data)->seen += size_t(length);
}

void BM_db_get_expat(benchmark::State& state) {
  XML_Parser parser = XML_ParserCreateNS(nullptr, ':');
  for (auto _ : state) {
    expat_texts t;
    // One parser is reused, which keeps its creation out of the timing. The reset also clears the
    // user data and handlers, so both are set again after it. The final 1 passed to XML_Parse
    // marks the buffer as the whole document.
    XML_ParserReset(parser, nullptr);
    XML_SetUserData(parser, &t);
    XML_SetCharacterDataHandler(parser, on_text);
    XML_Parse(parser, request.data(), int(request.size()), 1);
    benchmark::DoNotOptimize(t.seen);
  }
  XML_ParserFree(parser);
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_db_get_expat);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nours (whole request served) against the references (parse only)\n");
  // The names must equal the registered ones exactly. A benchmark left out by a filter has time 0,
  // and its line is then not printed.
  reporter.print_ratio("DBGet vs libxml2", "BM_db_get_ours", "BM_db_get_ref");
  reporter.print_ratio("DBGet vs expat", "BM_db_get_ours", "BM_db_get_expat");
  benchmark::Shutdown();
  return 0;
}
