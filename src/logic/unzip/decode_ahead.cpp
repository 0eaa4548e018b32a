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
// A thread that had to wait for room goes on once this much more is free: with small entries,
// it then decodes many between two waits instead of one per piece the writer takes.
constexpr std::uint64_t kRoomSlack = 1 << 20;
// Likewise, a thread that waits to start an entry goes on once this many more may be started.
constexpr std::size_t kSlotSlack = 64;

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
    : source_(source),
      entries_(std::move(entries)),
      held_(std::clamp<std::size_t>(entries_.size(), 1, kEntriesAhead + 1)) {}

DecodeAhead::~DecodeAhead() {
    stop();
}

void DecodeAhead::stop() {
    {
        const app::MutexLock lock(mutex_);
        stopping_ = true;
    }
    writer_changed_.notify_all();
    decoders_changed_.notify_all();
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
            if (!stopping_ && decoding_ >= threads_allowed()) {
                ++waiting_for_turn_;
                while (!stopping_ && decoding_ >= threads_allowed())
                    lock.wait(decoders_changed_);
                --waiting_for_turn_;
            }
            if (!stopping_ && !next_has_slot()) {
                ++waiting_for_slot_;
                while (!stopping_ && !next_has_slot())
                    lock.wait(decoders_changed_);
                --waiting_for_slot_;
            }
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

bool DecodeAhead::next_has_slot() const {
    return next_ == entries_.size() || next_ < front_ + held_.size();
}

void DecodeAhead::set_writer_decoding(bool decoding) {
    const app::MutexLock lock(mutex_);
    writer_decoding_ = decoding;
    wake_waiting_for_turn();
}

void DecodeAhead::wake_writer_for(std::size_t index) {
    if (writer_waiting_ && index == front_)
        writer_changed_.notify_one();
}

void DecodeAhead::wake_waiting_for_turn() {
    if (waiting_for_turn_ > 0)
        decoders_changed_.notify_all();
}

void DecodeAhead::wake_waiting_for_room() {
    if (waiting_for_room_ > 0 || waiting_at_front_ > 0)
        decoders_changed_.notify_all();
}

bool DecodeAhead::has_room(std::size_t index, std::uint64_t size, std::uint64_t slack) const {
    // The entry being written always gets its bytes through, whatever the others hold: the
    // writer waits for nothing else.
    if (index == front_) {
        const Held& held = held_[index % held_.size()];
        return held.bytes == 0 || held.bytes + size <= kFrontBudget;
    }
    return held_bytes_ == 0 || held_bytes_ + size + slack <= kAheadBudget;
}

bool DecodeAhead::make_room(std::size_t index, std::uint64_t size, app::MutexLock& lock) {
    if (has_room(index, size))
        return true;
    // A thread that waits leaves its core to another.
    --decoding_;
    wake_waiting_for_turn();
    while (!stopping_ && !has_room(index, size, kRoomSlack)) {
        std::size_t& waiting = index == front_ ? waiting_at_front_ : waiting_for_room_;
        ++waiting;
        lock.wait(decoders_changed_);
        --waiting;
    }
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
            slot(index).bytes += size;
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
            slot(index).pieces.push_back(std::move(piece));
            wake_writer_for(index);
        }
        bytes = bytes.subspan(size);
    }
    return true;
}

void DecodeAhead::restart(std::size_t index) {
    const app::MutexLock lock(mutex_);
    Held& held = slot(index);
    for (std::size_t i = held.first; i < held.pieces.size(); ++i) {
        held.bytes -= held.pieces[i].bytes.size();
        held_bytes_ -= held.pieces[i].bytes.size();
    }
    held.pieces.clear();
    held.first = 0;
    // What the writer already wrote must go too.
    if (held.taken_any) {
        held.pieces.push_back(Piece{{}, true});
        wake_writer_for(index);
    }
    wake_waiting_for_room();
}

void DecodeAhead::finish(std::size_t index, std::expected<void, Error> outcome) {
    const app::MutexLock lock(mutex_);
    Held& held = slot(index);
    held.finished = true;
    if (!outcome)
        held.failure = std::make_unique<Error>(std::move(outcome.error()));
    --decoding_;
    wake_writer_for(index);
    wake_waiting_for_turn();
}

[[nodiscard]] std::expected<void, Error> DecodeAhead::take(std::size_t index, ByteSink& sink) {
    app::MutexLock lock(mutex_);
    front_ = index;
    wake_waiting_for_room();  // the entry's bytes now have room of their own
    // One more entry may start; the threads that wait for that go on once many may.
    if (waiting_for_slot_ > 0 &&
        front_ + held_.size() >= std::min(next_ + kSlotSlack, entries_.size()))
        decoders_changed_.notify_all();
    Held& held = slot(index);
    for (;;) {
        if (!held.has_pieces() && !held.finished) {
            writer_waiting_ = true;
            while (!held.has_pieces() && !held.finished)
                lock.wait(writer_changed_);
            writer_waiting_ = false;
        }
        if (!held.has_pieces()) {
            std::expected<void, Error> outcome;
            if (held.failure)
                outcome = std::unexpected(std::move(*held.failure));
            // Done with: what it held goes, and its slot serves a later entry.
            held = Held{};
            return outcome;
        }
        Piece piece = std::move(held.pieces[held.first++]);
        if (!held.has_pieces()) {
            held.pieces.clear();
            held.first = 0;
        }
        held.taken_any = true;
        lock.unlock();
        const auto done = piece.restart ? sink.restart() : sink.write(piece.bytes);
        lock.lock();
        held.bytes -= piece.bytes.size();
        held_bytes_ -= piece.bytes.size();
        if (piece.bytes.size() == kPieceSize && spare_.size() < kSpareBuffers)
            spare_.push_back(std::move(piece.bytes));
        // Not at every piece: only once a waiting thread's piece fits (for an entry ahead,
        // with the slack to spare).
        if ((waiting_at_front_ > 0 && held.bytes + kPieceSize <= kFrontBudget) ||
            (waiting_for_room_ > 0 &&
             (held_bytes_ == 0 || held_bytes_ + kPieceSize + kRoomSlack <= kAheadBudget)))
            decoders_changed_.notify_all();
        if (!done)
            return done;
    }
}

}  // namespace logic::unzip
