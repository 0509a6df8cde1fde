// The SIP keyword set: the program-wide vocabulary of header names, reason phrases, parameter
// names, media types, prompt files and a few raw addresses, used everywhere in place of literals.
//
// Every constant is built by this unit's static initialiser before main runs and is never written
// afterwards, so any thread may read them without a lock. They are plain (non-const) `str`
// objects only because copying a `str` links the copy into the source's sharing ring; treat
// them as read-only.
//
// How received words are compared with them: header names, URI, header and digest parameter
// names, body types and "Digest" ignore ASCII case; account types, call states, event packages,
// media directions and SRTP suites compare exactly.
#pragma once

#include "core/str.h"

// Words that are their own name.
extern str c_udp;
extern str c_tcp;
extern str c_tls;
extern str c_localhost;
extern str c_trunk;
extern str c_dialplan;
extern str c_button;
extern str c_presence;
extern str c_black;
extern str c_white;
extern str c_domain;
extern str c_search;
extern str c_maxlen;
extern str c_user;
extern str c_login_name;
extern str c_phone;
extern str c_lang;
extern str c_date;
extern str c_delalias;
extern str c_id;
extern str c_queue;
extern str c_orbit;
extern str c_filename;
extern str c_host;
extern str c_scheme;
extern str c_ext;
extern str c_name;
extern str c_all;
extern str c_ask;
extern str c_reject;
extern str c_display;
extern str c_cmc1;
extern str c_password_hint;
extern str c_webpass_hint;
extern str c_pin_hint;
extern str c_alias_hint;
extern str c_check_hint;
extern str c_wav_hint;
extern str c_image_hint;
extern str c_update_hint;
extern str c_anonymous;
extern str c_skip;
extern str c_max_accounts;
extern str c_max_extensions;
extern str c_max_calls;
extern str c_max_regs;
extern str c_recordings;
extern str c_images;
extern str c_wavein;
extern str c_rtp;
extern str c_idle;
extern str c_ringback;
extern str c_alerting;
extern str c_connected;
extern str c_onhold;
extern str c_holding;
extern str c_park;
extern str c_seized;
extern str c_barge;
extern str c_teach;
extern str c_listen;
extern str c_sip;
extern str c_sips;
extern str c_http;
extern str c_https;
extern str c_soap;
extern str c_soaps;
extern str c_ip;
extern str c_sendrecv;
extern str c_recvonly;
extern str c_sendonly;
extern str c_inactive;
extern str c_multicast;
extern str c_base64;
extern str c_7bit;
extern str c_8bit;
extern str c_msg;
extern str c_on;
extern str c_off;
extern str c_party;
extern str c_screen;
extern str c_privacy;
extern str c_rpi;
extern str c_rfc3325;
extern str c_nohide;
extern str c_transport;
extern str c_received;
extern str c_maddr;
extern str c_rport;
extern str c_branch;
extern str c_file;
extern str c_response;
extern str c_nonce;
extern str c_username;
extern str c_realm;
extern str c_uri;
extern str c_qop;
extern str c_opaque;
extern str c_nextnonce;
extern str c_lr;
extern str c_multipart;
extern str c_100rel;
extern str c_eventlist;
extern str c_rtpmap;
extern str c_ptime;
extern str c_pcmu;
extern str c_dest;
extern str c_auth;
extern str c_f;
extern str c_t;
extern str c_i;
extern str c_c;
extern str c_l;
extern str c_m;
extern str c_v;
extern str c_provisioning;
extern str c_tftp;
extern str c_specify;
extern str c_dnd;
extern str c_login;
extern str c_record;
extern str c_redirect;

// Account types, voicemail options, purposes, languages and key prompts.
extern str c_type_mailbox;
extern str c_type_attendant;
extern str c_type_caller;
extern str c_type_extcall;
extern str c_type_hunt;
extern str c_type_acd;
extern str c_type_hoot;
extern str c_type_conference;
extern str c_type_starcode;
extern str c_type_srvflag;
extern str c_type_ivrnode;
extern str c_vmail_attach;
extern str c_vmail_plain;
extern str c_vmail_none;
extern str c_vmail_read;
extern str c_vmail_delete;
extern str c_vmail_keep;
extern str c_purpose_wakeup;
extern str c_purpose_callback;
extern str lang_en;
extern str lang_de;
extern str lang_empty_str;
extern str c_press0;
extern str c_press1;
extern str c_press2;
extern str c_press3;
extern str c_press4;
extern str c_press5;
extern str c_press6;
extern str c_press7;
extern str c_press8;
extern str c_press9;
extern str c_press_star;

