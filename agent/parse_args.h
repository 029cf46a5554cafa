// Command-line front end for the agent settings.
#pragma once

#include <cstdio>

// Fills the process-wide settings from the environment and then from the
// options in argv[1..argc-1], and fills app_forward_items from "--forward"
// (or "-f") values of the form name:proto:host:port.
//
// Returns 1 when every argument was examined without a refusal and at least
// one forward was read; 0 otherwise. After 0 the forward list must not be
// used. A refusal writes one line to stderr and stops at once, leaving what
// was stored before it in place; notices go to stdout. Every argument that
// is skipped is named in one line on stderr: an option word that is not one
// of these, any other word (counted, not shown, after an unknown option,
// whose value it may be), and a forward past the tenth with its value. The
// host of a forward is a name or an IPv4 address, or an IPv6 address in
// brackets ("[::1]"), stored without them.
int parse_args(int argc, char **argv);

// 1 when the most recent parse_args call saw "--debug" before it ended, so
// the caller can lower its log level; 0 otherwise.
int parse_args_debug_requested();

// 1 when the most recent parse_args call saw "--diagnose" (check each step
// of a run once and exit) or "--json" (the diagnosis as one JSON document)
// before it ended; 0 otherwise.
int parse_args_diagnose_requested();
int parse_args_json_requested();

// Where the notices of later parse_args calls go (null: stdout, the
// default); a front end whose standard output carries a document of its own
// sends them to stderr.
void parse_args_notices_to(FILE *out);
