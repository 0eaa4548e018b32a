#pragma once

// The locks of the state that threads share, in a form that clang's thread-safety analysis
// follows (-Wthread-safety, on in the linter's build): a member marked GUARDED_BY(lock) may be
// touched only while that lock is held, a function marked REQUIRES(lock) called only so. The
// standard library's locks carry no such marks in libstdc++ (and only some in libc++); these wrap
// them and add nothing at run time. Other compilers ignore the marks.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define KORVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KORVANE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(name) KORVANE_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY KORVANE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(lock) KORVANE_THREAD_ANNOTATION(guarded_by(lock))
#define REQUIRES(...) KORVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) KORVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KORVANE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) KORVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KORVANE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) KORVANE_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// For the wrappers' own bodies, which the analysis cannot see into.
#define NO_THREAD_SAFETY_ANALYSIS KORVANE_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace app {

class MutexLock;

// std::mutex, which the analysis knows as a lock.
class CAPABILITY("mutex") Mutex {
  public:
    void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS { mutex_.lock(); }
    void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { mutex_.unlock(); }

  private:
    friend class MutexLock;
    std::mutex mutex_;
};

// Holds a Mutex from its construction to its end. It can let the mutex go and take it again
// meanwhile, and wait on a condition variable, which lets the mutex go for the wait.
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) NO_THREAD_SAFETY_ANALYSIS
        : lock_(mutex.mutex_) {}
    ~MutexLock() RELEASE() NO_THREAD_SAFETY_ANALYSIS = default;
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS { lock_.lock(); }
    void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { lock_.unlock(); }
    // Blocks until `condition` is notified (or wakes spuriously); the mutex is held again on
    // return. Callers check what they wait for in a loop around it.
    void wait(std::condition_variable& condition) { condition.wait(lock_); }
    // The same, but returns at `deadline` at the latest.
    void wait_until(std::condition_variable& condition,
                    std::chrono::steady_clock::time_point deadline) {
        (void)condition.wait_until(lock_, deadline);  // the caller looks at the time itself
    }

  private:
    std::unique_lock<std::mutex> lock_;
};

// std::shared_mutex, which the analysis knows as a lock with a shared (reading) side.
class CAPABILITY("mutex") SharedMutex {
  public:
    void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS { mutex_.lock(); }
    void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { mutex_.unlock(); }
    void lock_shared() ACQUIRE_SHARED() NO_THREAD_SAFETY_ANALYSIS { mutex_.lock_shared(); }
    void unlock_shared() RELEASE_SHARED() NO_THREAD_SAFETY_ANALYSIS { mutex_.unlock_shared(); }

  private:
    std::shared_mutex mutex_;
};

// Holds a SharedMutex for writing from its construction to its end.
class SCOPED_CAPABILITY WriterLock {
  public:
    explicit WriterLock(SharedMutex& mutex) ACQUIRE(mutex) NO_THREAD_SAFETY_ANALYSIS
        : mutex_(mutex) {
        mutex_.lock();
    }
    ~WriterLock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { mutex_.unlock(); }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

  private:
    SharedMutex& mutex_;
};

// Holds a SharedMutex for reading from its construction to its end.
class SCOPED_CAPABILITY ReaderLock {
  public:
    explicit ReaderLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex) NO_THREAD_SAFETY_ANALYSIS
        : mutex_(mutex) {
        mutex_.lock_shared();
    }
    ~ReaderLock() RELEASE_GENERIC() NO_THREAD_SAFETY_ANALYSIS { mutex_.unlock_shared(); }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

  private:
    SharedMutex& mutex_;
};

}  // namespace app
