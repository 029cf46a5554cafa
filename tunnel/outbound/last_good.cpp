// The kept addresses (last_good.h): a small map under one lock. A camera
// talks to a handful of names, so the map never grows past a few entries.
#include "tunnel/outbound/last_good.h"

#include <netdb.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace Pontra {
namespace last_good {

namespace {

// Never destroyed: a dial's thread may still use them at the process's exit.
std::mutex &lock()
{
    static auto *m = new std::mutex;
    return *m;
}

std::map<std::string, kept_address> &kept()
{
    static auto *m = new std::map<std::string, kept_address>;
    return *m;
}

}  // namespace

void remember(const char *host, const struct sockaddr *address, socklen_t len)
{
    if (!host || !*host || !address || len == 0 || len > sizeof(sockaddr_storage))
        return;
    kept_address entry;
    memcpy(&entry.address, address, len);
    entry.len = len;
    std::lock_guard<std::mutex> guard(lock());
    kept()[host] = entry;
}

bool recall(const char *host, kept_address *out)
{
    if (!host)
        return false;
    std::lock_guard<std::mutex> guard(lock());
    auto found = kept().find(host);
    if (found == kept().end())
        return false;
    *out = found->second;
    return true;
}

bool lookup_failed(int gai_error)
{
    switch (gai_error) {
    case EAI_NONAME:
    case EAI_AGAIN:
    case EAI_FAIL:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
    case EAI_SYSTEM:
        return true;
    default:
        return false;
    }
}

void forget_all()
{
    std::lock_guard<std::mutex> guard(lock());
    kept().clear();
}

}  // namespace last_good
}  // namespace Pontra
