// The internal control bus on the call path: a typical DialogResponse (server half to control
// half) and SetDialogState (control half to server half) built by their writer, posted, drained
// and read field by field by a handler; against libxml2 (xmlReadMemory) and expat parsing the
// same envelope bytes and collecting the same field texts. A call produces 10 to 20 such
// messages, so the whole round trip should stay within a few microseconds.
//
// Scenarios: *_round_trip_ours builds, posts, drains and reads; *_read_ours only dispatches and
// reads an envelope already built, the work that the references do.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdio>
#include <string>

#include "bench/ratio_reporter.h"
#include "bus/bus.h"
#include "bus/commands.h"
#include "bus/events.h"
#include "core/timer.h"

namespace {

// Both readers add lengths, numbers and flags to this sum. It runs on over all iterations and is
// not reset between benchmarks.
size_t field_bytes = 0;

// Installed as the handler of DialogResponse and given the message body. The call's key is named
// Call-ID in this message but CallID in SetDialogState, so the two readers cannot share their
// field names.
void read_dialog_response(str const& body) {
  bus_fields f(body);
  field_bytes += size_t(f.text("Call-ID").length());
  field_bytes += f.unsigned_number("CSeq");
  field_bytes += size_t(f.number("Code"));
  field_bytes += size_t(f.text("Method").length());
  field_bytes += size_t(f.text("State").length());
  field_bytes += size_t(f.text("Redirect").length());
  field_bytes += size_t(f.text("Explanation").length());
  field_bytes += f.flag("HasSdp") ? 1 : 0;
}

void read_dialog_state(str const& body) {
  bus_fields f(body);
  field_bytes += size_t(f.text("CallID").length());
  field_bytes += size_t(f.text("PlayFile").length());
  field_bytes += f.flag("PlayLoop") ? 1 : 0;
  field_bytes += f.flag("PlayAlert") ? 1 : 0;
  field_bytes += size_t(f.text("ConfDest").length());
  field_bytes += f.flag("AnalyseDTMF") ? 1 : 0;
  field_bytes += size_t(f.number("StateCode"));
  field_bytes += size_t(f.text("StateReason").length());
}

str const call_key("3c2f7a1e9b04d8e6@10.0.0.5#8a7f3c21");

void send_dialog_response() {
  // The texts are static so that they are built on the first call only, and the loop times the
  // writer and not the making of its arguments.
  static str const explanation("Ringing"), method("INVITE"), state("sendrecv");
  static str const redirect("<sip:42@10.0.0.7:5060;transport=udp>");
  srv_send_dialog_response(call_key, 180, explanation, 4711, method, state, redirect, true);
}

void send_dialog_state() {
  static str const play("audio_en/ringback.wav audio_moh/moh.wav"), reason("Ringing");
  ctrl_send_set_dialog_state(call_key, play, true, false, str(), true, 180, reason, str());
}

// The envelope a writer posts, taken off its queue.
std::string built(bool event) {
  // True selects the DialogResponse, which lands in ctrl_queue, and false the SetDialogState,
  // which lands in srv_queue. The entries differ: those of ctrl_queue carry the text in their
  // envelope member, those of srv_queue are the text itself.
  if (event) {
    send_dialog_response();
    // The bytes are copied out before the queue is cleared, because clearing destroys the entry
    // they live in.
    std::string out(ctrl_queue.back().envelope.data(), size_t(ctrl_queue.back().envelope.length()));
    ctrl_queue.clear();
    // This counter belongs to the queue, which is emptied here by hand and not by hadrune_soap, so
    // it is put back to zero as well.
    ctrl_queue_network_waiting = 0;
    return out;
  }
  send_dialog_state();
  std::string out(srv_queue.back().data(), size_t(srv_queue.back().length()));
  srv_queue.clear();
  return out;
}

void BM_dialog_response_round_trip_ours(benchmark::State& state) {
  // The handler has to be in place before the first drain, since the fields are read inside it.
  ctrl_handlers.ctrl_on_dialog_response = read_dialog_response;
  for (auto _ : state) {
    send_dialog_response();
    // Post and drain alternate on this one thread, so the messages do not pile up from one
    // iteration to the next.
    hadrune_soap();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  // Runs once after the loop, when the timing has already stopped.
  http_thread_queue.run_first();
}
BENCHMARK(BM_dialog_response_round_trip_ours);

// Stands in for the hook srv_drain_gap, so that whatever is done between drained messages adds
// nothing to the measured round trip.
void no_gap(bool) {}

void BM_set_dialog_state_round_trip_ours(benchmark::State& state) {
  srv_handlers.soap_set_dialog_state = read_dialog_state;
  srv_drain_gap = no_gap;
  for (auto _ : state) {
    send_dialog_state();
    morlet_soap();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  sip_thread_queue.run_first();
}
BENCHMARK(BM_set_dialog_state_round_trip_ours);

void BM_dialog_response_read_ours(benchmark::State& state) {
  ctrl_handlers.ctrl_on_dialog_response = read_dialog_response;
  // The envelope is built once before the loop and its queue is left empty; the loop then times
  // only the dispatch and the handler's reads.
  std::string bytes = built(true);
  str envelope(bytes.data(), int(bytes.size()));
  for (auto _ : state) ctrl_dispatch(envelope);
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_dialog_response_read_ours);

void BM_set_dialog_state_read_ours(benchmark::State& state) {
  srv_handlers.soap_set_dialog_state = read_dialog_state;
  std::string bytes = built(false);
  str envelope(bytes.data(), int(bytes.size()));
  for (auto _ : state) benchmark::DoNotOptimize(srv_dispatch(envelope));
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_set_dialog_state_read_ours);

// libxml2: the envelope as a document, down to the message element, each field's text.
size_t read_libxml2(std::string const& bytes) {
  // XML_PARSE_NONET keeps the parser from fetching anything over the network. Text that is not
  // well-formed gives a null document, and the function then returns 0.
  xmlDocPtr doc = xmlReadMemory(bytes.data(), int(bytes.size()), nullptr, nullptr, XML_PARSE_NONET);
  size_t seen = 0;
  if (doc != nullptr) {
    xmlNodePtr root = xmlDocGetRootElement(doc);
    // The fields sit on the fourth level: root, body, message, field. Each loop walks the siblings
    // of one level and passes over nodes that are not elements, such as white space between tags.
    for (xmlNodePtr body = root ? root->children : nullptr; body; body = body->next) {
      if (body->type != XML_ELEMENT_NODE) continue;
      for (xmlNodePtr message = body->children; message; message = message->next) {
        if (message->type != XML_ELEMENT_NODE) continue;
        for (xmlNodePtr field = message->children; field; field = field->next) {
          if (field->type != XML_ELEMENT_NODE) continue;
          // The content comes back as a fresh copy, which has to be released with xmlFree for
          // every field.
          xmlChar* text = xmlNodeGetContent(field);
          if (text != nullptr) {
            // Text and name lengths are both counted, as on_end does for expat, so the two
            // references collect the same things.
            seen += xmlStrlen(text) + xmlStrlen(field->name);
            xmlFree(text);
          }
        }
      }
    }
    xmlFreeDoc(doc);
  }
  return seen;
}

// State that the expat callbacks share while one message is parsed. The depth counts the open
// elements: root 1, body 2, message 3, field 4.
struct expat_fields {
  int depth = 0;
  size_t seen = 0;
  std::string text;
};

void on_start(void* data, XML_Char const*, XML_Char const**) {
  auto* c = static_cast<expat_fields*>(data);
  c->depth++;
  // Every element starts with empty text, so nothing from the field before it runs into the next.
  c->text.clear();
}
void on_end(void* data, XML_Char const* name) {
  auto* c = static_cast<expat_fields*>(data);
  // The depth is tested before it goes down, while the closing element still counts. For a field
  // Code holding 180 the depth is 4, and 3 characters of text plus 4 of name add 7.
  if (c->depth == 4) c->seen += c->text.size() + std::char_traits<char>::length(name);
  c->depth--;
}
void on_text(void* data, XML_Char const* text, int length) {
  auto* c = static_cast<expat_fields*>(data);
  // Expat may hand over one text in several pieces, for example around an entity such as &lt;, so
  // the pieces are appended and counted only when the element ends.
  if (c->depth == 4) c->text.append(text, size_t(length));
}

size_t read_expat(XML_Parser parser, std::string const& bytes) {
  expat_fields c;
  // A reset lets one parser serve every message, but it also drops the user data and the handlers,
  // which is why they are set again each time.
  XML_ParserReset(parser, nullptr);
  XML_SetUserData(parser, &c);
  XML_SetElementHandler(parser, on_start, on_end);
  XML_SetCharacterDataHandler(parser, on_text);
  // The last argument marks the buffer as the end of the document: the whole message goes in at
  // once.
  XML_Parse(parser, bytes.data(), int(bytes.size()), 1);
  return c.seen;
}

void libxml2_scenario(benchmark::State& state, bool event) {
  std::string bytes = built(event);
  for (auto _ : state) benchmark::DoNotOptimize(read_libxml2(bytes));
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void expat_scenario(benchmark::State& state, bool event) {
  std::string bytes = built(event);
  // Created and freed outside the loop, so an iteration pays for a reset and not for a new parser.
  XML_Parser parser = XML_ParserCreate(nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(read_expat(parser, bytes));
  XML_ParserFree(parser);
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_dialog_response_read_ref(benchmark::State& state) { libxml2_scenario(state, true); }
BENCHMARK(BM_dialog_response_read_ref);
void BM_set_dialog_state_read_ref(benchmark::State& state) { libxml2_scenario(state, false); }
BENCHMARK(BM_set_dialog_state_read_ref);
void BM_dialog_response_read_expat(benchmark::State& state) { expat_scenario(state, true); }
BENCHMARK(BM_dialog_response_read_expat);
void BM_set_dialog_state_read_expat(benchmark::State& state) { expat_scenario(state, false); }
BENCHMARK(BM_set_dialog_state_read_expat);

}  // namespace

// The pairs are named by hand here because they cross scenarios: one ours time is set against two
// references, and the round trips are compared with references that only read.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nours against the reference (median time per message)\n");
  // The names are put together from the scenario, as in BM_dialog_response_read_ours. A benchmark
  // that is renamed or added must follow this pattern or be changed here too.
  for (char const* scenario : {"dialog_response", "set_dialog_state"}) {
    std::string name(scenario);
    reporter.print_ratio((name + " read vs libxml2").c_str(), "BM_" + name + "_read_ours",
                         "BM_" + name + "_read_ref");
    reporter.print_ratio((name + " read vs expat").c_str(), "BM_" + name + "_read_ours",
                         "BM_" + name + "_read_expat");
    reporter.print_ratio((name + " round trip vs libxml2 read").c_str(),
                         "BM_" + name + "_round_trip_ours", "BM_" + name + "_read_ref");
    reporter.print_ratio((name + " round trip vs expat read").c_str(),
                         "BM_" + name + "_round_trip_ours", "BM_" + name + "_read_expat");
  }
  benchmark::Shutdown();
  return 0;
}
