#include "quillet/startup.hpp"

#include "quillet/log_file.hpp"

// Placeholder until start-up is built.
namespace quillet {

void install_logging() {}
void install_panic_hook() {}

std::expected<std::shared_ptr<AppState>, std::string> setup_app(const UserDirs& dirs) {
    init_log(dirs.data_dir);
    return AppState::create(dirs.data_dir, state_options(dirs));
}

}  // namespace quillet
