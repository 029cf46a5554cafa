// The kernel's routing messages as route_filter reads them from the routing
// socket: one datagram of any bytes, as recvfrom gives it.
//
// Input: the datagram. It is read twice by one filter (the state it learnt
// from the first reading applies to the second) and once by a filter that
// expects a dump from the sequence and port of the first message.
#include <linux/netlink.h>

#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_check.h"
#include "tunnel/network/net_events.h"

using namespace Pontra;

namespace {

// The whole messages a datagram holds, walked as the kernel lays them out.
size_t whole_messages(const uint8_t *data, size_t size)
{
    size_t count = 0, at = 0;
    while (at + sizeof(struct nlmsghdr) <= size) {
        struct nlmsghdr head;
        memcpy(&head, data + at, sizeof(head));
        if (head.nlmsg_len < sizeof(head) || at + head.nlmsg_len > size)
            break;
        count++;
        at += NLMSG_ALIGN(head.nlmsg_len);
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const size_t messages = whole_messages(data, size);
    route_filter filter;
    const size_t first = filter.changes_in(data, size);
    fuzz_check(first <= messages);
    fuzz_check(filter.changes_in(data, size) <= messages);

    if (size >= sizeof(struct nlmsghdr)) {
        struct nlmsghdr head;
        memcpy(&head, data, sizeof(head));
        route_filter seeded;
        seeded.expect_dump(head.nlmsg_seq, head.nlmsg_pid);
        bool done = false;
        fuzz_check(seeded.changes_in(data, size, &done) <= messages);
    }
    return 0;
}
