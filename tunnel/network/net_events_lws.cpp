// The kernel's routing socket on the event loop (net_events_lws.h).
#include "tunnel/network/net_events_lws.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logging/logger.h"

namespace Pontra {

namespace {

// Room for a burst of changes (an interface with many addresses and routes
// going away at once) before the kernel drops what we could not read yet.
constexpr int receive_buffer_bytes = 256 * 1024;

// Said once a process: a run that starts again says it at debug level.
bool said_once = false;

}  // namespace

void route_listener::begin(struct lws_context *context, Proxy *client, sul_cb_t on_settle)
{
    context_ = context;
    wsi_ = nullptr;
    fd_ = -1;
    settle_timer_.bind(client, on_settle);
    debounce_ = change_debounce{};
    filter_ = route_filter{};

    const char *why = nullptr;
    if (open_socket() < 0) {
        why = strerror(errno);
    } else {
        lws_adopt_desc_t info;
        memset(&info, 0, sizeof(info));
        info.vh = lws_get_vhost_by_name(context, "default");
        info.type = LWS_ADOPT_RAW_FILE_DESC;
        info.fd.filefd = fd_;
        info.vh_prot_name = "qel-network";
        wsi_ = info.vh ? lws_adopt_descriptor_vhost_via_info(&info) : nullptr;
        if (!wsi_) {
            // Not adopted: still ours to close.
            close(fd_);
            fd_ = -1;
            why = "the event loop did not take it";
        }
    }
    if (why) {
        if (!said_once)
            logger->warn("The network's routing changes cannot be heard ({}): a dead path is found by the "
                         "idle ping",
                         why);
        said_once = true;
        return;
    }
    if (!said_once)
        logger->info("Listening to the network's routing changes");
    else
        logger->debug("Listening to the network's routing changes");
    said_once = true;
    // The present links and addresses, so that their first announcements
    // are not taken for changes.
    addresses_to_ask_ = ask_dump(RTM_GETLINK);
}

void route_listener::end()
{
    // The context closed the socket with its connections.
    settle_timer_.cancel();
    wsi_ = nullptr;
    fd_ = -1;
    context_ = nullptr;
}

int route_listener::open_socket()
{
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0)
        return -1;
    int size = receive_buffer_bytes;
    // A smaller buffer than asked for only makes an overrun likelier, which
    // is itself taken as a change.
    (void)setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    struct sockaddr_nl address;
    memset(&address, 0, sizeof(address));
    address.nl_family = AF_NETLINK;
    address.nl_groups =
        RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    socklen_t len = sizeof(address);
    if (bind(fd_, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) < 0 ||
        getsockname(fd_, reinterpret_cast<struct sockaddr *>(&address), &len) < 0) {
        int saved = errno;
        close(fd_);
        fd_ = -1;
        errno = saved;
        return -1;
    }
    port_ = address.nl_pid;
    return 0;
}

// Asks the kernel for every link (RTM_GETLINK) or address (RTM_GETADDR) of
// both families; the answers come on the same socket.
bool route_listener::ask_dump(uint16_t type)
{
    struct {
        struct nlmsghdr head;
        struct rtgenmsg body;
    } request;
    memset(&request, 0, sizeof(request));
    request.head.nlmsg_len = NLMSG_LENGTH(sizeof(request.body));
    request.head.nlmsg_type = type;
    request.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.head.nlmsg_seq = ++seq_;
    request.body.rtgen_family = AF_UNSPEC;
    struct sockaddr_nl kernel;
    memset(&kernel, 0, sizeof(kernel));
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd_, &request, request.head.nlmsg_len, 0, reinterpret_cast<struct sockaddr *>(&kernel),
               sizeof(kernel)) < 0) {
        logger->debug("The network's present state could not be asked for: {}", strerror(errno));
        return false;
    }
    filter_.expect_dump(request.head.nlmsg_seq, port_);
    return true;
}

int route_listener::event(struct lws *wsi, enum lws_callback_reasons reason)
{
    switch (reason) {
    case LWS_CALLBACK_RAW_RX_FILE:
        return read_messages();

    case LWS_CALLBACK_RAW_CLOSE_FILE:
        if (wsi == wsi_) {
            wsi_ = nullptr;
            fd_ = -1;
        }
        return 0;

    default:
        return 0;
    }
}

// Every datagram waiting, every message in each; an overrun (the kernel
// dropped what we had no room for) is a change of its own.
int route_listener::read_messages()
{
    int changes = 0;
    for (int i = 0; i < reads_per_event; i++) {
        struct sockaddr_nl from;
        socklen_t from_len = sizeof(from);
        ssize_t n = recvfrom(fd_, buffer_, sizeof(buffer_), MSG_DONTWAIT,
                             reinterpret_cast<struct sockaddr *>(&from), &from_len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == ENOBUFS) {
                changes++;
                continue;
            }
            break;
        }
        if (n == 0)
            break;
        // Only the kernel speaks for the network.
        if (from_len < sizeof(from) || from.nl_pid != 0)
            continue;
        bool dump_done = false;
        changes += static_cast<int>(filter_.changes_in(buffer_, static_cast<size_t>(n), &dump_done));
        if (dump_done && addresses_to_ask_) {
            addresses_to_ask_ = false;
            ask_dump(RTM_GETADDR);
        }
    }
    if (changes)
        changed(changes);
    return 0;
}

void route_listener::changed(int count)
{
    logger->debug("The network changed ({} routing message{})", count, count == 1 ? "" : "s");
    const lws_usec_t wait = debounce_.change(lws_now_usecs());
    settle_timer_.arm(context_, wait > 0 ? wait : 1);
}

void route_listener::settle()
{
    const lws_usec_t now = lws_now_usecs();
    if (debounce_.fire(now)) {
        sink_.network_changed();
        return;
    }
    if (debounce_.pending())
        settle_timer_.arm(context_, debounce_.due_at() > now ? debounce_.due_at() - now : 1);
}

void act_on_network_event(ws_link &link, provisioning &provisioner)
{
    network_tally::count(network_tally::events);
    const tunnel_pause link_pause = link.pause();
    const tunnel_pause requests_pause = provisioner.pause();
    tunnel_pause pause = tunnel_pause::none;
    if (requests_pause == tunnel_pause::asked_by_cloud)
        pause = tunnel_pause::asked_by_cloud;
    else if (link_pause == tunnel_pause::backoff || requests_pause == tunnel_pause::backoff)
        pause = tunnel_pause::backoff;

    const lws_usec_t now = lws_now_usecs();
    const event_step step = step_for_event(link.phase(), link.attempt_age(now), pause);
    logger->info("The network changed: {}", event_step_name(step));
    switch (step) {
    case event_step::check:
        if (link.check_path())
            network_tally::count(network_tally::checks);
        break;
    case event_step::restart_attempt:
        // Counted as shortened once the tear-down asks again at once.
        link.restart_attempt();
        break;
    case event_step::cut_pause: {
        const bool link_cut = link.cut_backoff();
        const bool requests_cut = provisioner.cut_backoff();
        if (link_cut || requests_cut)
            network_tally::count(network_tally::reconnects_shortened);
        break;
    }
    case event_step::leave:
        break;
    }
}

}  // namespace Pontra
