#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "app/locks.hpp"
#include "logic/unzip/archive_source.hpp"
#include "logic/unzip/entry_decoder.hpp"
#include "logic/unzip/error.hpp"
#include "logic/unzip/zip_archive.hpp"

namespace logic::unzip {

// Decodes the file entries of an unpack on two threads of its own, ahead of the one that
// writes them: while the writer is busy with one entry, the next ones decode into memory. The
// writer takes the entries in order, and sees each one's bytes and outcome exactly as the
// entry's decoding gave them, so that it can do every file-system operation itself, in the
// same order as when it decodes one entry after the other.
//
// Memory stays bounded: entries the writer has not reached hold at most kAheadBudget bytes
// between them, and the entry being written at most kFrontBudget more; no entry more than
// kEntriesAhead past the one being written is started, so that what is kept per entry stays
// small too whatever the number of entries. A thread whose entry has no room, or that may not
// start the next one yet, waits for the writer.
//
// While the writer decodes an entry itself, only one thread decodes here: more decoders than
// cores only slow each other down.
//
// Thread-safety: take() is called by one thread, the writer, for each entry in turn.
class DecodeAhead {
  public:
    static constexpr std::size_t kThreads = 2;
    static constexpr std::uint64_t kAheadBudget = 16 << 20;
    static constexpr std::uint64_t kFrontBudget = 8 << 20;
    // Many small files decode far faster than they are written: a thousand ahead keep the
    // writer busy as well as a hundred thousand would, and let the small files behind a large
    // entry that the writer decodes itself be ready when it is done (see bench/unpack).
    static constexpr std::size_t kEntriesAhead = 1024;

    // `entries` (file entries in the order they will be taken) and `source` must outlive this.
    // `source` is read from several threads at once.
    DecodeAhead(ArchiveSource& source, std::vector<const ZipEntry*> entries);
    ~DecodeAhead();
    DecodeAhead(const DecodeAhead&) = delete;
    DecodeAhead& operator=(const DecodeAhead&) = delete;

    // Starts the threads; false when the system refuses them (nothing is decoded then).
    bool start();

    // Hands the bytes of entry `index` to `sink` as they decode, with a restart where the
    // decoding started the entry over, and gives the decoding's outcome; a failure of the
    // sink's is returned as soon as it happens. Entries are taken in order, each once.
    [[nodiscard]] std::expected<void, Error> take(std::size_t index, ByteSink& sink);

    // The writer starts or ends decoding an entry of its own.
    void set_writer_decoding(bool decoding);

  private:
    class HoldingSink;
    // What one entry decoded to, on its way to the writer.
    struct Piece {
        std::vector<std::uint8_t> bytes;
        bool restart = false;  // the decoding started over: drop what was written
    };
    // What an entry decoded to, kept for the entries from the one being written on: a slot of
    // `held_` each, used again once its entry is written.
    struct Held {
        std::vector<Piece> pieces;  // those from `first` on are not taken yet
        std::size_t first = 0;
        std::uint64_t bytes = 0;
        bool taken_any = false;  // the writer has taken pieces of it
        bool finished = false;   // its decoding is over, with `failure` when it failed
        std::unique_ptr<Error> failure;
        bool has_pieces() const { return first < pieces.size(); }
    };

    void decode_entries();
    // Tells the threads to stop and waits for them.
    void stop();
    // Waits until `size` more bytes of entry `index` may be held; false when stopping.
    bool make_room(std::size_t index, std::uint64_t size, app::MutexLock& lock) REQUIRES(mutex_);
    // `slack`: room beyond `size` that must be free too.
    bool has_room(std::size_t index, std::uint64_t size, std::uint64_t slack = 0) const
        REQUIRES(mutex_);
    // Wake the writer when it waits for entry `index`; the decoding threads that wait for a
    // thread to stop decoding, or for room.
    void wake_writer_for(std::size_t index) REQUIRES(mutex_);
    void wake_waiting_for_turn() REQUIRES(mutex_);
    void wake_waiting_for_room() REQUIRES(mutex_);
    std::size_t threads_allowed() const REQUIRES(mutex_);
    // Whether a decoding thread may start the next entry: it has a slot, or there is none left.
    bool next_has_slot() const REQUIRES(mutex_);
    Held& slot(std::size_t index) REQUIRES(mutex_) { return held_[index % held_.size()]; }
    bool hold(std::size_t index, std::span<const std::uint8_t> bytes);
    void restart(std::size_t index);
    void finish(std::size_t index, std::expected<void, Error> outcome);

    ArchiveSource& source_;
    const std::vector<const ZipEntry*> entries_;

    // Shared between the writer and the decoding threads, all under `mutex_`.
    app::Mutex mutex_;
    // Only a thread that waits is woken, and only by a change it waits for: with many small
    // entries, a wake-up for every change would cost more system calls than the writing.
    std::condition_variable writer_changed_;
    std::condition_variable decoders_changed_;
    bool writer_waiting_ GUARDED_BY(mutex_) = false;
    // Decoding threads beyond threads_allowed().
    std::size_t waiting_for_turn_ GUARDED_BY(mutex_) = 0;
    std::size_t waiting_for_room_ GUARDED_BY(mutex_) = 0;  // for room among the entries ahead
    std::size_t waiting_for_slot_ GUARDED_BY(mutex_) = 0;  // to start the next entry
    // For room of the entry being written.
    std::size_t waiting_at_front_ GUARDED_BY(mutex_) = 0;
    // Entry i's in slot i % size: the one being written and up to kEntriesAhead after it. Pieces
    // are added by the entry's decoding thread.
    std::vector<Held> held_ GUARDED_BY(mutex_);
    // Buffers of written pieces, given back by the writer for the next pieces: fresh memory for
    // every piece costs a page fault per 4 kB, more than the copy itself.
    std::vector<std::vector<std::uint8_t>> spare_ GUARDED_BY(mutex_);
    std::uint64_t held_bytes_ GUARDED_BY(mutex_) = 0;  // over all entries
    std::size_t next_ GUARDED_BY(mutex_) = 0;          // the next entry a decoding thread takes up
    std::size_t front_ GUARDED_BY(mutex_) = 0;         // the entry the writer takes (written by it)
    bool stopping_ GUARDED_BY(mutex_) = false;         // set by the destructor
    bool writer_decoding_ GUARDED_BY(mutex_) = false;  // set by the writer
    // Threads decoding (not waiting), counted by themselves.
    std::size_t decoding_ GUARDED_BY(mutex_) = 0;

    std::vector<std::thread> threads_;
};

}  // namespace logic::unzip
