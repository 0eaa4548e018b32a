#include "logic/run/update_run.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

#include "app/text.hpp"
#include "app/variants.hpp"
#include "logic/base/datetime.hpp"
#include "logic/base/settings.hpp"
#include "logic/config/update_info.hpp"
#include "logic/http/check_latest.hpp"
#include "logic/http/download.hpp"
#include "logic/run/error_dialog.hpp"
#include "logic/run/install_lock.hpp"
#include "logic/run/launch.hpp"
#include "logic/run/package_assembly.hpp"
#include "logic/run/package_verification.hpp"
#include "logic/signature/hashing_sink.hpp"
#include "logic/store/package_store.hpp"
#include "logic/unzip/unpack.hpp"
#include "logic/unzip/unpacked_check.hpp"

namespace logic {
namespace {

using config::UpdateInfo;
using Result = std::expected<void, Error>;

// A client that started less than this long before a start took the installation counts as the
// game the player asked for: a double click starts one game, not two. One running for longer is
// a game the player left open, and a new start starts another.
constexpr auto kFreshClient = std::chrono::minutes(1);

// The updates folder could not make a package's file, or write one.
[[nodiscard]] Error from_store(const store::Error& failure) {
    return std::visit(
        app::Overloaded{
            [](const store::Error::Create& e) -> Error { return Error::CreateZip{e.error}; },
            [](const store::Error::Write& e) -> Error { return Error::WriteZip{e.error}; }},
        failure.value());
}

// Megabytes of a million bytes, with one decimal: "12.3 MB".
std::string megabytes(std::uint64_t bytes) {
    const std::uint64_t tenths = (bytes + 50'000) / 100'000;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
}

// A download that the package's own file refused failed to write the package; any other failed
// in the HTTP layer.
[[nodiscard]] Error from_download(http::DownloadFailure failure) {
    if (auto* refused = std::get_if<IoError>(&failure))
        return Error::WriteZip{std::move(*refused)};
    return Error::Http{std::get<http::Error>(std::move(failure))};
}

class UpdateRun {
  public:
    UpdateRun(Environment& environment, const ShowState& show, http::LatestBuildAhead* asked_ahead)
        : environment_(environment),
          files_(environment.files()),
          places_(environment.locations()),
          store_(files_, places_.updates),
          show_(show),
          asked_ahead_(asked_ahead) {}

    [[nodiscard]] Result install(const app::Mode& mode) {
        // A start looks before it changes anything: the client it would start may be replaced by
        // the update it installs, and a client of the file it replaced still counts.
        if (std::holds_alternative<app::DefaultMode>(mode))
            clients_started_lately_ = clients_started_lately();
        environment_.print("Path: " + app::quoted(places_.update_info.native()) + "\n");
        std::expected<UpdateInfo, config::Error> record =
            UpdateInfo::load(places_.update_info, files_);
        if (!record)
            return std::unexpected(Error::Config{std::move(record.error())});
        loaded_ = *record;
        record_ = std::move(*record);

        Result installed = install_as_asked(mode);
        if (installed)
            remove_leftovers();
        return installed;
    }

  private:
    [[nodiscard]] Result install_as_asked(const app::Mode& mode) {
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
        return install_local(local.channel, local.tag, *file, local.zip_path, app::Installing{},
                             EntryData::AsPackaged);
    }

    // What earlier runs left that nothing will use: temporaries of the record from a run
    // stopped while it saved it, and what no download can use in the updates folder. (The unpack
    // removes its own leftovers in the client folder.)
    void remove_leftovers() {
        files::remove_leftover_temporaries_of(files_, places_.update_info);
        store_.sweep();
    }

    [[nodiscard]] Result install_default() {
        environment_.print("Running default install...\n");
        show_(app::CheckingUpdates{});
        // The client folder is compared with the active build's kept package while the answer
        // is on its way: the check only reads, and its result (a failure too) counts only once
        // the answer says that the build is up to date.
        const std::optional<std::filesystem::path> kept =
            record_.active ? store_.kept_package(record_.active->tag) : std::nullopt;
        std::optional<unzip::UnpackedCheck> checked;
        std::function<void()> check;
        if (kept)
            check = [&] { checked = unzip::check_unpacked(*kept, places_.client, files_); };
        std::expected<http::LatestBuild, http::Error> latest = ask_release_service(check);
        if (!latest)
            return std::unexpected(Error::Http{std::move(latest.error())});

        // Only the tag decides; a debug build stays until it is replaced by hand.
        const bool up_to_date = record_.active && (record_.active->channel == "debug" ||
                                                   record_.active->tag == latest->tag);
        if (up_to_date) {
            if (Result repaired = repair_client(std::move(checked)); !repaired)
                return repaired;
            if (Result launched = launch_client(); !launched)
                return launched;
            environment_.pause();
            return {};
        }
        checked.reset();  // of a build that goes: its package is closed before the new one comes
        return install_remote(app::Channel::Release, latest->tag, latest->created_at,
                              http::package_url(latest->tag));
    }

    // The answer asked for ahead, waiting for it if need be; or else asked now. `meanwhile`, when
    // given, runs on this thread while the answer is on its way: the request asked now then goes
    // on a thread of its own.
    [[nodiscard]] std::expected<http::LatestBuild, http::Error> ask_release_service(
        const std::function<void()>& meanwhile) {
        if (asked_ahead_ != nullptr) {
            if (meanwhile)
                meanwhile();
            return asked_ahead_->take();
        }
        if (meanwhile) {
            http::LatestBuildAhead asked(environment_.http(), http::release_service_url(),
                                         http::RetryPolicy::release_answer(),
                                         environment_.retry_clock());
            meanwhile();
            return asked.take();
        }
        const http::Retrying retrying{
            http::RetryPolicy::release_answer(), environment_.retry_clock(), {}};
        return http::check_latest(environment_.http(), http::release_service_url(), retrying);
    }

    [[nodiscard]] Result install_remote(app::Channel channel, const std::string& tag,
                                        const DateTime& created_at, const std::string& url) {
        environment_.print("Running remote install...\n");
        // The tag names the package's files: one that cannot is refused before anything is
        // downloaded, created or written.
        const auto names = store_.files_of(tag);
        if (!names)
            return std::unexpected(from_store(names.error()));
        if (Result recordable = check_recordable(tag); !recordable)
            return recordable;
        // With the publisher's keys, the signature comes first: a package that cannot be the
        // publisher's is not downloaded at all.
        std::optional<PackageVerification> verification;
        if (!environment_.package_keys().empty()) {
            auto fetched = PackageVerification::fetch(environment_, url, tag);
            if (!fetched)
                return std::unexpected(std::move(fetched.error()));
            verification.emplace(std::move(*fetched));
        }

        app::Installing progress;
        auto obtained =
            obtain_package(url, tag, *names, verification, Reuse::KeptPackage, progress);
        if (!obtained)
            return std::unexpected(std::move(obtained.error()));
        record_.insert_history(channel, created_at, tag);
        // An assembled package that no signature proved whole has its copied entries checked
        // even where the client already holds their bytes.
        const EntryData data = *obtained == Obtained::Assembled && !verification
                                   ? EntryData::Unproven
                                   : EntryData::AsPackaged;
        Result installed = install_package(channel, tag, *names, progress, data);
        // A package assembled with bytes of the kept package whose data then fails to check
        // (an entry's CRC, say) may hold a copied entry that is not what it was: the package is
        // fetched whole, and installed from that, within the run.
        if (!installed && *obtained == Obtained::Assembled) {
            if (const auto* unzipped = installed.error().get_if<Error::Unzip>();
                unzipped && unzipped->error.is_data_fault()) {
                environment_.note("The package assembled with the kept package did not unpack (" +
                                  unzipped->error.message() + "): fetching it whole.\n");
                (void)store_.give_up(tag);
                progress = app::Installing{};
                obtained = obtain_package(url, tag, *names, verification, Reuse::Nothing, progress);
                if (!obtained)
                    return std::unexpected(std::move(obtained.error()));
                installed = install_package(channel, tag, *names, progress, EntryData::AsPackaged);
            }
        }
        if (installed)
            store_.remove_other_downloads(tag);
        // A package whose own content failed (its structure, an entry's data or name, reading
        // it) is given up: the next install fetches it whole, in case the copy on disk is what is
        // wrong. A failure of the destination (no permission, no room, something in the way) is
        // not the package's: it stays with its note, and the next install asks whether it is
        // still the one served instead of downloading it again.
        if (!installed) {
            if (const auto* unzipped = installed.error().get_if<Error::Unzip>();
                unzipped && unzipped->error.is_archive_fault()) {
                (void)store_.give_up(tag);  // one that stays is only fetched again next time
            }
        }
        return installed;
    }

    // Whether a package may be assembled with the bytes of the installed build's kept package.
    enum class Reuse : std::uint8_t { KeptPackage, Nothing };
    // How the package came to be in place: Assembled, with bytes of the kept package in it.
    enum class Obtained : std::uint8_t { Downloaded, Assembled, KeptIsCurrent };

    // Whether the data of the package's entries is to be checked where the client folder holds
    // their bytes already: Unproven, for a package whose bytes nothing has proven whole.
    enum class EntryData : std::uint8_t { AsPackaged, Unproven };

    // Fetches the package of build `tag` from `url` into its part file (assembled with the kept
    // package's bytes where `reuse` allows and one is there), verifies it when the build has
    // keys, and puts it in place; `progress` is what the window shows then. A package assembled
    // so that does not verify is fetched again whole, without reuse: a copied entry may be what
    // is wrong.
    [[nodiscard]] std::expected<Obtained, Error> obtain_package(
        const std::string& url, const std::string& tag, const store::PackageFiles& names,
        std::optional<PackageVerification>& verification, Reuse reuse, app::Installing& progress) {
        // The part file is made before the package is asked for, so that a folder or file that
        // cannot be created is reported without downloading anything.
        auto package = store_.start_download(names, url);
        if (!package)
            return std::unexpected(from_store(package.error()));
        std::optional<http::Resume> resume = package->resume();
        if (verification)
            resume = verification->prepare(store_, names, std::move(resume));
        std::optional<std::filesystem::path> kept;
        if (reuse == Reuse::KeptPackage && record_.active)
            kept = store_.kept_package(record_.active->tag);
        auto fetched =
            fetch(url, resume, kept, names, *package, verification ? &*verification : nullptr);
        if (!fetched)
            return std::unexpected(from_download(std::move(fetched.error())));
        const bool pieced = fetched->assembled && fetched->assembled->pieced;
        // Whether bytes of the kept package are in it, which could be what is wrong with it.
        const bool reused = pieced && fetched->assembled->reused > 0;

        // Bytes that are not the publisher's package are never put in place, nor kept.
        if (verification && fetched->fetched == http::Fetched::Body) {
            if (Result verified = verification->check_download(); !verified) {
                package->discard();
                if (!reused)
                    return std::unexpected(std::move(verified.error()));
                environment_.note(
                    "The package assembled with the kept package does not verify: "
                    "fetching it whole.\n");
                return obtain_package(url, tag, names, verification, Reuse::Nothing, progress);
            }
        }
        if (pieced) {
            environment_.note("Fetched " + megabytes(fetched->assembled->fetched) +
                              " of the package; " + megabytes(fetched->assembled->reused) +
                              " reused from the kept package.\n");
        }

        show_(progress);
        if (fetched->fetched == http::Fetched::KeptIsCurrent) {
            package->use_kept();
        } else if (auto finished = package->finish(); !finished) {
            return std::unexpected(from_store(finished.error()));
        }
        if (verification)
            verification->keep_signature(store_, names);
        progress.write_archive = true;
        show_(progress);
        environment_.pause();
        if (fetched->fetched == http::Fetched::KeptIsCurrent)
            return Obtained::KeptIsCurrent;
        return reused ? Obtained::Assembled : Obtained::Downloaded;
    }

    // Unpacks the package put in place for build `tag` (see install_local).
    [[nodiscard]] Result install_package(app::Channel channel, const std::string& tag,
                                         const store::PackageFiles& names, app::Installing progress,
                                         EntryData data) {
        std::expected<unzip::FileSource, IoError> source = unzip::FileSource::open(names.package);
        if (!source)
            return std::unexpected(Error::ReadZip{names.package, source.error()});
        return install_local(channel, tag, *source, names.package, progress, data);
    }

    // Fetches the package into `package` (assembled with the bytes of the package at `kept`,
    // when given), hashed for `verification` when given, riding out a network that drops: the
    // bar shows where the download stands, and, while the connection is lost, when it is tried
    // again.
    [[nodiscard]] std::expected<FetchedPackage, http::DownloadFailure> fetch(
        const std::string& url, const std::optional<http::Resume>& resume,
        const std::optional<std::filesystem::path>& kept, const store::PackageFiles& names,
        store::PartialPackage& package, PackageVerification* verification) {
        std::optional<signature::HashingSink> hashing;
        if (verification)
            hashing.emplace(package, verification->hasher());
        http::PackageSink& sink = hashing ? static_cast<http::PackageSink&>(*hashing) : package;
        app::Downloading shown;
        const http::Retrying retrying{http::RetryPolicy::package(), environment_.retry_clock(),
                                      [&](http::RetryClock::Clock::time_point next_attempt) {
                                          shown.reconnect_at = next_attempt;
                                          show_(shown);
                                      }};
        auto fetched = fetch_package(
            environment_.http(), url, resume, kept, names.part, sink,
            [&](std::uint64_t received, std::uint64_t total, std::uint64_t reused) {
                shown = app::Downloading{received, total};
                shown.reused = reused;
                show_(shown);
            },
            retrying);
        if (hashing)
            hashing->finish();
        return fetched;
    }

    // `source` is the file that `archive` reads: the kept package of a remote install, the
    // player's zip file of a local one.
    [[nodiscard]] Result install_local(app::Channel channel, const std::string& tag,
                                       unzip::ArchiveSource& archive,
                                       const std::filesystem::path& source,
                                       app::Installing progress, EntryData data) {
        // Said once, also when a package is unpacked again after it was fetched whole.
        if (!unpack_announced_) {
            environment_.print("Running local install...\n");
            unpack_announced_ = true;
        }
        if (Result recordable = check_recordable(tag); !recordable)
            return recordable;
        // From the first change on, a kept package of this build that the install does not read
        // no longer describes the client folder.
        const bool kept_is_stale = store_.keeps_other_than(tag, source);
        if (Result unpacked =
                unpack_client(archive, kept_is_stale ? &tag : nullptr, data, progress);
            !unpacked)
            return unpacked;

        record_.set_active_tag(channel, tag);
        if (auto saved = save(record_); !saved)
            return std::unexpected(Error::WriteUpdateInfo{saved.error()});
        progress.update_database = true;
        show_(progress);
        environment_.pause();

        prune_packages(tag, source);
        return launch_client();
    }

    // When the active build's kept package is there, the client folder is compared with it
    // before the start, and whatever is missing or of another size is unpacked again from that
    // package alone. Without a kept package nothing is checked, and neither is it with one that
    // cannot be read (see drop_unreadable_package). A package that cannot repair the damage found
    // (its data damaged, or, in a build with the publisher's keys, no longer verified by its kept
    // signature) is removed and the record stops naming the build, so that the next run installs
    // it again; a repair that the folder or the machine stops (no room, no permission) leaves
    // both as they are, to be tried again at the next start. `checked`: that comparison, made
    // while the release answer was on its way (nothing without a kept package).
    [[nodiscard]] Result repair_client(std::optional<unzip::UnpackedCheck> checked) {
        if (!checked)
            return {};
        const std::string& tag = record_.active->tag;
        const std::filesystem::path& package = checked->archive_path;
        std::expected<unzip::FileSource, IoError>& source = checked->archive;
        auto& damaged = checked->damaged;
        if (!damaged) {
            drop_unreadable_package(tag, package, damaged.error());
            return {};
        }
        if (damaged->empty())
            return {};
        if (Result trusted = check_kept_package(tag, *source); !trusted)
            return give_up_package(tag, std::move(trusted.error()));

        const std::size_t count = damaged->size();
        environment_.print("Repairing client: " + std::to_string(count) +
                           (count == 1 ? " file...\n" : " files...\n"));
        app::Installing progress;
        show_(progress);
        if (auto cleared = unzip::clear_way_for(*damaged, places_.client, files_); !cleared)
            return std::unexpected(Error::Unzip{std::move(cleared.error())});
        std::vector<bool> selected(damaged->back().index + 1, false);
        for (const unzip::DamagedEntry& entry : *damaged)
            selected[entry.index] = true;
        unzip::UnpackOptions options;
        options.selects = [&](std::size_t index) {
            return index < selected.size() && selected[index];
        };
        options.while_made_durable = [&] {
            progress.decompress_update = true;
            show_(progress);
            environment_.pause();
        };
        auto repaired = unzip::unpack(*source, places_.client, files_, options);
        if (!repaired && repaired.error().is_archive_fault())
            return give_up_package(tag, package, std::move(repaired.error()));
        if (!repaired)
            return std::unexpected(Error::Unzip{std::move(repaired.error())});
        return {};
    }

    // The record forgets the build first: should the run stop before the package is gone, the
    // next run still installs the build again (and its download replaces the package).
    [[nodiscard]] Result give_up_package(const std::string& tag,
                                         const std::filesystem::path& package, unzip::Error error) {
        return give_up_package(tag, Error::RepairClient{package, std::move(error)});
    }
    [[nodiscard]] Result give_up_package(const std::string& tag, Error failure) {
        if (auto forgotten = forget_active_build(); !forgotten)
            return std::unexpected(Error::WriteUpdateInfo{forgotten.error()});
        // One that stays is only space: nothing names it any more, and the build's next download
        // replaces it.
        (void)store_.give_up(tag);
        return std::unexpected(std::move(failure));
    }

    // In a build with the publisher's keys, a kept package repairs only while its kept
    // signature still verifies it: a package swapped on the disk must never lay its files out.
    // Not looked at before a repair is needed, as the check reads the whole package. `package`
    // is the file the repair will read.
    [[nodiscard]] Result check_kept_package(const std::string& tag, unzip::ArchiveSource& package) {
        const std::span<const signature::PublicKey> keys = environment_.package_keys();
        if (keys.empty())
            return {};
        const auto names = store_.files_of(tag);
        if (!names)
            return std::unexpected(from_store(names.error()));
        return verify_kept_package(*names, package, keys, tag);
    }

    // A kept package whose central directory cannot be read (cut short, its directory gone, the
    // file unreadable) could check nothing: nothing in the client folder was found damaged, so
    // the game starts as it does without a kept package, and the record keeps the build. The
    // package goes, so that later starts do not meet it again; one line says so.
    void drop_unreadable_package(const std::string& tag, const std::filesystem::path& package,
                                 const unzip::Error& cause) {
        std::string line = "The kept package " + app::quoted(package.native()) +
                           " cannot be read (" + cause.message() + ")";
        if (auto removed = store_.give_up(tag); removed)
            line += ": removed";
        else
            line += " and cannot be removed (" + removed.error().message() + ")";
        environment_.note(line + "; the game is not checked this time.\n");
    }

    // Only the packages of the new build and of the one it replaces stay in the updates folder.
    void prune_packages(const std::string& tag, const std::filesystem::path& source) {
        std::vector<std::string> kept_tags = {tag};
        if (loaded_.active)
            kept_tags.push_back(loaded_.active->tag);
        store_.prune(kept_tags, source);
    }

    // A tag that the record would not give back as it is would break every later run (a record
    // that no longer loads, or a build reinstalled on every start): it is refused at the door.
    [[nodiscard]] static Result check_recordable(const std::string& tag) {
        if (!UpdateInfo::can_record_tag(tag))
            return std::unexpected(Error::UnusableTag{tag});
        return {};
    }

    // Lays the package out in the client folder. Once the package has been read and checked,
    // just before the folder's first change, the record stops naming the build that the folder
    // held: from then until the new build is recorded, the folder may be a mix of two builds,
    // and a run cut short there (killed, power lost) must leave a record that makes the next run
    // install a whole build. Once the files are in place, the step is ticked and kept on screen
    // while the disk takes them.
    // `stale_tag`, when given, is the build whose kept package goes before the first change.
    [[nodiscard]] Result unpack_client(unzip::ArchiveSource& archive, const std::string* stale_tag,
                                       EntryData data, app::Installing& progress) {
        unzip::UnpackOptions options;
        options.checks_unchanged_data = data == EntryData::Unproven;
        options.while_made_durable = [&] {
            progress.decompress_update = true;
            show_(progress);
            environment_.pause();
        };
        // The record names no build while the folder changes: a file cut short under its own
        // name is laid out again by the run after a stop.
        options.new_files_in_place = true;
        auto plan = unzip::plan_unpack(archive, places_.client, files_, options);
        if (!plan)
            return std::unexpected(Error::Unzip{std::move(plan.error())});
        if (auto forgotten = forget_active_build(); !forgotten)
            return std::unexpected(Error::WriteUpdateInfo{forgotten.error()});
        if (stale_tag != nullptr) {
            if (auto removed = store_.remove_stale(*stale_tag); !removed)
                return std::unexpected(from_store(removed.error()));
        }
        if (auto unpacked = unzip::apply(std::move(*plan)); !unpacked)
            return std::unexpected(Error::Unzip{std::move(unpacked.error())});
        return {};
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
    // or, for a start, leaves the game that another run started a moment ago and that still runs.
    [[nodiscard]] Result launch_client() {
        if (const std::optional<processes::Running> client =
                client_started_lately_still_running()) {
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
            if (auto made = set_permissions_executable(files_, *program, places_.client); !made)
                return std::unexpected(Error::Launch{*program, made.error()});
        }
        // Started while this run holds the installation, and seen in the process table once the
        // start returns (it returns once the client runs its own program): a run that takes the
        // installation after this one always finds it.
        if (auto started = environment_.start_program(places_.client_executable); !started)
            return std::unexpected(Error::Launch{places_.client_executable, started.error()});
        return {};
    }

    // The clients of the installation that started less than a minute ago: taken when the run
    // begins, which holds the installation by then, so that no other run starts one meanwhile.
    std::vector<processes::Running> clients_started_lately() {
        const processes::BootTime now = environment_.boot_clock_now();
        std::vector<processes::Running> clients = environment_.running(places_.client_executable);
        std::erase_if(clients, [&](const processes::Running& client) {
            return now - client.started >= kFreshClient;
        });
        return clients;
    }

    // The first of those that still runs, now that the run would start the client.
    std::optional<processes::Running> client_started_lately_still_running() {
        for (const processes::Running& client : clients_started_lately_) {
            if (environment_.still_running(client))
                return client;
        }
        return std::nullopt;
    }

    Environment& environment_;
    files::FileSystem& files_;
    const paths::InstallLocations& places_;
    store::PackageStore store_;  // the updates folder
    const ShowState& show_;
    http::LatestBuildAhead* asked_ahead_;  // taken by the default run, when given
    // A start's look at the clients started lately, before it changed anything (nothing for an
    // install by command line, which starts the build it installed).
    std::vector<processes::Running> clients_started_lately_;
    bool unpack_announced_ = false;  // "Running local install..." was printed
    UpdateInfo loaded_;              // the record as the file held it when the run started
    UpdateInfo record_;              // the record as the run changes it
};

}  // namespace

Result install(const app::Mode& mode, Environment& environment, const ShowState& show,
               http::LatestBuildAhead* asked_ahead) {
    return UpdateRun(environment, show, asked_ahead).install(mode);
}

std::unique_ptr<http::LatestBuildAhead> ask_release_service_ahead(const app::Mode& mode) {
    if (!std::holds_alternative<app::DefaultMode>(mode))
        return nullptr;
    // A run that will wait for another asks only once that one has finished, as it always did:
    // the answer must be as fresh as what the other run leaves.
    if (InstallLock::held_by_another(paths::InstallLocations::resolve().install_lock))
        return nullptr;
    return std::make_unique<http::LatestBuildAhead>(
        std::make_unique<http::CurlTransport>(), http::release_service_url(),
        http::RetryPolicy::release_answer(), http::system_retry_clock());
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

// Takes the install lock, waiting in the open for a run that holds it; then installs. The
// answer asked for ahead goes when this function returns, taken or not: before the dialog.
[[nodiscard]] Result install_after_other_runs(const app::Mode& mode, Environment& environment,
                                              const ShowState& show,
                                              std::unique_ptr<http::LatestBuildAhead> asked_ahead) {
    const std::chrono::seconds limit(settings::install_wait_seconds());
    bool waited = false;
    const auto lock = InstallLock::acquire(
        environment.locations().install_lock, limit,
        [&](const std::optional<processes::Process>& holder) {
            waited = true;
            environment.note(waiting_line(holder, limit));
            show(app::Waiting{holder ? holder->pid : 0, std::chrono::steady_clock::now() + limit});
        });
    if (!lock) {
        if (const auto* timed_out = std::get_if<LockTimedOut>(&lock.error()))
            return std::unexpected(Error::InstallBusy{timed_out->holder, limit});
        // Without the lock (a lock file that cannot be made, in a read-only install root) the
        // run goes on alone; the install then meets the same folder and reports what is wrong
        // with it.
    }
    if (waited) {
        show(app::Ready{});
        // What the other run installed (or what was published while it worked) is only known
        // now: an answer from before the wait could decide otherwise than one asked now.
        asked_ahead.reset();
    }
    return install(mode, environment, show, asked_ahead.get());
}

}  // namespace

void run(std::shared_ptr<app::Application> application,
         std::unique_ptr<http::LatestBuildAhead> asked_ahead) {
    app::wait_for_state(*application, app::Ready{});
    const std::unique_ptr<Environment> environment = system_environment();
    const ShowState show = [&](const app::State& state) { application->set_state(state); };
    // Another run working on the same installation goes first.
    const Result result =
        install_after_other_runs(application->mode(), *environment, show, std::move(asked_ahead));
    if (!result)
        show_error_dialog(result.error());
    environment->pause();
    application->set_finished();
}

}  // namespace logic
