// Standard output captured for as long as the guard lives: what was written
// is taken once, and a guard left without taking it (a test that failed or
// threw halfway) stops capturing all the same.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace quarn::testing {

class StdoutCapture {
public:
    StdoutCapture() { ::testing::internal::CaptureStdout(); }
    ~StdoutCapture() {
        if (capturing_) (void)::testing::internal::GetCapturedStdout();
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // What was written since the guard began; capturing ends here.
    std::string take() {
        capturing_ = false;
        return ::testing::internal::GetCapturedStdout();
    }

private:
    bool capturing_ = true;
};

}  // namespace quarn::testing
