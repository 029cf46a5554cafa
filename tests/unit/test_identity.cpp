// The device identity from the host-name file, and the client's own texts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "agent/axis_proxy.h"

// A colon goes in front of every third, fifth and later odd-numbered character, so an odd tail
// stays single ("abc" gives "ab:c") and no colon trails ("ab" stays "ab"). The return value is the
// length of the serial, not of the longer text written to out.
TEST(identity, serial_to_mac_table)
{
    struct {
        const char *serial;
        const char *mac;
    } cases[] = {
        // One case a line.
        // clang-format off
        {"ACCC8E0A1B2C", "AC:CC:8E:0A:1B:2C"},
        {"abc", "ab:c"},
        {"a", "a"},
        {"ab", "ab"},
        {"", ""},
        // clang-format on
    };
    for (const auto &c : cases) {
        char out[128];
        EXPECT_EQ(serialToMac(c.serial, out), static_cast<int>(strlen(c.serial)));
        EXPECT_STREQ(out, c.mac) << c.serial;
    }
    // 85 characters take 42 colons: 127 in all, which with the terminating NUL fills out exactly.
    // One more character would need 129 bytes.
    std::string serial(85, '7');
    char out[128];
    serialToMac(serial.c_str(), out);
    EXPECT_EQ(strlen(out), 127u);
}

namespace {

struct identity_result {
    int rc;
    std::string serial, mac;
};

// Runs read_camera_identity on a temporary file holding content and returns its code with both
// buffers as they stand afterwards. With create false the path is removed before the call, so the
// open meets a missing file.
identity_result read_from(const std::string &content, bool create = true)
{
    // mkstemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char path[] = "/tmp/hostname_test_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    if (create) {
        EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    }
    close(fd);
    if (!create)
        unlink(path);
    // Preset texts show whether a failing call writes to its outputs: the rows with -1 expect both
    // to come back unchanged.
    char serial[256] = "kept-serial", mac[128] = "kept-mac";
    int rc = read_camera_identity(path, serial, sizeof(serial), mac, sizeof(mac));
    unlink(path);
    return {rc, serial, mac};
}

}  // namespace

TEST(identity, host_name_table)
{
    struct {
        std::string content;
        int rc;
        std::string serial, mac;
    } cases[] = {
        {"axis-accc8e0a1b2c\n", 0, "accc8e0a1b2c", "ac:cc:8e:0a:1b:2c"},
        {"my-cam-01-ACCC8E\nsecond-line-XYZ\n", 0, "ACCC8E", "AC:CC:8E"},  // last hyphen, first line only
        {"camera-abc", 0, "abc", "ab:c"},                                  // no line break
        {"camera-\n", 0, "", ""},                                          // ends in a hyphen
        {"nohyphen\n", -1, "kept-serial", "kept-mac"},
        {"", -1, "kept-serial", "kept-mac"},
        {"\nsecond-line\n", -1, "kept-serial", "kept-mac"},
        {"cam-" + std::string(85, 'a') + "\n", 0, std::string(85, 'a'), ""},
        {"cam-" + std::string(86, 'a') + "\n", -1, "kept-serial", "kept-mac"},  // MAC would not fit
    };
    for (const auto &c : cases) {
        identity_result r = read_from(c.content);
        EXPECT_EQ(r.rc, c.rc) << c.content;
        EXPECT_EQ(r.serial, c.serial) << c.content;
        // An empty mac in a row that succeeds means "not compared"; the 85-character row uses this
        // instead of spelling out its 127-character result. Failing rows are compared in any case.
        if (!c.mac.empty() || c.rc != 0) {
            EXPECT_EQ(r.mac, c.mac) << c.content;
        }
    }
    EXPECT_EQ(read_from("", false).rc, -1);  // missing file
}

namespace {

// Exposes the members the entry never reads, to check what the client keeps.
class inspected_proxy : public Pontra::Proxy {
public:
    const char *path() const { return settings.api_path; }
    // The client keeps the MAC address in its password setting.
    const char *mac() const { return settings.api_password; }
    const char *serial() const { return settings.device_sn; }
    const char *host() const { return settings.api_host; }
    const char *endpoint_host() const { return websocket_endpoint.host; }
    const char *endpoint_path() const { return websocket_endpoint.path; }
    int port() const { return settings.conn_port; }
    int ssl() const { return settings.ssl_conn; }
    size_t forwards() const { return settings.forward_items.size(); }
};

}  // namespace

