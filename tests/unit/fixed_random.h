// A random source for tests: the bytes it was given, over and over, or a
// failure while told to fail. With it a test knows every mask key and upgrade
// key the client draws, and so the exact bytes it sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "tunnel/core/random_source.h"

class fixed_random : public Pontra::random_source {
public:
    explicit fixed_random(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

    int fill(uint8_t *out, size_t len) override
    {
        if (failing || bytes_.empty())
            return -1;
        for (size_t i = 0; i < len; i++) {
            out[i] = bytes_[next_];
            next_ = (next_ + 1) % bytes_.size();
        }
        return 0;
    }

    bool failing = false;

private:
    std::vector<uint8_t> bytes_;
    size_t next_ = 0;
};
