// The media commands and queries that the dialog side and the bus handlers reach through
// callport/call_port_media_hooks.h: codecs, SRTP, play lists, digit analysis, flow state.
#pragma once

// Fills those hooks; media_register calls it at start-up.
void media_commands_register();
