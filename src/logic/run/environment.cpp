#include "logic/run/environment.hpp"

#include <chrono>
#include <thread>

#include "app/output.hpp"
#include "logic/run/launch.hpp"
#include "logic/signature/package_keys.hpp"

namespace logic {

Environment::~Environment() = default;

namespace {

class SystemEnvironment : public Environment {
  public:
    SystemEnvironment() : locations_(paths::InstallLocations::resolve()) {}

    const paths::InstallLocations& locations() const override { return locations_; }
    files::FileSystem& files() override { return files::system_file_system(); }
    http::Transport& http() override { return transport_; }
    std::span<const signature::PublicKey> package_keys() override {
        return signature::package_keys();
    }

    [[nodiscard]] std::expected<void, IoError> start_program(
        const std::filesystem::path& program) override {
        return start_detached(program, {});
    }

    void pause() override { std::this_thread::sleep_for(std::chrono::milliseconds(250)); }
    http::RetryClock& retry_clock() override { return http::system_retry_clock(); }
    void print(std::string_view text) override { app::print_stdout(text); }
    void note(std::string_view text) override { app::print_stderr(text); }
    std::vector<processes::Running> running(const std::filesystem::path& program) override {
        return processes::running(program);
    }
    bool still_running(const processes::Running& process) override {
        return processes::still_runs(process);
    }
    processes::BootTime boot_clock_now() override { return processes::boot_clock_now(); }

  private:
    paths::InstallLocations locations_;
    http::CurlTransport transport_;
};

}  // namespace

std::unique_ptr<Environment> system_environment() {
    return std::make_unique<SystemEnvironment>();
}

}  // namespace logic
