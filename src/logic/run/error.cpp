#include "logic/run/error.hpp"

#include "app/text.hpp"
#include "app/variants.hpp"

namespace logic {
namespace {

std::string display(const std::filesystem::path& path) {
    return app::utf8_lossy(path.native());
}

app::DebugTree path_payload(const std::filesystem::path& path) {
    return app::DebugTree::text(path.native());
}

std::string busy_message(const Error::InstallBusy& busy) {
    // "Process 1234 (...)", as the start of a sentence.
    const std::string who =
        busy.holder ? "P" + processes::describe(*busy.holder).substr(1) : "The process holding it";
    return "Another run is still working on this installation:\n" + who +
           " did not finish within " + app::duration_in_words(busy.waited) +
           ". End it, or start the game again once it has finished.";
}

app::DebugTree holder_payload(const std::optional<processes::Process>& holder) {
    if (!holder)
        return app::DebugTree::leaf("None");
    return app::DebugTree{
        "Process",
        {app::DebugTree::leaf(std::to_string(holder->pid)), app::DebugTree::text(holder->program)}};
}

}  // namespace

std::string Error::message() const {
    return std::visit(
        app::Overloaded{
            [](const Config& e) { return "Config error:\n" + e.error.message(); },
            [](const ParseDateTime& e) {
                return "Failed to parse DateTime from created_at argument:\n" + e.error.message();
            },
            [](const Http& e) { return "HTTP error:\n" + e.error.message(); },
            [](const CreateZip& e) { return "Failed to create zip:\n" + e.error.message(); },
            [](const ReadZip& e) {
                return "Failed to read zip " + display(e.path) + ":\n" + e.error.message();
            },
            [](const WriteZip& e) { return "Failed to write zip:\n" + e.error.message(); },
            [](const WriteUpdateInfo& e) {
                return "Failed to save update info:\n" + e.error.message();
            },
            [](const Unzip& e) {
                return "Failed to unzip to client folder:\n" + e.error.message();
            },
            // The operating system's reason is carried for the debug form only.
            [](const Launch& e) { return "Failed to launch child process:\n" + display(e.path); },
            [](const UnusableTag& e) {
                return "Invalid build tag:\nThe tag " + app::quoted(e.tag) +
                       " cannot be kept in the install record";
            },
            [](const InstallBusy& e) { return busy_message(e); },
            [](const RepairClient& e) {
                return "Failed to repair client folder from " + display(e.package) + ":\n" +
                       e.error.message() +
                       "\nThe next start downloads the build again and installs it.";
            },
            [](const VerifyPackage& e) {
                return "Failed to verify package " + app::utf8_lossy(e.package) + ":\n" +
                       e.error.message();
            },
        },
        value_);
}

app::DebugTree Error::debug_tree() const {
    return std::visit(
        app::Overloaded{
            [](const Config& e) {
                return app::DebugTree{"Config", {e.error.debug_tree()}};
            },
            [](const ParseDateTime& e) {
                return app::DebugTree{"ParseDateTime", {e.error.debug_tree()}};
            },
            [](const Http& e) {
                return app::DebugTree{"Http", {e.error.debug_tree()}};
            },
            [](const CreateZip& e) {
                return app::DebugTree{"CreateZip", {e.error.debug_tree()}};
            },
            [](const ReadZip& e) {
                return app::DebugTree{"ReadZip", {path_payload(e.path), e.error.debug_tree()}};
            },
            [](const WriteZip& e) {
                return app::DebugTree{"WriteZip", {e.error.debug_tree()}};
            },
            [](const WriteUpdateInfo& e) {
                return app::DebugTree{"WriteUpdateInfo", {e.error.debug_tree()}};
            },
            [](const Unzip& e) {
                return app::DebugTree{"Unzip", {e.error.debug_tree()}};
            },
            [](const Launch& e) {
                return app::DebugTree{"Launch", {path_payload(e.path), e.error.debug_tree()}};
            },
            [](const UnusableTag& e) {
                return app::DebugTree{"UnusableTag", {app::DebugTree::text(e.tag)}};
            },
            [](const InstallBusy& e) {
                return app::DebugTree{
                    "InstallBusy",
                    {holder_payload(e.holder),
                     app::DebugTree::leaf(std::to_string(e.waited.count()) + "s")}};
            },
            [](const RepairClient& e) {
                return app::DebugTree{"RepairClient",
                                      {path_payload(e.package), e.error.debug_tree()}};
            },
            [](const VerifyPackage& e) {
                return app::DebugTree{"VerifyPackage",
                                      {app::DebugTree::text(e.package), e.error.debug_tree()}};
            },
        },
        value_);
}

}  // namespace logic
