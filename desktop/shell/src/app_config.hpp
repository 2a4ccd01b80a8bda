// The fixed description the window is built from: identity, the one window and the page's
// files. Built once at start-up and read-only afterwards. Sizes are logical pixels.
#pragma once

#include "assets.hpp"
#include "embedded_assets.hpp"
#include "quillet/version.hpp"

#include <memory>
#include <string_view>
#include <vector>

namespace quillet::shell {

struct WindowConfig {
    std::string_view label = "main";
    std::string_view title = "Quillet";
    int width = 1280, height = 800;
    int min_width = 1100, min_height = 680;
    // The standard skin's background (its --color-bg), shown until the page paints: the web
    // process takes seconds to start on a busy machine, and every skin is dark.
    std::string_view background = "#101216";
};

struct AppConfig {
    std::string_view product_name = "Quillet";
    std::string_view version = app_version;
    std::string_view identifier = "dev.quillet.desktop";
    std::string_view description = "Quillet \u2014 audio-based multicam sync for editors";
    std::string_view package_name = "quillet-desktop";
    WindowConfig window;
    const std::vector<EmbeddedAsset>* assets = nullptr;
    const std::vector<std::string_view>* script_hashes = nullptr;
    // The assets decompressed, which the page is served from.
    std::shared_ptr<const PageFiles> page_files;
};

// The configuration over the embedded page, its files decompressed; fails (throws) when an
// embedded file does not decompress, which only a broken build can cause.
AppConfig build_app_config();

}  // namespace quillet::shell
