// How the network layer reads global settings. The settings store sits above this library, so
// start-up registers a reader here; until it does, every setting reads as empty and the
// callers use their defaults.
#pragma once

#include "core/setting_names.h"
#include "core/str.h"

using net_setting_reader = str (*)(setting number);

// Registers the reader (null removes it). Called once at start-up, before the worker threads.
void set_net_setting_reader(net_setting_reader reader);
// The text of global setting `number`, or empty without a reader.
str net_setting(setting number);
// The setting as a decimal integer, or `fallback` when no reader is registered.
int net_setting_int(setting number, int fallback);
