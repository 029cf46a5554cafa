// The log levels named in "SPDLOG_LEVEL", applied to spdlog's registry.
//
// The same rules as spdlog's cfg::load_env_levels: a comma-separated list of
// "level" (every logger) and "name=level" entries, spaces around names and
// levels ignored, level names in any case, the last entry for a name wins, an
// unknown level name is skipped (and named on standard error), and a value
// over 512 characters is ignored whole. spdlog splits the list with a string
// stream, which in a program linked with the static C++ runtime brings in the
// runtime's whole locale machinery (about 400 KiB of code) for one split at
// commas; this does it over plain strings.
#pragma once

#include <string>

namespace qel {

// Applies the levels named in spec; an empty spec changes nothing.
void load_levels(const std::string &spec);

// The one line that names the entries of `value` whose level is not a level
// name (or says that a value over 512 characters is ignored), and the names
// accepted; empty when every entry was understood.
std::string levels_notice(const std::string &value);

// load_levels() with the value of "SPDLOG_LEVEL", when it is set. The first
// call that meets a level it does not know writes levels_notice() on
// standard error (with the journal's "<4>" when that is where it goes); the
// entries it understood still apply.
void load_env_levels();

}  // namespace qel
