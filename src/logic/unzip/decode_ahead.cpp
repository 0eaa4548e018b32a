#include "logic/unzip/decode_ahead.hpp"

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

namespace logic::unzip {
namespace {

// Decoded bytes are held in pieces of at most this size, so that the writer can start on a
// large piece's first part while the rest is still copied, and a piece never needs much room.
constexpr std::size_t kPieceSize = 1 << 20;
// Spare buffers kept for reuse; more would only hold memory.
constexpr std::size_t kSpareBuffers = 4;

// What a decoding thread's sink says once the unpack is over: the entry's outcome no longer
// matters, only that the decoding stops.
[[nodiscard]] Error stopped() {
    return Error::Io{{}, IoError::from_errno(ECANCELED)};
}

}  // namespace

// Keeps what one entry decodes to until the writer takes it.
class DecodeAhead::HoldingSink : public ByteSink {
  public:
    HoldingSink(DecodeAhead& owner, std::size_t index) : owner_(owner), index_(index) {}

    [[nodiscard]] std::expected<void, Error> write(std::span<const std::uint8_t> bytes) override {
        if (!owner_.hold(index_, bytes))
            return std::unexpected(stopped());
        return {};
    }

    bool can_restart() const override { return true; }

    [[nodiscard]] std::expected<void, Error> restart() override {
        owner_.restart(index_);
        return {};
    }

  private:
    DecodeAhead& owner_;
    std::size_t index_;
};

DecodeAhead::DecodeAhead(ArchiveSource& source, std::vector<const ZipEntry*> entries)
    : source_(source), entries_(std::move(entries)), held_(entries_.size()) {}

DecodeAhead::~DecodeAhead() {
    stop();
}

void DecodeAhead::stop() {
    {
        const app::MutexLock lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_)
        thread.join();
    threads_.clear();
}

bool DecodeAhead::start() {
    try {
        for (std::size_t i = 0; i < kThreads; ++i)
            threads_.emplace_back([this] { decode_entries(); });
        return true;
    } catch (const std::system_error&) {
        // The threads that did start are stopped here: the writer decodes every entry itself.
        stop();
        return false;
    }
}

void DecodeAhead::decode_entries() {
    EntryDecoder decoder;
    for (;;) {
        std::size_t index = 0;
        {
            app::MutexLock lock(mutex_);
            while (!stopping_ && decoding_ >= threads_allowed())
                lock.wait(changed_);
            if (stopping_ || next_ == entries_.size())
                return;
            index = next_++;
            ++decoding_;
        }
        HoldingSink sink(*this, index);
        std::expected<void, Error> outcome;
        try {
            outcome = decoder.decode(source_, *entries_[index], sink);
        } catch (const std::bad_alloc&) {
            outcome = std::unexpected(Error::OutOfMemory{});
        }
        finish(index, std::move(outcome));
    }
}

std::size_t DecodeAhead::threads_allowed() const {
    return writer_decoding_ ? 1 : kThreads;
}

void DecodeAhead::set_writer_decoding(bool decoding) {
    {
        const app::MutexLock lock(mutex_);
        writer_decoding_ = decoding;
    }
    changed_.notify_all();
}

bool DecodeAhead::has_room(std::size_t index, std::uint64_t size) const {
    // The entry being written always gets its bytes through, whatever the others hold: the
    // writer waits for nothing else.
    if (index == front_)
        return held_[index].bytes == 0 || held_[index].bytes + size <= kFrontBudget;
    return held_bytes_ == 0 || held_bytes_ + size <= kAheadBudget;
}

bool DecodeAhead::make_room(std::size_t index, std::uint64_t size, app::MutexLock& lock) {
    if (has_room(index, size))
        return true;
    // A thread that waits leaves its core to another.
    --decoding_;
    changed_.notify_all();
    while (!stopping_ && !has_room(index, size))
        lock.wait(changed_);
    ++decoding_;
    return !stopping_;
}

bool DecodeAhead::hold(std::size_t index, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const std::size_t size = std::min(bytes.size(), kPieceSize);
        Piece piece;
        {
            app::MutexLock lock(mutex_);
            if (!make_room(index, size, lock))
                return false;
            // Counted before the copy is made, so that no other thread takes the room meanwhile.
            held_[index].bytes += size;
            held_bytes_ += size;
            if (size == kPieceSize && !spare_.empty()) {
                piece.bytes = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        const std::span<const std::uint8_t> part = bytes.first(size);
        piece.bytes.assign(part.begin(), part.end());
        {
            const app::MutexLock lock(mutex_);
            held_[index].pieces.push_back(std::move(piece));
        }
        changed_.notify_all();
        bytes = bytes.subspan(size);
    }
    return true;
}

void DecodeAhead::restart(std::size_t index) {
    {
        const app::MutexLock lock(mutex_);
        Held& held = held_[index];
        for (const Piece& piece : held.pieces) {
            held.bytes -= piece.bytes.size();
            held_bytes_ -= piece.bytes.size();
        }
        held.pieces.clear();
        // What the writer already wrote must go too.
        if (held.taken_any)
            held.pieces.push_back(Piece{{}, true});
    }
    changed_.notify_all();
}

void DecodeAhead::finish(std::size_t index, std::expected<void, Error> outcome) {
    {
        const app::MutexLock lock(mutex_);
        held_[index].outcome = std::move(outcome);
        --decoding_;
    }
    changed_.notify_all();
}

std::expected<void, Error> DecodeAhead::take(std::size_t index, ByteSink& sink) {
    app::MutexLock lock(mutex_);
    front_ = index;
    changed_.notify_all();
    Held& held = held_[index];
    for (;;) {
        while (held.pieces.empty() && !held.outcome.has_value())
            lock.wait(changed_);
        if (held.pieces.empty()) {
            std::expected<void, Error> outcome = std::move(*held.outcome);
            held.outcome.reset();
            return outcome;
        }
        Piece piece = std::move(held.pieces.front());
        held.pieces.pop_front();
        held.taken_any = true;
        lock.unlock();
        const auto done = piece.restart ? sink.restart() : sink.write(piece.bytes);
        lock.lock();
        held.bytes -= piece.bytes.size();
        held_bytes_ -= piece.bytes.size();
        if (piece.bytes.size() == kPieceSize && spare_.size() < kSpareBuffers)
            spare_.push_back(std::move(piece.bytes));
        changed_.notify_all();
        if (!done)
            return done;
    }
}

}  // namespace logic::unzip
