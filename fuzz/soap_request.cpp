// The SOAP entry: any bytes handed over as a request body are answered without a crash, with
// status 200 or 500 and a well-formed answer line; requests that change the store or start calls
// run against a scratch store, whose call rows and bus messages are dropped after each input.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "fuzz/scratch_folder.h"
#include "apps/groups/caller_call.h"
#include "bus/bus.h"
#include "callctl/callctl_register.h"
#include "soap/soap_requests.h"
#include "store/schema.h"
#include "store/settings.h"

namespace {

bool prepare() {
  fuzz_support::make_scratch_folder("velmora-fuzz-soap");
  load_settings();
  load_database();
  callctl_register();
  register_caller_calls();
  register_soap_interface();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static bool ready = prepare();
  (void)ready;
  if (size > 1 << 20) return 0;
  int code = 200;
  str reason, answer;
  handle_soap_request(str(data, int32_t(size)), code, reason, answer);
  if (code != 200 && code != 500) std::abort();
  if (code == 500 && reason.is_empty()) std::abort();
  calls.clear();
  srv_queue_mutex.lock();
  srv_queue.clear();
  srv_queue_mutex.unlock();
  return 0;
}
