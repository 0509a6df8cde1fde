// Fuzzes the readers of the host's network files and of the explicit route setting. The input
// holds four parts separated by zero bytes: /proc/net/dev, /etc/resolv.conf, /proc/net/arp and
// the `ip_routing_list` setting.
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "fuzz/scratch_folder.h"
#include "net/network_config.h"
#include "net/net_settings.h"

namespace {

// Splits each input into four texts, writes three of them to files in a scratch folder and serves
// the fourth through the setting reader, then resets the configuration, reads it afresh and
// queries it. The folder and the reader are set up on the first input and kept for later ones.
std::string directory;
std::string routes;

str read_setting(setting number) {
  return number == setting::ip_routing_list ? str(routes.data(), int(routes.size())) : str();
}

void write_part(std::string const& name, std::string const& content) {
  FILE* f = fopen((directory + "/" + name).c_str(), "wb");
  if (f == nullptr) abort();
  fwrite(content.data(), 1, content.size(), f);
  fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (directory.empty()) {
    directory = fuzz_support::make_scratch_folder("velmora-fuzz-net", false);
    set_net_setting_reader(read_setting);
    system_ipv4 = system_ipv6 = true;
  }
  std::string parts[4];
  int part = 0;
  for (size_t i = 0; i < size; i++) {
    // Only the first three zero bytes separate: "a\0b\0c\0d\0e" gives "a", "b", "c" and "d\0e".
    // With fewer zero bytes the remaining parts stay empty.
    if (data[i] == 0 && part < 3)
      part++;
    else
      parts[part] += char(data[i]);
  }
  // Empty parts are written too, since opening with "wb" truncates the file and so drops the
  // previous input's content.
  write_part("dev", parts[0]);
  write_part("resolv.conf", parts[1]);
  write_part("arp", parts[2]);
  routes = parts[3];
  reset_network_configuration();
  set_network_file_paths(str((directory + "/dev").c_str()),
                         str((directory + "/resolv.conf").c_str()),
                         str((directory + "/arp").c_str()));
  read_network_configuration();
  (void)mac_address_list();
  (void)get_dns_servers();
  (void)get_search_domain();
  (void)lookup_mac_address(str("\xc0\xa8\x01\x14", 4));
  (void)cached_local_address(str("\x0a\x01\x02\x03", 4), str());
  return 0;
}
