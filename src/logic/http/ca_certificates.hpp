#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Where this machine keeps the certificate authorities that HTTPS servers are checked against.
// libcurl looks only where the distribution it was built on keeps them (Debian:
// /etc/ssl/certs/ca-certificates.crt); the portable build runs elsewhere too, so the program
// looks in the places of the major distributions, as OpenSSL does honouring SSL_CERT_FILE and
// SSL_CERT_DIR.
namespace logic::http {

// What the search is given: the environment's choice, libcurl's built-in places, and the folder
// that stands for "/" (tests lay out a distribution's files in a folder of their own).
struct CaSearch {
    std::optional<std::string> cert_file;  // SSL_CERT_FILE, when set and not empty
    std::optional<std::string> cert_dir;   // SSL_CERT_DIR: folders separated by ':'
    std::string builtin_bundle;            // libcurl's, empty when it has none
    std::string builtin_folder;
    std::filesystem::path root = "/";

    // From this process's environment and the linked libcurl.
    static CaSearch from_system();

    // The bundle files looked at, in order: SSL_CERT_FILE alone when it is set (a bundle that
    // the player names is never replaced by another), else libcurl's and then the usual places.
    std::vector<std::string> bundles() const;
    // The same for folders of hashed certificates (SSL_CERT_DIR's own folders when it is set).
    std::vector<std::string> folders() const;
};

// The certificates found: a bundle (a file of PEM certificates, not empty) and a folder of
// certificates under their hashed names, each empty when there is none. Paths as they are
// given to the TLS library; a folder from SSL_CERT_DIR is given whole, ':' and all.
struct CaCertificates {
    std::string bundle;
    std::string folder;

    bool found() const { return !bundle.empty() || !folder.empty(); }
};

// Looks at the places of `search`, in order, and takes the first usable bundle and the first
// folder that holds a hashed certificate name (as c_rehash and update-ca-certificates make).
CaCertificates find_ca_certificates(const CaSearch& search);

// What the player reads when none is found: where the program looked, and what to do.
std::string no_ca_certificates_message(const CaSearch& search);

}  // namespace logic::http
