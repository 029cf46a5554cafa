// The camera's tunnel client: identity from the camera's host name.
#pragma once

#include "tunnel/proxy.h"

class Axis_Proxy : public Pontra::Proxy {
public:
    ~Axis_Proxy() override = default;
    int get_serial_number(char *out) override;
    int get_mac_address(char *out) override;
    // Fills device_sn and api_password from the first line of the host-name
    // file: the serial is what follows its last hyphen.
    int get_camera_info() override;
};

// Writes the serial's characters in colon-separated pairs ("abcde" gives
// "ab:cd:e") into out, which must hold n + (n - 1) / 2 + 1 bytes for a serial
// of n >= 1 characters. Returns the serial's length.
int serialToMac(const char *serial, char *out);

// Reads the identity from the host-name file at path into serial and mac.
// Returns 0 on success, -1 (after an error-level log line) when the file
// cannot be opened, its first line has no hyphen, or the serial does not fit.
int read_camera_identity(const char *path, char *serial, size_t serial_size, char *mac, size_t mac_size);
