#pragma once

#include <cstddef>
#include <functional>

namespace logic {

// Calls `work(first, end)` for every batch of `batch` items of the `count` there are (the last one
// shorter), each once and in no set order, from the calling thread and up to `threads` - 1 more,
// each of which takes the next batch as soon as it is done with one. Threads that the system does
// not give leave their share to the others; every thread is joined however this returns. `work`
// is called from several threads at once.
void for_each_batch(std::size_t count, std::size_t batch, std::size_t threads,
                    const std::function<void(std::size_t first, std::size_t end)>& work);

}  // namespace logic
