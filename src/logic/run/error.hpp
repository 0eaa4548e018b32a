#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "app/debug_tree.hpp"
#include "app/variants.hpp"
#include "logic/base/datetime.hpp"
#include "logic/base/io_error.hpp"
#include "logic/base/processes.hpp"
#include "logic/config/error.hpp"
#include "logic/http/error.hpp"
#include "logic/signature/error.hpp"
#include "logic/unzip/error.hpp"

namespace logic {

// The cases of Error, one per kind of failure.
struct ErrorCases {
    struct Config {
        config::Error error;
    };
    struct ParseDateTime {
        DateTimeError error;
    };
    struct Http {
        http::Error error;
    };
    struct CreateZip {
        IoError error;
    };
    struct ReadZip {
        std::filesystem::path path;
        IoError error;
    };
    struct WriteZip {
        IoError error;
    };
    struct WriteUpdateInfo {
        IoError error;
    };
    struct Unzip {
        unzip::Error error;
    };
    struct Launch {
        std::filesystem::path path;
        IoError error;
    };
    // A build's tag that the install record could not hold as it is (a "]" or a '"' in it, for
    // one): refused before anything is downloaded or written.
    struct UnusableTag {
        std::string tag;
    };
    // Another run held the installation for the whole of this run's wait: `holder` is that
    // run's process when the system named it.
    struct InstallBusy {
        std::optional<processes::Process> holder;
        std::chrono::seconds waited;
    };
    // The client folder could not be checked or repaired from the active build's kept package,
    // because of the package (unreadable, damaged). The package is removed and the record no
    // longer names the build, so that the next run installs it again.
    struct RepairClient {
        std::filesystem::path package;
        unzip::Error error;
    };
    // A build with the publisher's keys could not verify the package as the publisher's:
    // `package` is the URL it was fetched from, or the path of the kept package that was to
    // repair the client folder. Nothing of it was installed or kept.
    struct VerifyPackage {
        std::string package;
        signature::Error error;
    };
    using Variant =
        std::variant<Config, ParseDateTime, Http, CreateZip, ReadZip, WriteZip, WriteUpdateInfo,
                     Unzip, Launch, UnusableTag, InstallBusy, RepairClient, VerifyPackage>;
};

// The update logic's failure: one variant per kind of failing step. The update run receives it
// unchanged from any depth and shows its message in the error dialog.
class Error : public app::VariantError<ErrorCases> {
  public:
    using VariantError::VariantError;

    // The display form: the text the user reads.
    std::string message() const;
    // The debug form: variant name and payloads.
    app::DebugTree debug_tree() const;
};

}  // namespace logic
