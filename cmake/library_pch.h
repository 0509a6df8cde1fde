// The standard headers that most library files include, precompiled once for all libraries
// when VELMORA_LIBRARY_PCH is on (script/test's builds).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>
