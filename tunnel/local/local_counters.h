// What the local connections count, from the process's start: the record
// local_connections keeps up to date and the agent's health reads.
#pragma once

#include <cstdint>

namespace Pontra {

// Counters of the local connections, kept by local_connections. They count
// from the process's start: a new run does not reset them.
struct local_counters {
    uint64_t opened = 0;            // open requests that made a connection record
    uint64_t refused = 0;           // open requests refused (unknown forward, no memory)
    uint64_t failed = 0;            // connections that could not reach their service
    uint64_t closed = 0;            // records ended, whichever way (the failed included)
    uint64_t bytes_to_local = 0;    // payload bytes the cloud sent, queued for a service
    uint64_t bytes_to_cloud = 0;    // payload bytes a service sent, queued for the cloud
    uint64_t websocket_pauses = 0;  // receiving paused: the local side was slow
    uint64_t reader_pauses = 0;     // local readers paused: the WebSocket was slow
    // A reader paused by its own queue toward the cloud, waiting for its
    // turns: the rhythm of a busy connection on a narrow uplink.
    uint64_t reader_queue_waits = 0;
};

}  // namespace Pontra
