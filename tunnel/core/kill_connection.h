// Ending a connection of the event loop from outside its own callback, for
// the client and the parts below it that hold connections (defined with the
// local connections' event-loop side, local_io_lws.cpp).
#pragma once

#include <libwebsockets.h>

namespace Pontra {

// Ends a connection from outside its own callback (inside it, the callback
// returns -1 instead): on the event loop's next turn, or at once. Null is
// let be.
void kill_connection(struct lws *wsi, bool at_once = false);

}  // namespace Pontra
