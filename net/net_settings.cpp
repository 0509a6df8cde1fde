#include "net/net_settings.h"

namespace {
net_setting_reader setting_reader = nullptr;  // set once at start-up, read-only afterwards
}

void set_net_setting_reader(net_setting_reader reader) { setting_reader = reader; }

str net_setting(setting number) {
  return setting_reader != nullptr ? setting_reader(number) : str();
}

int net_setting_int(setting number, int fallback) {
  if (setting_reader == nullptr) return fallback;
  return setting_reader(number).to_int();
}
