#include "app_config.hpp"

#include "assets.hpp"

#include <stdexcept>
#include <string>

namespace quillet::shell {

AppConfig build_app_config() {
    AppConfig c;
    c.assets = &embedded_assets();
    c.script_hashes = &page_script_hashes();
    bool has_index = false;
    for (const auto& a : *c.assets) {
        if (!brotli_decompress(a.brotli))
            throw std::runtime_error("embedded page file " + std::string(a.path) + " is corrupt");
        has_index = has_index || a.path == "/index.html";
    }
    if (!has_index) throw std::runtime_error("the embedded page has no index.html");
    return c;
}

}  // namespace quillet::shell
