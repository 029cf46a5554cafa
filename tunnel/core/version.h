// The agent's version: what the hello, --version, the metrics page and the
// diagnosis report name.
#pragma once

namespace Pontra {

constexpr const char *agent_version = "0.1.2";

}  // namespace Pontra
