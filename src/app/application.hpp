#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "app/arguments.hpp"
#include "app/locks.hpp"

namespace app {

// The update run's current step, as the progress view draws it.
struct Starting {
    friend bool operator==(const Starting&, const Starting&) = default;
};
struct Ready {
    friend bool operator==(const Ready&, const Ready&) = default;
};
struct CheckingUpdates {
    friend bool operator==(const CheckingUpdates&, const CheckingUpdates&) = default;
};
struct Downloading {
    Downloading() = default;
    Downloading(std::uint64_t received_bytes, std::uint64_t total_bytes,
                std::optional<std::chrono::steady_clock::time_point> reconnect = std::nullopt)
        : received(received_bytes), total(total_bytes), reconnect_at(reconnect) {}

    std::uint64_t received = 0;
    std::uint64_t total = 0;
    // Of the bytes received, those copied from the kept package of the installed build rather
    // than fetched (an update that reuses what did not change). The terminal line says so.
    std::uint64_t reused = 0;
    // While the connection is lost: when the next attempt is due. The terminal line says so;
    // the window shows only the bar, which stays where it was.
    std::optional<std::chrono::steady_clock::time_point> reconnect_at;
    friend bool operator==(const Downloading&, const Downloading&) = default;
};
struct Installing {
    bool write_archive = false;
    bool update_database = false;
    bool decompress_update = false;
    friend bool operator==(const Installing&, const Installing&) = default;
};
struct Launching {
    friend bool operator==(const Launching&, const Launching&) = default;
};
// Another run works on the same installation; this one waits for it, at most until `until`.
struct Waiting {
    std::int64_t other_pid = 0;  // the other run's process; 0 when the system did not name it
    std::chrono::steady_clock::time_point until;
    friend bool operator==(const Waiting&, const Waiting&) = default;
};
using State =
    std::variant<Starting, Ready, CheckingUpdates, Downloading, Installing, Launching, Waiting>;

// The window toolkit's handle of an uploaded texture.
using TextureHandle = std::uintptr_t;

// The one object shared by the update run (a background thread) and the window (the main
// thread). Their only other channel is the standard streams (app/output.hpp): the run prints on
// them, and on a terminal the windowless road draws the download's line there, under that line's
// own lock. Each lock is held only for one copy (or for the layout of one frame, or one write of
// the terminal's line), never two locks at once, and never while waiting for anything else.
// A side that has nothing to do until the other moves blocks instead of polling: the update run
// waits for Ready, the windowless road for `finished`. The one exception is the windowless road
// on a terminal, which wakes five times a second to redraw the download's progress line there.
class Application {
  public:
    explicit Application(Mode mode) : mode_(std::move(mode)) {}

    // Set at creation, never changed. Read by the update run.
    const Mode& mode() const { return mode_; }

    // Written by the update run at each step, and once by the window (Ready).
    void set_state(const State& state);
    State state() const;
    // Runs `use` with the state under the read lock (the progress view lays out a frame so).
    template <typename Use>
    decltype(auto) with_state(Use&& use) const {
        const ReaderLock lock(state_lock_);
        return use(static_cast<const State&>(state_));
    }

    // Written once by the window after its GPU set-up; read by the progress view every frame.
    void set_logo(TextureHandle logo);
    std::optional<TextureHandle> logo() const;

    // Set once by the update run as its very last act; read by the window's event loop once per
    // iteration, without a lock.
    void set_finished();
    bool finished() const { return finished_.load(std::memory_order_acquire); }
    // Blocks until `finished` is set.
    void wait_until_finished() const;

    // Blocks until the state equals `wanted`.
    void wait_for_state(const State& wanted) const;

  private:
    const Mode mode_;
    mutable SharedMutex logo_lock_;
    std::optional<TextureHandle> logo_ GUARDED_BY(logo_lock_);
    mutable SharedMutex state_lock_;
    State state_ GUARDED_BY(state_lock_) = Starting{};
    // Counts the writes of `state_`, so that a waiter can sleep until the next one.
    std::atomic<std::uint32_t> state_writes_ = 0;
    std::atomic<bool> finished_ = false;
};

// Returns once the application's state equals `wanted`; blocks the calling thread meanwhile.
void wait_for_state(const Application& application, const State& wanted);

}  // namespace app
