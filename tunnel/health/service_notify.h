// Notifications to the service manager: readiness, a status line and the
// watchdog's keep-alive, as datagrams to the socket named by NOTIFY_SOCKET.
//
// The protocol is one datagram of "NAME=value" lines to a Unix socket, a
// path or (with a leading '@') an abstract name; systemd documents it as a
// stable interface. It is written here rather than taken from libsystemd so
// that the camera agent, which runs without systemd, carries no library for
// it, and the command-line agent needs none either. Without NOTIFY_SOCKET
// nothing is sent.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>

namespace Pontra {

class service_notify {
public:
    service_notify() = default;
    ~service_notify();
    service_notify(const service_notify &) = delete;
    service_notify &operator=(const service_notify &) = delete;

    // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID once. A socket
    // name that cannot be used leaves notifications off.
    void from_environment();

    bool enabled() const { return fd_ >= 0; }
    // The watchdog's interval in microseconds; 0 when none was asked for
    // this process.
    uint64_t watchdog_usec() const { return watchdog_usec_; }

    // Sends text as one datagram; never blocks. Returns 0, or -1 when it
    // could not be sent (or notifications are off).
    int send(const char *text) const;

private:
    int fd_ = -1;
    struct sockaddr_un address_ {};
    socklen_t address_len_ = 0;
    uint64_t watchdog_usec_ = 0;
};

}  // namespace Pontra
