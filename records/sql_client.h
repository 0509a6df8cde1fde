// The SQL client: one thread that runs queued statements (call records as INSERTs) on a MariaDB
// or MySQL server over the client/server protocol, logging in with mysql_native_password as
// setting mysql_user_name with setting mysql_password into setting mysql_db_name, character set
// utf8mb4.
//
// Packets are framed by their length header; every length of the greeting is checked against
// the bytes that arrived. Each statement waits for the server's OK or ERR. A statement the
// server refuses (ERR) is logged and dropped; statements that could not be run (no connection,
// refused login, an unresolvable host, a silent server) stay queued and are tried again,
// backing off from 1 s up to a minute. Each server ("host:port") has its own queue and back-off,
// taking turns, so a server that cannot be reached holds back only its own statements. A queue
// holds at most sql_queue_limit statements; beyond that its oldest is dropped and logged.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/str.h"

inline constexpr int sql_queue_limit = 1000;

// Queues a statement for the server at "host:port" (any thread; takes the queue's mutex).
void queue_sql_statement(str const& key, str const& host_port, str const& statement);

// The thread body: runs until stop_sql_client (the daemon never stops it).
void run_sql_client();
// Asks run_sql_client to return once its current step is done (tests).
void stop_sql_client();

// Statements waiting (all servers), run, refused by the server (any thread).
int sql_queued_count();
extern std::atomic<int32_t> sql_done_count, sql_refused_count;

// mysql_native_password: SHA1(password) XOR SHA1(scramble + SHA1(SHA1(password))); the empty
// password gives the empty token.
str native_password_token(str const& password, str const& scramble);

// The 20-byte scramble and the plugin name of a greeting packet (without its 4-byte header).
// False (with `error` set) for a packet that is not a complete protocol-10 greeting.
bool parse_sql_greeting(str const& packet, str& scramble, str& plugin, str& error);
