#include "gui/run.hpp"

namespace gui {

void run(std::shared_ptr<app::Application> application) {
    run_windowless(std::move(application));
}

}  // namespace gui
