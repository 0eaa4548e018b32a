#include "logic/update_run.hpp"

#include <array>
#include <optional>

#include "app/text.hpp"
#include "logic/config/update_info.hpp"
#include "logic/datetime.hpp"
#include "logic/error_dialog.hpp"
#include "logic/http/check_latest.hpp"
#include "logic/http/download.hpp"
#include "logic/install_lock.hpp"
#include "logic/launch.hpp"
#include "logic/partial_package.hpp"
#include "logic/settings.hpp"
#include "logic/unzip/unpack.hpp"

namespace logic {
namespace {

using config::UpdateInfo;
using Result = std::expected<void, Error>;

// A client started less than this long ago by the run that this one waited for counts as the
// game the player asked for: a double click starts one game, not two.
constexpr auto kFreshClient = std::chrono::minutes(1);

class UpdateRun {
  public:
    UpdateRun(Environment& environment, const ShowState& show,
              std::optional<processes::BootTime> waited_since)
        : environment_(environment),
          files_(environment.files()),
          places_(environment.locations()),
          show_(show),
          waited_since_(waited_since) {}

    [[nodiscard]] Result install(const app::Mode& mode) {
        environment_.print("Path: " + app::quoted(places_.update_info.native()) + "\n");
        std::expected<UpdateInfo, config::Error> record =
            UpdateInfo::load(places_.update_info, files_);
        if (!record)
            return std::unexpected(Error::Config{std::move(record.error())});
        loaded_ = *record;
        record_ = std::move(*record);

        if (std::holds_alternative<app::DefaultMode>(mode))
            return install_default();
        if (const auto* remote = std::get_if<app::RemoteMode>(&mode)) {
            std::expected<DateTime, DateTimeError> created_at =
                DateTime::parse_rfc3339(remote->created_at);
            if (!created_at)
                return std::unexpected(Error::ParseDateTime{created_at.error()});
            return install_remote(remote->channel, remote->tag, *created_at, remote->url);
        }
        const auto& local = std::get<app::LocalMode>(mode);
        std::expected<unzip::FileSource, IoError> file = unzip::FileSource::open(local.zip_path);
        if (!file)
            return std::unexpected(Error::ReadZip{local.zip_path, file.error()});
        return install_local(local.channel, local.tag, *file, app::Installing{});
    }

  private:
    [[nodiscard]] Result install_default() {
        environment_.print("Running default install...\n");
        show_(app::CheckingUpdates{});
        std::expected<http::LatestBuild, http::Error> latest =
            http::check_latest(environment_.http(), http::release_service_url());
        if (!latest)
            return std::unexpected(Error::Http{std::move(latest.error())});

        // Only the tag decides; a debug build stays until it is replaced by hand.
        const bool up_to_date = record_.active && (record_.active->channel == "debug" ||
                                                   record_.active->tag == latest->tag);
        if (up_to_date) {
            if (Result launched = launch_client(); !launched)
                return launched;
            environment_.pause();
            return {};
        }
        return install_remote(app::Channel::Release, latest->tag, latest->created_at,
                              http::package_url(latest->tag));
    }

    [[nodiscard]] Result install_remote(app::Channel channel, const std::string& tag,
                                        const DateTime& created_at, const std::string& url) {
        environment_.print("Running remote install...\n");
        // The tag names the archive file: refuse one that is not a plain file name before
        // anything is downloaded, created or written.
        const std::optional<std::filesystem::path> archive_path = places_.update_zip(tag);
        if (!archive_path) {
            return std::unexpected(Error::CreateZip{
                IoError::other("The tag " + app::quoted(tag) + " cannot name a package file")});
        }
        if (Result recordable = check_recordable(tag); !recordable)
            return recordable;

        // The part file is made before anything is asked for, so that a folder or file that
        // cannot be created is reported without downloading anything.
        auto package = PartialPackage::open(files_, *archive_path, url);
        if (!package)
            return std::unexpected(package.error());
        auto downloaded = http::download(environment_.http(), url, package->resume(), *package,
                                         [&](std::uint64_t received, std::uint64_t total) {
                                             show_(app::Downloading{received, total});
                                         });
        if (package->failure())
            return std::unexpected(*package->failure());
        if (!downloaded)
            return std::unexpected(Error::Http{std::move(downloaded.error())});

        app::Installing progress;
        show_(progress);
        if (auto finished = package->finish(); !finished)
            return finished;
        progress.write_archive = true;
        show_(progress);
        environment_.pause();

        record_.insert_history(channel, created_at, tag);
        std::expected<unzip::FileSource, IoError> source = unzip::FileSource::open(*archive_path);
        if (!source)
            return std::unexpected(Error::ReadZip{*archive_path, source.error()});
        Result installed = install_local(channel, tag, *source, progress);
        if (installed)
            remove_other_partial_packages(files_, *archive_path);
        return installed;
    }

    [[nodiscard]] Result install_local(app::Channel channel, const std::string& tag,
                                       unzip::ArchiveSource& archive, app::Installing progress) {
        environment_.print("Running local install...\n");
        if (Result recordable = check_recordable(tag); !recordable)
            return recordable;
        if (Result unpacked = unpack_client(archive); !unpacked)
            return unpacked;
        progress.decompress_update = true;
        show_(progress);
        environment_.pause();

        record_.set_active_tag(channel, tag);
        if (auto saved = save(record_); !saved)
            return std::unexpected(Error::WriteUpdateInfo{saved.error()});
        progress.update_database = true;
        show_(progress);
        environment_.pause();

        return launch_client();
    }

