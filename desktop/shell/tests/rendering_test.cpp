#include "rendering.hpp"

#include "db_test_util.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <optional>
#include <vector>

namespace quillet::shell {
namespace {

namespace fs = std::filesystem;

// A GPU is seen only through a render node this process may open, and Mesa's software switch
// overrides it. Nodes are stand-in files in a folder of the test's own.
TEST(rendering, a_gpu_renders_only_through_an_openable_render_node_without_mesas_software_switch) {
    struct Case {
        const char* what;
        std::vector<const char*> nodes;
        std::optional<std::string_view> software;
        bool gpu;
    };
    const std::vector<Case> cases = {
        {"no device folder (a virtual display, a container)", {}, std::nullopt, false},
        {"a display device only", {"card0"}, std::nullopt, false},
        {"a render node", {"card0", "renderD128"}, std::nullopt, true},
        {"a render node, software forced", {"renderD128"}, "1", false},
        {"a render node, software forced in words", {"renderD128"}, "True", false},
        {"a render node, the switch off", {"renderD128"}, "0", true},
        {"a render node, the switch empty", {"renderD128"}, "", true},
    };
    for (const auto& c : cases) {
        testing::TempDir home;
        const fs::path dri = home.path() / "dri";
        if (!c.nodes.empty()) fs::create_directories(dri);
        for (const char* node : c.nodes) std::ofstream(dri / node) << "";
        const EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
            if (name != "LIBGL_ALWAYS_SOFTWARE" || !c.software) return std::nullopt;
            return std::string(*c.software);
        };
        EXPECT_EQ(gpu_renders(dri, env), c.gpu) << c.what;
    }

    // A node this process may not open (another user's device) is no GPU for it.
    if (::geteuid() != 0) {
        testing::TempDir home;
        std::ofstream(home.path() / "renderD128") << "";
        fs::permissions(home.path() / "renderD128", fs::perms::none);
        EXPECT_FALSE(gpu_renders(home.path(), [](std::string_view) { return std::nullopt; }));
    }
}

}  // namespace
}  // namespace quillet::shell
