#pragma once

// Waiting in a test for a fact that another thread or process brings about (a request logged by
// the test server, a flag set), instead of sleeping for a while and hoping it came.
#include <chrono>
#include <thread>

namespace test_support {

// Waits until `done()` holds, looking every 5 ms, for at most 20 s; false when it never did.
template <typename Done>
bool eventually(Done done) {
    for (int waited_ms = 0; waited_ms < 20'000; waited_ms += 5) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

}  // namespace test_support
