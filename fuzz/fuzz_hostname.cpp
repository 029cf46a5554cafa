// The camera's host-name file: read_camera_identity over a file holding the
// input, and serialToMac over the input's text with an output buffer of
// exactly the size its contract asks for.
//
// Input: [sizes] then the file's content. Bit 0 of sizes set: two more bytes
// a and b come first, for serial and MAC buffers of 1 + a and 1 + b bytes;
// else the buffers have the settings' own sizes, 256 and 128.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "agent/axis_proxy.h"
#include "fuzz/fuzz_check.h"
#include "logging/logger.h"

namespace {

constexpr unsigned char untouched = 0x5a;

// "abcde" gives "ab:cd:e".
std::string expected_mac(const std::string &serial)
{
    std::string out;
    for (size_t i = 0; i < serial.size(); i++) {
        if (i > 0 && i % 2 == 0)
            out += ':';
        out += serial[i];
    }
    return out;
}

// The serial as the file's first line gives it: the line is read up to 1023
// bytes, ends at a line break or NUL, and the serial follows its last hyphen.
bool expected_serial(const std::string &content, std::string *serial)
{
    std::string line = content.substr(0, 1023);
    size_t newline = line.find('\n');
    if (newline != std::string::npos)
        line.resize(newline + 1);
    line.resize(strcspn(line.c_str(), "\r\n"));
    size_t hyphen = line.rfind('-');
    if (hyphen == std::string::npos)
        return false;
    *serial = line.substr(hyphen + 1);
    return true;
}

void check_serial_to_mac(const std::string &serial)
{
    size_t n = serial.size();
    std::vector<char> out(n ? n + (n - 1) / 2 + 1 : 1);
    fuzz_check(serialToMac(serial.c_str(), out.data()) == static_cast<int>(n));
    fuzz_check(expected_mac(serial) == out.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int fd = -1;
    static std::string path;
    if (fd < 0) {
        // The refusals log at error level: keep the run's output readable.
        logger->set_level(spdlog::level::off);
        fd = memfd_create("hostname", 0);
        fuzz_check(fd >= 0);
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    if (size < 1)
        return 0;
    size_t serial_size = 256, mac_size = 128;
    size_t skip = 1;
    if (data[0] & 1) {
        if (size < 3)
            return 0;
        serial_size = 1 + static_cast<size_t>(data[1]);
        mac_size = 1 + static_cast<size_t>(data[2]);
        skip = 3;
    }
    std::string content(reinterpret_cast<const char *>(data + skip), size - skip);

    fuzz_check(ftruncate(fd, 0) == 0);
    fuzz_check(pwrite(fd, content.data(), content.size(), 0) == static_cast<ssize_t>(content.size()));

    std::vector<char> serial(serial_size, static_cast<char>(untouched));
    std::vector<char> mac(mac_size, static_cast<char>(untouched));
    int result = read_camera_identity(path.c_str(), serial.data(), serial.size(), mac.data(), mac.size());

    std::string expected;
    bool has_hyphen = expected_serial(content, &expected);
    size_t n = expected.size();
    bool fits = has_hyphen && n < serial_size && (n ? n + (n - 1) / 2 : 0) < mac_size;
    fuzz_check(result == (fits ? 0 : -1));
    if (fits) {
        fuzz_check(expected == serial.data());
        fuzz_check(expected_mac(expected) == mac.data());
    } else {
        for (char c : serial)
            fuzz_check(static_cast<unsigned char>(c) == untouched);
        for (char c : mac)
            fuzz_check(static_cast<unsigned char>(c) == untouched);
    }

    check_serial_to_mac(std::string(content.c_str()));
    return 0;
}
