/*
 * Finds the CA certificates to hand to the TLS library by walking candidate places in order. A
 * CaSearch, filled from the environment and libcurl, yields two lists, bundle files and folders;
 * find_ca_certificates probes them independently and keeps the first match of each, so both may be
 * set. The probes go by file status and entry names and parse no certificate. When neither list
 * has a match, no_ca_certificates_message builds the same lists again to tell the player where the
 * search went.
 */
#include "logic/http/ca_certificates.hpp"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace logic::http {
namespace {

// Where the distributions keep their bundle: Debian, Ubuntu, Arch, SteamOS and Gentoo; Fedora
// and RHEL 6; openSUSE; OpenELEC; CentOS and RHEL 7 and later; Alpine.
constexpr std::string_view kUsualBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};
// And their folders of hashed certificates: most distributions; Fedora and RHEL.
constexpr std::string_view kUsualFolders[] = {
    "/etc/ssl/certs",
    "/etc/pki/tls/certs",
};

// A variable set to the empty string counts as unset, so an empty SSL_CERT_FILE falls back to the
// usual places.
std::optional<std::string> environment_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::string(value);
}

void add_once(std::vector<std::string>& places, std::string_view place) {
    if (!place.empty() && std::find(places.begin(), places.end(), place) == places.end())
        places.emplace_back(place);
}

// relative_path drops the leading slash, because joining an absolute path would discard root: with
// root /tmp/x, /etc/ssl/cert.pem becomes /tmp/x/etc/ssl/cert.pem.
std::filesystem::path under(const std::filesystem::path& root, const std::string& place) {
    return root / std::filesystem::path(place).relative_path();
}

// A readable regular file (through links) that is not empty.
bool is_usable_bundle(const std::filesystem::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0 &&
           ::access(path.c_str(), R_OK) == 0;
}

// The name OpenSSL looks a certificate up by: 8 hexadecimal digits, '.', a number ("5ad8a5d6.0").
bool is_hashed_name(std::string_view name) {
    // Without a dot, find gives npos, which also differs from 8. In "5ad8a5d6.0" the dot is at 8
    // and one digit follows; "5ad8a5d6." fails the second test, and "5ad8a5d6.r0" fails the digit
    // check below.
    const std::size_t dot = name.find('.');
    if (dot != 8 || dot + 1 == name.size())
        return false;
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return std::all_of(name.begin(), name.begin() + 8, hex) &&
           std::all_of(name.begin() + 9, name.end(), digit);
}

bool holds_hashed_certificate(const std::filesystem::path& folder) {
    std::error_code error;
    // A folder that is missing or cannot be read sets the error code, which ends the loop, and so
    // counts as holding no certificate.
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        if (is_hashed_name(entry->path().filename().native()))
            return true;
    }
    return false;
}

std::vector<std::string> split_at_colons(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t colon = text.find(':', start);
        // For the last part colon is npos, and substr cuts the huge count to the end of the text.
        // Empty and repeated parts are skipped: "/a::/b:/a" gives "/a" and "/b".
        add_once(parts, std::string_view(text).substr(start, colon - start));
        if (colon == std::string::npos)
            return parts;
        start = colon + 1;
    }
}

// "A", "A or B", "A, B or C".
std::string listed(const std::vector<std::string>& places) {
    std::string text;
    for (std::size_t i = 0; i < places.size(); ++i) {
        if (i > 0)
            text += i + 1 == places.size() ? " or " : ", ";
        text += places[i];
    }
    return text;
}

}  // namespace

CaSearch CaSearch::from_system() {
    CaSearch search;
    search.cert_file = environment_value("SSL_CERT_FILE");
    search.cert_dir = environment_value("SSL_CERT_DIR");
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    // The cainfo and capath fields exist only from this age of the structure on; with an older
    // library at run time, reading them would go past its end. Either may be null, which becomes
    // an empty string that the lists skip.
    if (info != nullptr && info->age >= CURLVERSION_SEVENTH) {
        search.builtin_bundle = info->cainfo != nullptr ? info->cainfo : "";
        search.builtin_folder = info->capath != nullptr ? info->capath : "";
    }
    return search;
}

std::vector<std::string> CaSearch::bundles() const {
    if (cert_file)
        return {*cert_file};
    std::vector<std::string> places;
    add_once(places, builtin_bundle);
    for (const std::string_view place : kUsualBundles)
        add_once(places, place);
    return places;
}

std::vector<std::string> CaSearch::folders() const {
    if (cert_dir)
        return split_at_colons(*cert_dir);
    std::vector<std::string> places;
    add_once(places, builtin_folder);
    for (const std::string_view place : kUsualFolders)
        add_once(places, place);
    return places;
}

CaCertificates find_ca_certificates(const CaSearch& search) {
    CaCertificates found;
    for (const std::string& place : search.bundles()) {
        if (is_usable_bundle(under(search.root, place))) {
            found.bundle = under(search.root, place);
            break;
        }
    }
    for (const std::string& place : search.folders()) {
        if (holds_hashed_certificate(under(search.root, place))) {
            // The TLS library reads SSL_CERT_DIR's folders all, in its order.
            found.folder = search.cert_dir ? *search.cert_dir : under(search.root, place).native();
            break;
        }
    }
    return found;
}

// Meant for a search that found neither kind, since each half states a failure without checking
// again.
std::string no_ca_certificates_message(const CaSearch& search) {
    std::string text = "no CA certificates found on this system, so no server can be trusted: ";
    text += search.cert_file
                ? "SSL_CERT_FILE names " + *search.cert_file + ", which is not a certificate bundle"
                : "there is no certificate bundle at " + listed(search.bundles());
    text += search.cert_dir
                ? "; SSL_CERT_DIR names " + *search.cert_dir + ", where there are no certificates"
                : "; there is no folder of certificates at " + listed(search.folders());
    text +=
        ". Install your distribution's CA certificates (the package is usually called "
        "ca-certificates), or name a bundle with SSL_CERT_FILE.";
    return text;
}

}  // namespace logic::http
