/*
 * Builds small file trees under a temporary folder and checks which certificate bundle and which
 * folder find_ca_certificates picks from them. Machine places the files and hands out a CaSearch
 * rooted at the same folder, so a test puts its files on disk first, then alters fields of that
 * copy where it needs to, then searches. Bundle and folder are judged separately: one can be
 * missing while the other is still found. The last test also compares the text that explains an
 * empty result.
 */
#include "logic/http/ca_certificates.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace {

using logic::http::CaCertificates;
using logic::http::CaSearch;
using logic::http::find_ca_certificates;

constexpr const char* kDebianBundle = "/etc/ssl/certs/ca-certificates.crt";
// The body between the PEM markers is four characters, far too short for a real certificate, so
// these tests hold while the search goes by a file's form and would fail if it parsed the
// certificate.
constexpr const char* kCertificate =
    "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

// A machine's files under a folder of the test, searched as libcurl of Debian would be.
class Machine {
  public:
    CaSearch search() const {
        CaSearch search;
        search.builtin_bundle = kDebianBundle;
        search.builtin_folder = "/etc/ssl/certs";
        search.root = root_.path();
        return search;
    }

    std::string at(const std::string& place) const {
        // relative_path drops the leading slash. Without that, joining an absolute path would
        // discard root_ and the tests would touch the real /etc: with root /tmp/x, "/etc/ssl" must
        // give /tmp/x/etc/ssl.
        return (root_.path() / std::filesystem::path(place).relative_path()).native();
    }

    void bundle(const std::string& place, const std::string& content = kCertificate) const {
        write_file(at(place), content);
    }

    // A folder as update-ca-certificates or c_rehash leaves it: certificates under hashed names.
    void hashed_folder(const std::string& place) const {
        // The file comes before the link because create_symlink makes no folders. The link's
        // target is a bare name, resolved in the link's own folder.
        write_file(at(place + "/ISRG_Root_X1.pem"), kCertificate);
        std::filesystem::create_symlink("ISRG_Root_X1.pem", at(place + "/4042bcee.0"));
    }

    void link(const std::string& place, const std::string& target) const {
        // The parent must exist before the link is made. A relative target counts from that parent
        // and so can stay inside the test's tree; an absolute one would lead to the real system.
        std::filesystem::create_directories(std::filesystem::path(at(place)).parent_path());
        std::filesystem::create_directory_symlink(target, at(place));
    }

  private:
    TempDir root_;
};

