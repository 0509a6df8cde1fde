// Presence list NOTIFY bodies read by python3's email package: a multipart/related message whose
// parts are the RLMI list and one PIDF part per member that published, each Content-ID the URI
// of a resource of the list, even when a published body holds the default boundary.
#include "presence/presence_lists.h"
#include "support/test_support.h"
#include "tests/presence/lamps_fixture.h"

using namespace lamps_test;

namespace {

class presence_lists_email : public lamps_store {};

char const* const checker = R"py(
import email, re, sys
raw = open(sys.argv[1], 'rb').read()
m = email.message_from_bytes(raw)
assert m.is_multipart(), 'not multipart'
parts = m.get_payload()
rlmi = parts[0]
assert rlmi.get_content_type() == 'application/rlmi+xml', rlmi.get_content_type()
uris = re.findall(r'<resource uri="([^"]+)"', rlmi.get_payload())
ids = [p['Content-ID'].strip('<>') for p in parts[1:]]
assert all(p.get_content_type() == 'application/pidf+xml' for p in parts[1:])
assert set(ids) <= set(uris), (ids, uris)
print(len(uris), len(ids), ' '.join(ids))
)py";

TEST_F(presence_lists_email, list_parts_parse_and_content_ids_are_resource_uris) {
  if (!test_support::have_program("python3")) GTEST_SKIP() << "python3 missing";
  int row = binding(alice, "presence", "list-1");
  set_extension(alice, "presence", "4?");
  set_extension(bob, "pbody", "<presence entity=\"sip:41@a.example\">--break\r\n</presence>");
  set_extension(open, "pbody", "<presence entity=\"sip:42@a.example\"/>");
  {
    mutex_guard hold(pbx_mutex);
    presence_list_body(alice, row);
  }
  message m = only_sent();
  std::string const dir = test_support::scratch_dir("lists_email");
  test_support::write_file(dir + "/notify.eml",
                           "Content-Type: " + m.get("Type") + "\r\n\r\n" + m.get("Body"));
  test_support::write_file(dir + "/check.py", checker);
  std::string out;
  EXPECT_EQ(test_support::run_command("python3 " + dir + "/check.py " + dir + "/notify.eml 2>&1",
                                      &out),
            0)
      << out << "\n" << m.get("Type") << "\n" << m.get("Body");
  EXPECT_EQ(out, "2 2 sip:41@a.example sip:42@a.example\n");
}

}  // namespace
