#include "core/log.h"
#include "core/str_format.h"
#include "sip/registrar/trunk.h"

void (*trunk_register_response_hook)(trunk& t, sip_message& response) = nullptr;

namespace {}

str find_trunk(sip_message const& request) {
  str line = request.request_uri.param("line");
  if (!line.is_empty()) {
    auto it = trunk::find_from_index(trunk::index_hash, line);
    if (it != srvtrunks.end()) {
      if (log_enabled(log_trunk, 5))
        log_message(log_trunk, 5, str_format("Identify trunk (line match) %s", it->second.name));
      return it->second.name;
    }
  }
  if (log_enabled(log_trunk, 8))
    log_message(
        log_trunk, 8,
        str_format("Could not find a trunk (%d trunks)", static_cast<int>(srvtrunks.size())));
  return str();
}
