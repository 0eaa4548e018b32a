/*
 * Passes a download on to another sink and hashes the same bytes on a second thread. Accepted
 * bytes gather in a buffer that only the download's thread touches; full buffers go through a
 * queue to the hashing thread and come back as spares. One mutex and one condition variable cover
 * the queue, the spares and the flags, and both sides wait on that same variable. The hash is
 * complete only after finish(), which also sends the last, partly filled buffer.
 */
#include "logic/signature/hashing_sink.hpp"

#include <algorithm>
#include <system_error>

namespace logic::signature {

HashingSink::HashingSink(http::PackageSink& sink, Blake2b512& hasher)
    : sink_(sink), hasher_(hasher) {
    try {
        // Started in the body, when all the members that the thread uses have been constructed.
        thread_.emplace([this] { hash_pieces(); });
    } catch (const std::system_error&) {
        thread_.reset();  // the download's thread hashes
    }
}

HashingSink::~HashingSink() {
    if (!thread_)
        return;
    // The queue is emptied before the stop is announced. The flag is set under the mutex, so the
    // thread cannot miss it between checking and waiting.
    finish();
    {
        const app::MutexLock lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_->join();
}

std::expected<void, IoError> HashingSink::begin(bool continues,
                                                std::optional<std::uint64_t> announced,
                                                const std::string& validator) {
    if (auto begun = sink_.begin(continues, announced, validator); !begun)
        return begun;
    if (!continues) {
        // The bytes of an attempt that is started over are no part of the package.
        drop_queued();
        hasher_.reset();
    }
    return {};
}

std::expected<void, IoError> HashingSink::write(std::span<const std::uint8_t> bytes) {
    if (auto written = sink_.write(bytes); !written)
        return written;
    if (!thread_) {
        hasher_.update(bytes);
        return {};
    }
    // With an empty buffer, 2.5 MiB sends two pieces of 1 MiB and leaves 0.5 MiB for the next
    // write or for finish().
    while (!bytes.empty()) {
        if (filling_.capacity() < kPieceBytes)
            filling_.reserve(kPieceBytes);
        const std::size_t taken = std::min(bytes.size(), kPieceBytes - filling_.size());
        const std::span<const std::uint8_t> part = bytes.first(taken);
        filling_.insert(filling_.end(), part.begin(), part.end());
        bytes = bytes.subspan(taken);
        if (filling_.size() == kPieceBytes)
            send_filling();
    }
    return {};
}

void HashingSink::finish() {
    if (!thread_)
        return;
    if (!filling_.empty())
        send_filling();
    app::MutexLock lock(mutex_);
    // A piece leaves the queue before it is hashed, so an empty queue alone does not mean that the
    // hash is up to date.
    while (!queued_.empty() || hashing_)
        lock.wait(changed_);
}

void HashingSink::send_filling() {
    std::vector<std::uint8_t> next;
    {
        app::MutexLock lock(mutex_);
        queued_.push_back(std::move(filling_));
        // Memory for the next piece: a spare one, or a new one while fewer than kPieces are
        // made; else the download waits for the hash to give one back.
        while (spare_.empty() && pieces_ >= kPieces)
            lock.wait(changed_);
        if (!spare_.empty()) {
            next = std::move(spare_.back());
            spare_.pop_back();
        } else {
            ++pieces_;
        }
    }
    changed_.notify_all();
    // A spare that came from drop_queued() still holds its old bytes; clearing drops them and
    // keeps the memory.
    next.clear();
    filling_ = std::move(next);
}

void HashingSink::drop_queued() {
    filling_.clear();
    if (!thread_)
        return;
    app::MutexLock lock(mutex_);
    while (!queued_.empty()) {
        spare_.push_back(std::move(queued_.front()));
        queued_.pop_front();
    }
    while (hashing_)
        lock.wait(changed_);
}

void HashingSink::hash_pieces() {
    app::MutexLock lock(mutex_);
    for (;;) {
        while (queued_.empty() && !stopping_)
            lock.wait(changed_);
        if (queued_.empty())
            return;  // stopping, with nothing left
        std::vector<std::uint8_t> piece = std::move(queued_.front());
        queued_.pop_front();
        hashing_ = true;
        // Hashing runs unlocked so that the download can queue pieces meanwhile; `hashing_` tells
        // the waiting side that the hasher is in use.
        lock.unlock();
        hasher_.update(piece);
        piece.clear();
        lock.lock();
        hashing_ = false;
        spare_.push_back(std::move(piece));
        changed_.notify_all();
    }
}

}  // namespace logic::signature