// The caller's mac and serial arrays are themselves upper-cased, so they must be writable, and the
// client's own copies hold the upper-case text too.
TEST(client_settings, set_parameters_copies_bounded_and_upper_cases_in_place)
{
    inspected_proxy client;
    std::string path(200, 'p');
    char host[] = "other.host", mac[] = "0a:1b:2c:3d:4e:5f", serial[] = "accc-8e0a1b2c",
         ws_host[] = "ws.host", ws_path[] = "/ws", token[] = "";
    std::vector<Pontra::forward_item> forwards(Pontra::forward_list_size, Pontra::forward_item{});
    // Read before the call, to show below that the host argument does not replace the host the
    // client was built with.
    std::string default_host = client.host();

    client.set_parameters(host, path.data(), mac, ws_host, ws_path, serial, token, 8443, 31, &forwards);

    EXPECT_STREQ(mac, "0A:1B:2C:3D:4E:5F");
    EXPECT_STREQ(serial, "ACCC-8E0A1B2C");
    EXPECT_STREQ(client.mac(), "0A:1B:2C:3D:4E:5F");
    EXPECT_STREQ(client.serial(), "ACCC-8E0A1B2C");
    // Of the 200 characters given, the first 127 are kept.
    EXPECT_EQ(std::string(client.path()), path.substr(0, 127));
    EXPECT_EQ(client.host(), default_host);
    EXPECT_STREQ(client.endpoint_host(), "");
    EXPECT_STREQ(client.endpoint_path(), "");
    EXPECT_EQ(client.port(), 8443);
    // The value is stored as given, not reduced to 0 or 1.
    EXPECT_EQ(client.ssl(), 31);
    EXPECT_EQ(client.forwards(), Pontra::forward_list_size);
}

TEST(client_settings, convert_to_upper_touches_ascii_letters_only)
{
    // The backquote and the brace sit right beside 'a' and 'z' in ASCII, so they catch a range
    // that is off by one; the two high bytes are negative where char is signed.
    char text[] = "az-AZ09:\xe9\xff{}`";
    Pontra::Proxy::_convert_to_upper(text);
    EXPECT_STREQ(text, "AZ-AZ09:\xe9\xff{}`");
}

TEST(client_settings, identity_queries_of_the_base_and_the_camera)
{
    Pontra::Proxy base;
    Axis_Proxy camera;
    char out[64];
    // Capturing starts before the three calls because the text compared below is their combined
    // output, in call order.
    testing::internal::CaptureStderr();
    EXPECT_EQ(base.get_serial_number(out), -1);
    EXPECT_EQ(base.get_mac_address(out), -1);
    EXPECT_EQ(base.get_camera_info(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "get_serial_number not implemented\nget_mac_address not implemented\n"
              "get_camera_info not implemented\n");
    EXPECT_EQ(camera.get_serial_number(out), 0);
    EXPECT_STREQ(out, "AXIS_PLACEHOLDER");
    EXPECT_EQ(camera.get_mac_address(out), 0);
    EXPECT_STREQ(out, "AXIS_PLACEHOLDER");
}

TEST(client_settings, start_stop_cycles_and_destroy_without_start)
{
    {
        Pontra::Proxy never_started;
    }
    Pontra::Proxy client;
    char empty[] = "", path[] = "/v1/token?serial_id=%s", token[] = "dGVzdA==";
    std::vector<Pontra::forward_item> forwards(Pontra::forward_list_size, Pontra::forward_item{});
    for (int run = 0; run < 3; run++) {
        // Port 1 on loopback refuses: the run keeps retrying until stopped.
        client.set_parameters(empty, path, empty, empty, empty, empty, token, 1, 0, &forwards);
        ASSERT_EQ(client.start(), 0);
        client.stop();
        EXPECT_EQ(client.get_force_exit(), 1);
    }
}
