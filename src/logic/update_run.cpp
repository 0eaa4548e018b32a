#include "logic/update_run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <span>
#include <thread>

#include "app/output.hpp"
#include "app/text.hpp"
#include "logic/config/update_info.hpp"
#include "logic/datetime.hpp"
#include "logic/error_dialog.hpp"
#include "logic/files.hpp"
#include "logic/http/check_latest.hpp"
#include "logic/http/download.hpp"
#include "logic/launch.hpp"
#include "logic/paths.hpp"
#include "logic/unzip/unpack.hpp"

namespace logic {
namespace {

using config::UpdateInfo;
using Result = std::expected<void, Error>;

// Every visible install step stays on screen at least this long.
void pause() {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
}

// The package's archive copy, open for writing until the install from memory has finished.
class ArchiveFile {
  public:
    explicit ArchiveFile(int fd) : fd_(fd) {}
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;
    ~ArchiveFile() { ::close(fd_); }

    std::expected<void, IoError> write_all(std::span<const std::uint8_t> bytes) {
        return files::write_all(fd_, bytes);
    }

  private:
    int fd_;
};

// Creates the "updates" directory with its ancestors, and the archive file, emptied.
std::expected<int, IoError> create_archive(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error)
        return std::unexpected(IoError::from_errno(error.value()));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return std::unexpected(IoError::from_current_errno());
    return fd;
}

Result install_local(app::Application& application, UpdateInfo record, app::Channel channel,
                     const std::string& tag, unzip::ArchiveSource& archive,
                     app::Installing progress) {
    app::print_stdout("Running local install...\n");
    if (auto unpacked = unzip::unpack(archive, paths::client_dir(), files::system_file_system());
        !unpacked) {
        return std::unexpected(Error::Unzip{unpacked.error()});
    }
    progress.decompress_update = true;
    application.set_state(progress);
    pause();

    record.set_active_tag(channel, tag);
    if (auto saved = record.save(paths::update_info_file()); !saved) {
        return std::unexpected(Error::WriteUpdateInfo{saved.error()});
    }
    progress.update_database = true;
    application.set_state(progress);
    pause();

    return launch_client(application);
}

Result install_remote(app::Application& application, UpdateInfo record, app::Channel channel,
                      const std::string& tag, const DateTime& created_at, const std::string& url) {
    app::print_stdout("Running remote install...\n");
    // The tag names the archive file: refuse one that is not a plain file name before anything
    // is downloaded, created or written.
    const std::optional<std::filesystem::path> archive_path = paths::update_zip(tag);
    if (!archive_path) {
        return std::unexpected(Error::CreateZip{
            IoError::other("The tag " + app::quoted(tag) + " cannot name a package file")});
    }

    std::expected<std::vector<std::uint8_t>, http::Error> package =
        http::download(application, url);
    if (!package)
        return std::unexpected(Error::Http{std::move(package.error())});

    app::Installing progress;
    application.set_state(progress);

    const std::expected<int, IoError> fd = create_archive(*archive_path);
    if (!fd)
        return std::unexpected(Error::CreateZip{fd.error()});
    ArchiveFile archive(*fd);
    // The bytes go to the file on a thread of their own while the ticked step stays on screen,
    // so the copy costs the player no time of its own; a failed write is still reported before
    // anything is unpacked.
    std::future<std::expected<void, IoError>> written =
        std::async(std::launch::async, [&] { return archive.write_all(*package); });
    progress.write_archive = true;
    application.set_state(progress);
    pause();
    if (std::expected<void, IoError> result = written.get(); !result) {
        return std::unexpected(Error::WriteZip{result.error()});
    }

    record.history(channel).insert_or_assign(created_at, tag);
    unzip::MemorySource source(*package);
    return install_local(application, std::move(record), channel, tag, source, progress);
    // The archive file is closed here, after the client has been started.
}

Result install_default(app::Application& application, UpdateInfo record) {
    app::print_stdout("Running default install...\n");
    std::expected<http::LatestBuild, http::Error> latest = http::check_latest(application);
    if (!latest)
        return std::unexpected(Error::Http{std::move(latest.error())});

    // Only the tag decides; a debug build stays until it is replaced by hand.
    const bool up_to_date =
        record.active && (record.active->channel == "debug" || record.active->tag == latest->tag);
    if (up_to_date) {
        if (auto launched = launch_client(application); !launched)
            return launched;
        pause();
        return {};
    }
    const std::string url = http::package_url(latest->tag);
    return install_remote(application, std::move(record), app::Channel::Release, latest->tag,
                          latest->created_at, url);
}

Result install_mode(app::Application& application, UpdateInfo record) {
    const app::Mode& mode = application.mode();
    if (std::holds_alternative<app::DefaultMode>(mode)) {
        return install_default(application, std::move(record));
    }
    if (const auto* remote = std::get_if<app::RemoteMode>(&mode)) {
        std::expected<DateTime, DateTimeError> created_at =
            DateTime::parse_rfc3339(remote->created_at);
        if (!created_at)
            return std::unexpected(Error::ParseDateTime{created_at.error()});
        return install_remote(application, std::move(record), remote->channel, remote->tag,
                              *created_at, remote->url);
    }
    const auto& local = std::get<app::LocalMode>(mode);
    std::expected<unzip::FileSource, IoError> file = unzip::FileSource::open(local.zip_path);
    if (!file)
        return std::unexpected(Error::ReadZip{local.zip_path, file.error()});
    return install_local(application, std::move(record), local.channel, local.tag, *file,
                         app::Installing{});
}

}  // namespace

Result install(app::Application& application) {
    const std::filesystem::path record_path = paths::update_info_file();
    app::print_stdout("Path: " + app::quoted(record_path.native()) + "\n");
    std::expected<UpdateInfo, config::Error> record = UpdateInfo::load(record_path);
    if (!record)
        return std::unexpected(Error::Config{std::move(record.error())});
    const std::optional<config::Active> active_before = record->active;

    Result result = install_mode(application, *record);

    // A package that failed to unpack may have left the client directory half old, half new:
    // forget which build is active, so that the next run installs a whole build again instead
    // of starting the mix as if it were the recorded one.
    if (!result && std::holds_alternative<Error::Unzip>(result.error().value()) && active_before) {
        record->active.reset();
        (void)record->save(record_path);  // the unpack failure is what the user must read
    }
    return result;
}

void run(std::shared_ptr<app::Application> application) {
    app::wait_for_state(*application, app::Ready{});
    if (Result result = install(*application); !result) {
        show_error_dialog(result.error());
    }
    pause();
    application->set_finished();
}

}  // namespace logic
