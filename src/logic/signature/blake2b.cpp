/*
 * Computes BLAKE2b-512 digests through OpenSSL, from bytes in memory or from a whole file. A
 * hasher is ready for bytes as soon as it is made, and finishing or resetting it starts the next
 * hash in the same context. The file reader only feeds the hasher it is given and leaves the
 * finishing to the caller, so more bytes can follow the file's in one digest. An OpenSSL failure
 * goes to app::fatal, while a failed open or read comes back as an error.
 */
#include "logic/signature/blake2b.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "app/fatal.hpp"
#include "logic/base/files.hpp"

namespace logic::signature {
namespace {

// Fetched once: a lookup in OpenSSL's providers is not free, and each package takes a context.
const EVP_MD* blake2b512() {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr);
    if (md == nullptr)
        app::fatal("OpenSSL's libcrypto has no BLAKE2B-512");
    return md;
}

}  // namespace

// Defined here because EVP_MD_CTX_free comes from the OpenSSL header, which the class's own header
// does not include.
void Blake2b512::FreeContext::operator()(evp_md_ctx_st* context) const {
    EVP_MD_CTX_free(context);
}

Blake2b512::Blake2b512() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex2(context_.get(), blake2b512(), nullptr) != 1)
        app::fatal("OpenSSL could not start a BLAKE2B-512 hash");
}

void Blake2b512::update(std::span<const std::uint8_t> bytes) {
    if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1)
        app::fatal("OpenSSL could not hash with BLAKE2B-512");
}

Digest Blake2b512::finish() {
    Digest digest{};
    unsigned int length = 0;
    // OpenSSL takes no more bytes in a finalized context until it is initialized again, so the
    // restart belongs to finishing.
    if (EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1 ||
        length != digest.size() || EVP_DigestInit_ex2(context_.get(), blake2b512(), nullptr) != 1)
        app::fatal("OpenSSL could not finish a BLAKE2B-512 hash");
    return digest;
}

void Blake2b512::reset() {
    if (EVP_DigestInit_ex2(context_.get(), blake2b512(), nullptr) != 1)
        app::fatal("OpenSSL could not start a BLAKE2B-512 hash");
}

std::expected<std::uint64_t, IoError> hash_file(Blake2b512& hasher,
                                                const std::filesystem::path& path) {
    const files::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::unexpected(IoError::from_current_errno());
    (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);  // only a hint
    std::vector<std::uint8_t> buffer(std::size_t{256} * 1024);
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
        // A signal interrupted the read before it took any bytes, so trying again skips nothing.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::unexpected(IoError::from_current_errno());
        if (got == 0)
            return total;
        // A read may fill only part of the buffer, and what lies past `got` is left from earlier
        // reads. A 600 KiB file read in full buffers gives 256, 256 and 88 KiB, then 0, and the
        // total returned is 614400.
        hasher.update(std::span(buffer.data(), static_cast<std::size_t>(got)));
        total += static_cast<std::uint64_t>(got);
    }
}

}  // namespace logic::signature
