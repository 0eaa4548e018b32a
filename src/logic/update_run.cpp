#include "logic/update_run.hpp"

#include "app/fatal.hpp"

namespace logic {

void start_update_run(std::shared_ptr<app::Application>) {
    // The install modes arrive with the record, unpacking and network modules.
    app::fatal("The update run is not available in this build.");
}

}  // namespace logic
