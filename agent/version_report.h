// What "--version" prints, the same for both programs.
#pragma once

#include <cstdio>

// Writes the agent's version, the versions of the libraries it runs with
// (libwebsockets as built and, when another is loaded, as loaded; OpenSSL
// as loaded; spdlog as built; cJSON as loaded) and the TLS cipher order the
// automatic setting gives on this CPU, with the cipher names as a new
// client context offers them. A few lines to out; reads no setting and
// starts nothing.
void write_version_report(const char *program_name, FILE *out);
