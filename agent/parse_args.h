// Command-line front end for the agent settings.
#pragma once

// Fills the process-wide settings from the environment and then from the
// options in argv[1..argc-1], and fills app_forward_items from "--forward"
// (or "-f") values of the form name:proto:host:port.
//
// Returns 1 when every argument was examined without a refusal and at least
// one forward was read; 0 otherwise. After 0 the forward list must not be
// used. A refusal writes one line to stderr and stops at once, leaving what
// was stored before it in place; notices go to stdout. An option word that
// is not one of these is skipped with one line on stderr naming it; any
// other word is skipped without one.
int parse_args(int argc, char **argv);

// 1 when the most recent parse_args call saw "--debug" before it ended, so
// the caller can lower its log level; 0 otherwise.
int parse_args_debug_requested();
