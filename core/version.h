// The exchange's version, in one place: the project version of the top-level CMakeLists.txt,
// which the build gives every file as VELMORA_VERSION. --version, the start-up log line, the
// web server's Server header and the SIP User-Agent all name it. (Setting `version` is something
// else: the version stamp of a stored configuration.)
#pragma once

#ifndef VELMORA_VERSION
#error "VELMORA_VERSION comes from the build (CMakeLists.txt project version)"
#endif

inline constexpr char velmora_version[] = VELMORA_VERSION;