TEST(CaCertificates, FindsTheBundleAndFolderOfEachMajorDistribution) {
    struct Case {
        const char* distribution;
        std::vector<std::string> bundles;  // where it keeps bundles
        std::vector<std::string> folders;  // and hashed folders
        std::string found_bundle;
        std::string found_folder;
    };
    const std::vector<Case> cases = {
        {"Debian, Ubuntu, Arch, SteamOS",
         {kDebianBundle},
         {"/etc/ssl/certs"},
         kDebianBundle,
         "/etc/ssl/certs"},
        {"Fedora",
         {"/etc/pki/tls/certs/ca-bundle.crt"},
         {},
         "/etc/pki/tls/certs/ca-bundle.crt",
         ""},
        {"openSUSE",
         {"/etc/ssl/ca-bundle.pem"},
         {"/etc/ssl/certs"},
         "/etc/ssl/ca-bundle.pem",
         "/etc/ssl/certs"},
        {"RHEL 7",
         {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
         {},
         "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
         ""},
        {"Alpine", {"/etc/ssl/cert.pem"}, {}, "/etc/ssl/cert.pem", ""},
        {"a folder alone", {}, {"/etc/pki/tls/certs"}, "", "/etc/pki/tls/certs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.distribution);
        // A new machine for each case, so that files of one distribution cannot satisfy the next.
        const Machine machine;
        for (const std::string& place : c.bundles)
            machine.bundle(place);
        for (const std::string& place : c.folders)
            machine.hashed_folder(place);

        const CaCertificates found = find_ca_certificates(machine.search());

        // An empty expectation must stay empty: at("") would give the root folder itself, not an
        // empty string.
        EXPECT_EQ(found.bundle, c.found_bundle.empty() ? "" : machine.at(c.found_bundle));
        EXPECT_EQ(found.folder, c.found_folder.empty() ? "" : machine.at(c.found_folder));
        // Either kind is enough: Fedora has a bundle and no folder, the last case a folder and no
        // bundle.
        EXPECT_TRUE(found.found());
    }
}

TEST(CaCertificates, FedorasLinkedFolderWithoutHashedNamesIsNoFolder) {
    const Machine machine;
    // Fedora: /etc/ssl/certs leads to /etc/pki/tls/certs, which holds bundles, not hashed names.
    machine.bundle("/etc/pki/tls/certs/ca-bundle.crt");
    // Counted from /etc/ssl, the target is /etc/pki/tls/certs, so both names lead to the one
    // folder that holds ca-bundle.crt.
    machine.link("/etc/ssl/certs", "../pki/tls/certs");

    const CaCertificates found = find_ca_certificates(machine.search());

    EXPECT_EQ(found.bundle, machine.at("/etc/pki/tls/certs/ca-bundle.crt"));
    EXPECT_EQ(found.folder, "");
}

TEST(CaCertificates, LibcurlsOwnPlacesComeFirst) {
    const Machine machine;
    // Both pairs exist on disk, so the order of the search decides and not what is missing.
    machine.bundle("/opt/curl/cacert.pem");
    machine.hashed_folder("/opt/curl/certs");
    machine.bundle(kDebianBundle);
    machine.hashed_folder("/etc/ssl/certs");
    CaSearch own = machine.search();
    own.builtin_bundle = "/opt/curl/cacert.pem";
    own.builtin_folder = "/opt/curl/certs";

    const CaCertificates found = find_ca_certificates(own);

    EXPECT_EQ(found.bundle, machine.at("/opt/curl/cacert.pem"));
    EXPECT_EQ(found.folder, machine.at("/opt/curl/certs"));
}

TEST(CaCertificates, AnEmptyBundleAndAFolderWithoutHashedNamesAreSkipped) {
    const Machine machine;
    // This empty file also lies in /etc/ssl/certs, which therefore holds three entries and still
    // does not count as a folder of certificates.
    machine.bundle(kDebianBundle, "");
    machine.bundle("/etc/ssl/ca-bundle.pem");
    write_file(machine.at("/etc/ssl/certs/README"), "no certificates here\n");
    write_file(machine.at("/etc/ssl/certs/4042bcee.r0"), "a revocation list, not a certificate\n");
    machine.hashed_folder("/etc/pki/tls/certs");

    const CaCertificates found = find_ca_certificates(machine.search());

    EXPECT_EQ(found.bundle, machine.at("/etc/ssl/ca-bundle.pem"));
    EXPECT_EQ(found.folder, machine.at("/etc/pki/tls/certs"));
}

TEST(CaCertificates, TheEnvironmentsChoiceReplacesTheSearchOfItsKind) {
    const Machine machine;
    machine.bundle(kDebianBundle);
    machine.hashed_folder("/etc/ssl/certs");
    machine.bundle("/home/player/my-ca.pem");
    machine.hashed_folder("/home/player/certs");
    CaSearch chosen = machine.search();
    chosen.root = "/";  // the environment names real paths
    // at() has already put the test's root in front of these paths. With the search rooted at "/",
    // the built-in places mean the real system's, so both kinds are set here and neither result
    // may come from there.
    chosen.cert_file = machine.at("/home/player/my-ca.pem");
    chosen.cert_dir = machine.at("/nowhere") + ":" + machine.at("/home/player/certs");

    const CaCertificates found = find_ca_certificates(chosen);

    EXPECT_EQ(found.bundle, machine.at("/home/player/my-ca.pem"));
    // Every folder it names goes to the TLS library, which reads them in their order.
    EXPECT_EQ(found.folder, *chosen.cert_dir);
}

TEST(CaCertificates, ABundleTheEnvironmentNamesIsNotReplacedWhenMissing) {
    const Machine machine;
    machine.bundle(kDebianBundle);
    machine.hashed_folder("/etc/ssl/certs");
    CaSearch chosen = machine.search();
    // The Debian bundle is on disk, so an empty result shows that a named but missing file is no
    // reason to fall back on the search.
    chosen.cert_file = "/home/player/missing.pem";

    const CaCertificates found = find_ca_certificates(chosen);

    EXPECT_EQ(found.bundle, "");
    EXPECT_EQ(found.folder,
              machine.at("/etc/ssl/certs"));  // still looked for: SSL_CERT_DIR is unset
}

TEST(CaCertificates, NoneFoundSaysWhereItLookedAndWhatToDo) {
    const Machine machine;
    write_file(machine.at("/etc/hostname"), "bare\n");

    const CaCertificates found = find_ca_certificates(machine.search());

    EXPECT_FALSE(found.found());
    // The message names the places as the system knows them, without the test's root in front. No
    // using declaration brings the function in; it is found through the namespace of its CaSearch
    // argument.
    EXPECT_EQ(no_ca_certificates_message(machine.search()),
              "no CA certificates found on this system, so no server can be trusted: there is no "
              "certificate bundle at /etc/ssl/certs/ca-certificates.crt, "
              "/etc/pki/tls/certs/ca-bundle.crt, /etc/ssl/ca-bundle.pem, /etc/pki/tls/cacert.pem, "
              "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem or /etc/ssl/cert.pem; there is "
              "no folder of certificates at /etc/ssl/certs or /etc/pki/tls/certs. Install your "
              "distribution's CA certificates (the package is usually called ca-certificates), "
              "or name a bundle with SSL_CERT_FILE.");

    CaSearch chosen = machine.search();
    // With both variables set, the message gives their values in place of the two lists of
    // standard places.
    chosen.cert_file = "/home/player/missing.pem";
    chosen.cert_dir = "/home/player/certs";
    EXPECT_FALSE(find_ca_certificates(chosen).found());
    EXPECT_EQ(no_ca_certificates_message(chosen),
              "no CA certificates found on this system, so no server can be trusted: "
              "SSL_CERT_FILE names /home/player/missing.pem, which is not a certificate bundle; "
              "SSL_CERT_DIR names /home/player/certs, where there are no certificates. Install "
              "your distribution's CA certificates (the package is usually called "
              "ca-certificates), or name a bundle with SSL_CERT_FILE.");
}

}  // namespace
