// Where the readiness and metrics endpoint listens: the option before
// PONTRA_METRICS, an empty value as none, and a refusal that names its
// source.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "agent/metrics_settings.h"

namespace {

// PONTRA_METRICS as the process had it, put back after each case.
class metrics_settings : public testing::Test {
protected:
    void SetUp() override
    {
        const char *value = getenv("PONTRA_METRICS");
        saved_set_ = value != nullptr;
        saved_ = value ? value : "";
    }
    void TearDown() override
    {
        if (saved_set_)
            setenv("PONTRA_METRICS", saved_.c_str(), 1);
        else
            unsetenv("PONTRA_METRICS");
    }

private:
    bool saved_set_ = false;
    std::string saved_;
};

TEST_F(metrics_settings, option_then_environment_then_none)
{
    struct {
        const char *name;
        const char *option;    // null: not given
        const char *variable;  // null: PONTRA_METRICS unset
        int result;
        bool set;
        const char *host;
        uint16_t port;
        const char *said;  // the line on stderr, empty when none
    } cases[] = {
        {"option, a port alone", "9100", nullptr, 0, true, "127.0.0.1", 9100, ""},
        {"option before the variable", "[::1]:9200", "0.0.0.0:9300", 0, true, "::1", 9200, ""},
        {"empty option: the variable", "", "0.0.0.0:9300", 0, true, "0.0.0.0", 9300, ""},
        {"no option: the variable", nullptr, "9400", 0, true, "127.0.0.1", 9400, ""},
        {"empty variable counts as unset", nullptr, "", 0, false, "", 0, ""},
        {"neither", nullptr, nullptr, 0, false, "", 0, ""},
        {"bad option, named", "99999", "9400", -1, false, "", 0, "unusable metrics address in --metrics ("},
        {"bad variable, named", nullptr, "localhost:9100", -1, false, "", 0,
         "unusable metrics address in PONTRA_METRICS ("},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.variable)
            setenv("PONTRA_METRICS", c.variable, 1);
        else
            unsetenv("PONTRA_METRICS");
        bool set = !c.set;
        Pontra::metrics_address address{};
        testing::internal::CaptureStderr();
        EXPECT_EQ(read_metrics_address(c.option, &set, &address), c.result);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(set, c.set);
        if (c.set) {
            EXPECT_STREQ(address.host, c.host);
            EXPECT_EQ(address.port, c.port);
        }
        if (*c.said) {
            EXPECT_EQ(said.rfind(c.said, 0), 0u) << said;
            EXPECT_NE(said.find("expected [ADDRESS:]PORT\n"), std::string::npos) << said;
        } else {
            EXPECT_EQ(said, "");
        }
    }
}

}  // namespace