    // A tag that the record would not give back as it is would break every later run (a record
    // that no longer loads, or a build reinstalled on every start): it is refused at the door.
    [[nodiscard]] static Result check_recordable(const std::string& tag) {
        if (!UpdateInfo::can_record_tag(tag))
            return std::unexpected(Error::UnusableTag{tag});
        return {};
    }

    // Lays the package out in the client folder. Just before the folder's first change, the
    // record stops naming the build that the folder held: from then until the new build is
    // recorded, the folder may be a mix of two builds, and a run cut short there (killed, power
    // lost) must leave a record that makes the next run install a whole build.
    [[nodiscard]] Result unpack_client(unzip::ArchiveSource& archive) {
        unzip::UnpackOptions options;
        options.before_first_change = [this] { return forget_active_build(); };
        auto unpacked = unzip::unpack(archive, places_.client, files_, options);
        if (unpacked)
            return {};
        // The record that could not be saved is the failure, not the unpack it stopped.
        if (const auto* forgetting = unpacked.error().get_if<unzip::Error::BeforeFirstChange>())
            return std::unexpected(Error::WriteUpdateInfo{forgetting->error});
        return std::unexpected(Error::Unzip{std::move(unpacked.error())});
    }

    // The record as it was loaded, without its active build: its history stays and nothing the
    // run has learnt is added. Nothing to do when no build was active.
    [[nodiscard]] std::expected<void, IoError> forget_active_build() {
        if (!loaded_.active)
            return {};
        UpdateInfo forgotten = loaded_;
        forgotten.active.reset();
        return save(forgotten);
    }

    [[nodiscard]] std::expected<void, IoError> save(const UpdateInfo& record) {
        return record.save(places_.update_info, files_);
    }

    // Makes the client's four programs executable and starts the client without waiting for it;
    // or leaves the client that the run this one waited for has just started.
    [[nodiscard]] Result launch_client() {
        if (const std::optional<processes::Running> client = client_started_meanwhile()) {
            environment_.note("The client that the other run started is still running (process " +
                              std::to_string(client->pid) + "): not starting a second one.\n");
            return {};
        }
        environment_.print("Launching client...\n");
        show_(app::Launching{});
        const std::array<const std::filesystem::path*, 4> programs = {
            &places_.client_executable,
            &places_.client_updater_executable,
            &places_.client_setup_executable,
            &places_.client_oauth_executable,
        };
        for (const std::filesystem::path* program : programs) {
            environment_.print("chmod " + app::quoted(program->native()) + "\n");
            if (Result made = set_permissions_executable(files_, *program); !made)
                return made;
        }
        if (auto started = environment_.start_program(places_.client_executable); !started)
            return std::unexpected(Error::Launch{places_.client_executable, started.error()});
        return {};
    }

    // The client that the run this one waited for started while it waited, when that was less
    // than a minute ago and it still runs.
    std::optional<processes::Running> client_started_meanwhile() {
        if (!waited_since_)
            return std::nullopt;
        const processes::BootTime now = environment_.boot_clock_now();
        for (const processes::Running& client : environment_.running(places_.client_executable)) {
            if (client.started >= *waited_since_ && now - client.started < kFreshClient)
                return client;
        }
        return std::nullopt;
    }

    Environment& environment_;
    files::FileSystem& files_;
    const paths::InstallLocations& places_;
    const ShowState& show_;
    std::optional<processes::BootTime> waited_since_;
    UpdateInfo loaded_;  // the record as the file held it when the run started
    UpdateInfo record_;  // the record as the run changes it
};

}  // namespace

Result install(const app::Mode& mode, Environment& environment, const ShowState& show,
               std::optional<processes::BootTime> waited_since) {
    return UpdateRun(environment, show, waited_since).install(mode);
}

namespace {

// The line a waiting run writes at once, so that a second start never waits in silence.
std::string waiting_line(const std::optional<processes::Process>& holder,
                         std::chrono::seconds limit) {
    std::string line = "Waiting for another run to finish working on this installation";
    if (holder)
        line += ": " + processes::describe(*holder);
    return line + ", at most " + app::duration_in_words(limit) + ".\n";
}

// Takes the install lock, waiting in the open for a run that holds it; then installs.
[[nodiscard]] Result install_after_other_runs(const app::Mode& mode, Environment& environment,
                                              const ShowState& show) {
    const std::chrono::seconds limit(settings::install_wait_seconds());
    std::optional<processes::BootTime> waited_since;
    const auto lock = InstallLock::acquire(
        environment.locations().data, limit, [&](const std::optional<processes::Process>& holder) {
            waited_since = environment.boot_clock_now();
            environment.note(waiting_line(holder, limit));
            show(app::Waiting{holder ? holder->pid : 0, std::chrono::steady_clock::now() + limit});
        });
    if (!lock) {
        if (const auto* timed_out = std::get_if<LockTimedOut>(&lock.error()))
            return std::unexpected(Error::InstallBusy{timed_out->holder, limit});
        // Without the lock (a data folder that cannot be opened) the run goes on alone; the
        // install then meets the same folder and reports what is wrong with it.
    }
    if (waited_since)
        show(app::Ready{});
    return install(mode, environment, show, waited_since);
}

}  // namespace

void run(std::shared_ptr<app::Application> application) {
    app::wait_for_state(*application, app::Ready{});
    const std::unique_ptr<Environment> environment = system_environment();
    const ShowState show = [&](const app::State& state) { application->set_state(state); };
    // Another run working on the same installation goes first.
    const Result result = install_after_other_runs(application->mode(), *environment, show);
    if (!result)
        show_error_dialog(result.error());
    environment->pause();
    application->set_finished();
}

}  // namespace logic
