// The package checks of the program, for the bench/signature script to time against b2sum and
// minisign:
//   hash FILE [PIECE]  feeds the file to the streaming BLAKE2b-512 hash in reads of PIECE bytes
//                      (16384 by default: what a transfer hands over at a time) and prints the
//                      digest in hex, as b2sum does;
//   verify FILE SIGNATURE TAG KEY
//                      checks a kept package against its signature as the program does before it
//                      reuses one, with KEY (the base64 line of a minisign public key).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "logic/signature/blake2b.hpp"
#include "logic/signature/public_key.hpp"
#include "logic/signature/verify.hpp"

namespace {

namespace signature = logic::signature;

int hash(const char* path, std::size_t piece) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(path);
        return 1;
    }
    std::vector<std::uint8_t> buffer(piece);
    signature::Blake2b512 hasher;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            std::perror(path);
            return 1;
        }
        if (got == 0)
            break;
        hasher.update(std::span(buffer.data(), static_cast<std::size_t>(got)));
    }
    ::close(fd);
    for (const std::uint8_t byte : hasher.finish())
        std::printf("%02x", byte);
    std::printf("  %s\n", path);
    return 0;
}

int verify(const char* package, const char* signature_file, const char* tag, const char* line) {
    const auto key = signature::parse_public_key(line);
    if (!key) {
        std::fprintf(stderr, "not a minisign public key: %s\n", line);
        return 2;
    }
    const auto verified =
        signature::verify_kept_package(package, signature_file, std::span(&*key, 1), tag);
    if (!verified) {
        std::fprintf(stderr, "%s\n", verified.error().message().c_str());
        return 1;
    }
    std::printf("verified\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const std::size_t piece = argc == 4 ? std::strtoul(argv[3], nullptr, 10) : 16384;
    if (mode == "hash" && (argc == 3 || argc == 4) && piece > 0)
        return hash(argv[2], piece);
    if (mode == "verify" && argc == 6)
        return verify(argv[2], argv[3], argv[4], argv[5]);
    std::fprintf(stderr, "usage: %s hash FILE [PIECE] | verify FILE SIGNATURE TAG KEY\n", argv[0]);
    return 2;
}