// SIP header names.
extern str c_from;
extern str c_to;
extern str c_call_id;
extern str c_cseq;
extern str c_content_type;
extern str c_content_length;
extern str c_contact;
extern str c_expires;
extern str c_route;
extern str c_record_route;
extern str c_via;
extern str c_max_forwards;
extern str c_user_agent;
extern str c_alert_info;
extern str c_call_info;
extern str c_subscription_state;
extern str c_remote_party_id;
extern str c_hprivacy;
extern str c_reason;
extern str c_preferred_identity;
extern str c_asserted_identity;
extern str c_charging_vector;
extern str c_authorization;
extern str c_proxy_authenticate;
extern str c_proxy_authorization;
extern str c_authentication_info;
extern str c_refer_to;
extern str c_proxy_require;
extern str c_warning;
extern str c_event;
extern str c_supported;
extern str c_require;
extern str c_rack;
extern str c_rseq;
extern str c_allow_events;
extern str c_retry_after;
extern str c_diversion;
extern str c_related_call;
extern str c_allow;
extern str c_accept;
extern str c_replaces;
extern str c_sip_etag;
extern str c_www_authenticate;

// Header values, parameter names and pieces of header text.
extern str c_allow_list;
extern str c_supported_list;
extern str c_allow_events_list;
extern str c_subscription_state_active;
extern str c_subscription_state_terminated;
extern str c_party_called;
extern str c_party_calling;
extern str c_screen_yes;
extern str c_privacy_full;
extern str c_lexpires;
extern str c_reg_id;
extern str c_nonce_count;
extern str c_digest;
extern str c_transporte;
extern str c_sipc;
extern str c_telc;
extern str c_firewall_option_tag;

// Reason phrases.
extern str c_trying;
extern str c_ringing;
extern str c_session_progress;
extern str c_ok;
extern str c_accepted;
extern str c_forbidden;
extern str c_not_found;
extern str c_request_timeout;
extern str c_permission_denied;
extern str c_authentication_required;
extern str c_loop_detected;
extern str c_unsupported_media;
extern str c_not_available;
extern str c_too_many_registrations;
extern str c_bad_event;
extern str c_not_possible;
extern str c_line_unavailable;
extern str c_service_unavailable;
extern str c_temporarily_unavailable;
extern str c_request_terminated;
extern str c_busy;
extern str c_not_supported;
extern str c_does_not_exist;
extern str c_already_exists;

// Media types, event packages and media keywords.
extern str c_application_sdp;
extern str c_application_buttons;
extern str c_application_dtmf_relay;
extern str c_message_sipfrag;
extern str c_application_xml;
extern str c_type_dialog;
extern str c_type_mwi;
extern str c_type_x_tapi;
extern str c_type_x_www_form_urlencoded;
extern str c_text_plain;
extern str c_text_html_utf8;
extern str c_image_bmp;
extern str c_image_png;
extern str c_multipart_mixed;
extern str c_multipart_mime;
extern str c_multipart_alternative;
extern str c_event_mwi;
extern str c_event_dialog;
extern str c_event_x_tapi;
extern str c_event_presence;
extern str c_event_presence_winfo;
extern str c_telephone_event;
extern str c_crypto_suite_aes0;
extern str c_crypto_suite_aes32;
extern str c_crypto_suite_aes80;

// Audio prompt files ($a, $m and $t are directory placeholders) and prompt-list items.
extern str c_file_ringback;
extern str c_file_redirecting;
extern str c_file_noise;
extern str c_file_moh;
extern str c_file_dingdong;
extern str c_file_dongding;
extern str mb_beep;
extern str bi_charge1;
extern str bi_charge3;
extern str bi_from;
extern str bi_minus;
extern str ex_your_credit;
extern str bi_space;
extern str bi_space2;
extern str bi_space5;
extern str bi_spaceh;

// Web, file and single-character words.
extern str c_post;
extern str c_get;
extern str c_put;
extern str c_tftps;
extern str c_message_wav;
extern str c_wav;
extern str c_bmp;
extern str c_xcgi;
extern str c_performance_image;
extern str c_http_css;
extern str c_https_css;
extern str c_click_to_dial;
extern str c_pac_click_to_dial;
extern str c_source;
extern str c_selected;
extern str c_x_pbx_config;
extern str c_trunk_loopback;
extern str c_star;
extern str c_pound;
extern str c_plus;
extern str c_minus;
extern str c_fslash;

// Raw addresses in network byte order (not text), compared with the address bytes of an
// `ip_port` and passed to socket binding.
extern str c_0_0_0_0;           // IPv4 any-address
extern str c_0000000000000000;  // IPv6 any-address (16 zero bytes)
extern str c_127_0_0_1;         // IPv4 loopback
extern str c_0000000000000001;  // IPv6 loopback
// A fixed Internet-routable IPv4 host: the route towards it picks the local address that the
// system reports as its own (web links, the attendant's spoken address). Nothing is ever sent
// to it.
extern str c_public_ip_adr;
