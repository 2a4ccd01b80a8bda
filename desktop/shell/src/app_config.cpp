/*
 * Builds the one configuration the shell starts from, decompressing every embedded page file once,
 * and throws when a file is corrupt or index.html is missing.
 */
#include "app_config.hpp"

#include "assets.hpp"

#include <stdexcept>
#include <string>

namespace quillet::shell {

AppConfig build_app_config() {
    AppConfig c;
    c.assets = &embedded_assets();
    c.script_hashes = &page_script_hashes();
    auto files = decompress_all(*c.assets);
    if (!files) throw std::runtime_error("an embedded page file is corrupt");
    // find_page_file maps "/" and "" to this entry, so the page cannot load without it.
    if (!files->contains("/index.html")) throw std::runtime_error("the embedded page has no index.html");
    c.page_files = std::make_shared<const PageFiles>(std::move(*files));
    return c;
}

}  // namespace quillet::shell
