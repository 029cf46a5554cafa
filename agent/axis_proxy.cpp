#include "agent/axis_proxy.h"

#include <cstdio>
#include <cstring>

#include "agent/settings.h"
#include "logging/logger.h"

namespace {
const char hostname_file[] = "/etc/hostname";
}

int Axis_Proxy::get_serial_number(char *out)
{
    strcpy(out, "AXIS_PLACEHOLDER");
    return 0;
}

int Axis_Proxy::get_mac_address(char *out)
{
    strcpy(out, "AXIS_PLACEHOLDER");
    return 0;
}

int serialToMac(const char *serial, char *out)
{
    int n = 0;
    char *p = out;
    for (; serial[n]; n++) {
        if (n > 0 && n % 2 == 0)
            *p++ = ':';
        *p++ = serial[n];
    }
    *p = '\0';
    return n;
}

int read_camera_identity(const char *path, char *serial, size_t serial_size, char *mac, size_t mac_size)
{
    FILE *file = fopen(path, "r");
    if (!file) {
        logger->error("Unable to open {}", path);
        return -1;
    }
    // Only the first line counts; a line longer than the buffer cannot hold a
    // serial that fits the settings anyway, and is refused below.
    char line[1024];
    if (!fgets(line, sizeof(line), file))
        line[0] = '\0';
    fclose(file);
    line[strcspn(line, "\r\n")] = '\0';

    const char *hyphen = strrchr(line, '-');
    if (!hyphen) {
        logger->error("Hyphen not found in hostname.");
        return -1;
    }
    const char *found = hyphen + 1;
    size_t n = strlen(found);
    size_t mac_len = n ? n + (n - 1) / 2 : 0;
    if (n >= serial_size || mac_len >= mac_size) {
        // The longest serial whose MAC text still fits: n + (n - 1) / 2 < mac_size.
        size_t longest = (2 * (mac_size - 1) + 1) / 3;
        if (longest > serial_size - 1)
            longest = serial_size - 1;
        logger->error("Serial number in hostname is too long: {} characters, at most {}", n, longest);
        return -1;
    }
    memcpy(serial, found, n + 1);
    serialToMac(serial, mac);
    return 0;
}

int Axis_Proxy::get_camera_info()
{
    // The identity is required: a failure is passed on so that the entry does
    // not start a tunnel that the token service would refuse.
    return read_camera_identity(hostname_file, ::device_sn, sizeof(::device_sn), ::api_password,
                                sizeof(::api_password));
}
