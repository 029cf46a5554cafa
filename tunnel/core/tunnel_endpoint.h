// Where provisioning leads: the tunnel WebSocket's host and path, as the
// proxy API named them. Written by provisioning (provisioning.h), read by the
// WebSocket for each connection; the texts change only while no connection
// is being made.
#pragma once

namespace Pontra {

struct tunnel_endpoint {
    char host[256] = "";
    char path[256] = "";
};

}  // namespace Pontra
