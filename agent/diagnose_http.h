// The provisioning requests of --diagnose over a probe_link: the request head
// a run sends, and the answer read within a deadline.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/diagnose_link.h"

struct http_answer {
    bool complete = false;   // a whole head, and for a 200 the whole body
    std::string error;       // why not, in words
    int status = 0;
    std::string retry_after;  // the Retry-After and Date headers, when sent
    std::string date;
    // The body (of a 200 answer only), as the run collects it: at most
    // Pontra::answer_text_max bytes. It may hold a credential: the caller
    // wipes it.
    std::vector<uint8_t> body;
};

// Sends "GET path" to host with the authorization header's value, and reads
// the answer until the deadline. The request head, which holds the
// credential, is wiped once sent.
http_answer http_get(probe_link &link, const char *host, int port, bool tls, const char *path,
                     const char *authorization, probe_clock::time_point deadline);

// The body of a chunked answer in the len bytes at data: true with the
// decoded bytes in *out once the last chunk is there, false while it is
// incomplete or when it is malformed (*malformed then true).
bool http_dechunk(const uint8_t *data, size_t len, std::vector<uint8_t> *out, bool *malformed);
