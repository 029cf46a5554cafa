#include "tunnel/health/service_notify.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace Pontra {

service_notify::~service_notify()
{
    if (fd_ >= 0)
        close(fd_);
}

void service_notify::from_environment()
{
    if (fd_ >= 0)
        return;
    const char *name = getenv("NOTIFY_SOCKET");
    if (!name || (name[0] != '/' && name[0] != '@'))
        return;
    size_t len = strlen(name);
    if (len < 2 || len > sizeof(address_.sun_path))
        return;
    memset(&address_, 0, sizeof(address_));
    address_.sun_family = AF_UNIX;
    memcpy(address_.sun_path, name, len);
    // An abstract name: a NUL first, and its length counts exactly.
    if (name[0] == '@')
        address_.sun_path[0] = '\0';
    address_len_ = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + len);

    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0)
        return;

    // The watchdog is meant for the process WATCHDOG_PID names, when it
    // names one.
    const char *usec = getenv("WATCHDOG_USEC");
    const char *pid = getenv("WATCHDOG_PID");
    if (usec && *usec && (!pid || !*pid || strtol(pid, nullptr, 10) == static_cast<long>(getpid()))) {
        char *end = nullptr;
        unsigned long long value = strtoull(usec, &end, 10);
        if (end && *end == '\0')
            watchdog_usec_ = value;
    }
}

int service_notify::send(const char *text) const
{
    if (fd_ < 0)
        return -1;
    for (;;) {
        ssize_t n = sendto(fd_, text, strlen(text), MSG_NOSIGNAL | MSG_DONTWAIT,
                           reinterpret_cast<const struct sockaddr *>(&address_), address_len_);
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 ? -1 : 0;
    }
}

}  // namespace Pontra
