#include "logic/http/download.hpp"

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>
#include <stdexcept>

#include <sys/mman.h>
#include <unistd.h>

#include "logic/settings.hpp"

namespace logic::http {
namespace {

// Asks the kernel to back a large receive buffer with huge pages where it can: a package of
// hundreds of megabytes otherwise costs one page fault per 4 KiB as the bytes are copied in, which
// is most of the download's processor time. Only a hint; nothing depends on it.
void advise_huge_pages(std::vector<std::uint8_t>& buffer) {
    constexpr std::size_t kWorthIt = 4 * 1024 * 1024;
    if (buffer.capacity() < kWorthIt)
        return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t first = (start + page - 1) / page * page;
    const std::uintptr_t end = (start + buffer.capacity()) / page * page;
    if (end > first)
        ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

// Takes the body in steps of at most kChunkSize bytes, whatever libcurl hands over at once, and
// publishes the progress after each step.
class PackageReceiver : public ResponseHandler {
  public:
    explicit PackageReceiver(const DownloadProgress& progress) : progress_(progress) {}

    void on_response(std::optional<std::uint64_t> announced_length) override {
        if (!announced_length || *announced_length == 0)
            return;
        if (*announced_length > buffer_.max_size())
            return;
        // A length that cannot be reserved (a lying or absurd header) is not fatal: the buffer
        // grows as the bytes actually arrive.
        try {
            buffer_.reserve(static_cast<std::size_t>(*announced_length));
            advise_huge_pages(buffer_);
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
    }

    bool on_body(std::span<const std::uint8_t> bytes) override {
        while (!bytes.empty()) {
            const std::span chunk = bytes.first(std::min(bytes.size(), kChunkSize));
            if (!append(chunk))
                return false;
            progress_(buffer_.size(), buffer_.capacity());
            bytes = bytes.subspan(chunk.size());
        }
        return true;
    }

    std::vector<std::uint8_t> take() { return std::move(buffer_); }
    const std::optional<IoError>& failure() const { return failure_; }

  private:
    bool append(std::span<const std::uint8_t> chunk) {
        const std::size_t needed = buffer_.size() + chunk.size();
        try {
            if (needed > buffer_.capacity()) {
                buffer_.reserve(std::max({2 * buffer_.capacity(), needed, std::size_t{8}}));
                advise_huge_pages(buffer_);
            }
        } catch (const std::exception&) {
            failure_ = IoError::from_errno(ENOMEM);
            return false;
        }
        buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());  // within the capacity
        return true;
    }

    const DownloadProgress& progress_;
    std::vector<std::uint8_t> buffer_;
    std::optional<IoError> failure_;
};

}  // namespace

std::string package_url(std::string_view tag) {
    return std::string(settings::package_host_url()) + "/" + std::string(tag) +
           "/korvane-linux.zip";
}

std::expected<std::vector<std::uint8_t>, Error> download(Transport& transport,
                                                         const std::string& url,
                                                         const DownloadProgress& progress) {
    progress(0, 1);
    PackageReceiver receiver(progress);
    auto received = transport.get(url, receiver);
    if (receiver.failure())
        return std::unexpected(Error::ReadBody{*receiver.failure()});
    if (!received) {
        if (received.error().phase == GetFailure::Phase::Request) {
            return std::unexpected(Error::GetRequest{url, received.error().error});
        }
        return std::unexpected(Error::ReadBody{IoError::other(received.error().error.message())});
    }
    return receiver.take();
}

}  // namespace logic::http
