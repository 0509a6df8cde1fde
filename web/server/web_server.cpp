// The web server's registration with the connection threads and the store, and the service
// hooks it calls.
#include "callctl/call_rows.h"
#include "store/service_hooks.h"
#include "web/server/connection.h"
#include "web/server/http_request.h"
#include "web/server/long_poll.h"
#include "web/server/web_files.h"

str (*pnp_file_finder)(str const& name, str const& scheme) = nullptr;
str (*mac_vendor_finder)(str const& mac) = nullptr;
std::vector<int> (*mac_binder)(str const& mac) = nullptr;
str (*generated_file_writer)(std::vector<int> const& accounts, str const& key,
                             parameter_map const& parameters) = nullptr;
bool (*provisioning_agent_test)(str const& user_agent) = nullptr;
void (*soap_request_handler)(str const& body, int& code, str& reason, str& answer) = nullptr;
void (*form_handler)(http_request& request, str const& page, parameter_map& parameters) = nullptr;
void (*multipart_handler)(http_request& request, str const& page, str const& body,
                          str const& boundary) = nullptr;
void (*click_to_dial_starter)(int account, str const& caller, str const& destination,
                              bool prompted) = nullptr;
void (*message_waiting_updater)(int account) = nullptr;
str (*usage_graph_source)(str const& name) = nullptr;

namespace {

void* open_request(web_connection& connection) { return new http_request(connection); }

void dispatch_request(web_connection& connection, str const& message) {
  static_cast<http_request*>(connection.request)->dispatch(message);
}

bool input_too_long(web_connection& connection) {
  return static_cast<http_request*>(connection.request)->check_input_limit(connection.input);
}

void close_request(web_connection& connection) {
  delete static_cast<http_request*>(connection.request);
  connection.request = nullptr;
}

}  // namespace

void register_web_server() {
  web_hooks.open = open_request;
  web_hooks.dispatch = dispatch_request;
  web_hooks.input_limit_exceeded = input_too_long;
  web_hooks.close = close_request;
  web_file_reader = read_web_file;
  // Call changes reach the waiting call lists and consoles.
  if (account_state_notifier == nullptr) account_state_notifier = wake_account_and_call_waiters;
}
