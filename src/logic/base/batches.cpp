/*
 * Shares out index ranges through one atomic counter that the calling thread and its helpers
 * advance until it reaches the count.
 */
#include "logic/base/batches.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace logic {

void for_each_batch(std::size_t count, std::size_t batch, std::size_t threads,
                    const std::function<void(std::size_t first, std::size_t end)>& work) {
    std::atomic<std::size_t> next = 0;
    const auto take_batches = [&] {
        for (;;) {
            // Relaxed order is enough: the atomic add alone makes every claimed start distinct.
            const std::size_t first = next.fetch_add(batch, std::memory_order_relaxed);
            if (first >= count)
                return;
            work(first, std::min(first + batch, count));
        }
    };
    // Joined however this returns (std::jthread is not in every standard library we build with).
    struct Helpers {
        std::vector<std::thread> threads;
        Helpers() = default;
        Helpers(const Helpers&) = delete;
        Helpers& operator=(const Helpers&) = delete;
        // The helpers are declared after the counter and the lambda, so this join runs before
        // either is destroyed.
        ~Helpers() {
            for (std::thread& thread : threads)
                thread.join();
        }
    } helpers;
    // Rounds up, and needs a nonzero batch: 10 items by 4 give 13 / 4 = 3, so at most two helpers.
    const std::size_t batches = (count + batch - 1) / batch;
    const std::size_t wanted = std::min(threads, batches);
    try {
        while (helpers.threads.size() + 1 < wanted)
            helpers.threads.emplace_back(take_batches);
    } catch (const std::system_error&) {
        // Fewer threads: the ones there take the rest.
    }
    take_batches();
}

}  // namespace logic
