// The global settings the media engine reads, by number (core/setting_values.h holds them).
#pragma once

int const setting_show_gain = 26;
int const setting_tone_thres = 29;
int const setting_cpu_affinity = 31;
int const setting_tone_repeat = 30;
int const setting_trunk_reinvite = 58;
int const setting_port_begin = 74;
int const setting_port_end = 75;
int const setting_port_bind4 = 76;
int const setting_port_bind6 = 77;
int const setting_timeout_connected = 88;
int const setting_allow_pass_through = 91;
int const setting_symmetrical_rtp = 107;
int const setting_packet_size = 109;
int const setting_mcast_addresses = 116;
int const setting_inband_decoding = 132;
int const setting_max_call_duration = 133;
int const setting_tos_rtp = 179;

// The media log category.
int const log_media = 2;
