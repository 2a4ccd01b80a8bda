#include "rendering.hpp"

#include "db_test_util.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <vector>

namespace quillet::shell {
namespace {

namespace fs = std::filesystem;

constexpr const char* llvmpipe = "llvmpipe (LLVM 15.0.6, 256 bits)";
constexpr const char* radeon = "AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)";

// Machines as the choice meets them: the render nodes in a folder of the test's own (stand-in
// files), the environment, and what GL on the display answers (nothing: no context).
TEST(rendering, the_window_composites_only_where_gl_on_its_display_renders_on_a_gpu) {
    struct Case {
        const char* what;
        std::vector<const char*> nodes;
        std::map<std::string, std::string> env;
        std::optional<std::string> renderer;
        bool software;
        const char* reason;  // a part of the reason given
        bool asks = true;    // whether GL is asked
    };
    const std::vector<Case> cases = {
        {"a GPU", {"card0", "renderD128"}, {}, radeon, false, "renders on AMD Radeon"},
        {"a node, GL in llvmpipe (a VM without 3D, Xvfb or a remote desktop)",
         {"card0", "renderD128"},
         {},
         llvmpipe,
         true,
         "in software (llvmpipe"},
        {"a node, GL in softpipe", {"renderD128"}, {}, "softpipe", true, "softpipe"},
        {"a node, Mesa's classic rasteriser", {"renderD128"}, {}, "Software Rasterizer", true, "Software Rasterizer"},
        {"a virtual GPU over a host's llvmpipe",
         {"renderD128"},
         {},
         "virgl (llvmpipe (LLVM 15.0.6, 256 bits))",
         true,
         "virgl"},
        {"WSL without a GPU", {"renderD128"}, {}, "D3D12 (Microsoft Basic Render Driver)", true, "D3D12"},
        {"a node, no GL context on the display", {"renderD128"}, {}, std::nullopt, true, "no GL context"},
        {"no device folder (a container)", {}, {}, radeon, true, "no render node", false},
        {"a display device only", {"card0"}, {}, radeon, true, "no render node", false},
        {"a GPU, LIBGL_ALWAYS_SOFTWARE=1",
         {"renderD128"},
         {{"LIBGL_ALWAYS_SOFTWARE", "1"}},
         radeon,
         true,
         "LIBGL_ALWAYS_SOFTWARE=1",
         false},
        {"a GPU, LIBGL_ALWAYS_SOFTWARE in words",
         {"renderD128"},
         {{"LIBGL_ALWAYS_SOFTWARE", "True"}},
         radeon,
         true,
         "LIBGL_ALWAYS_SOFTWARE=True",
         false},
        {"a GPU, LIBGL_ALWAYS_SOFTWARE off", {"renderD128"}, {{"LIBGL_ALWAYS_SOFTWARE", "0"}}, radeon, false, "Radeon"},
        {"a GPU, LIBGL_ALWAYS_SOFTWARE empty",
         {"renderD128"},
         {{"LIBGL_ALWAYS_SOFTWARE", ""}},
         radeon,
         false,
         "Radeon"},
        {"a GPU, GALLIUM_DRIVER=llvmpipe",
         {"renderD128"},
         {{"GALLIUM_DRIVER", "llvmpipe"}},
         radeon,
         true,
         "GALLIUM_DRIVER=llvmpipe",
         false},
        {"a GPU, GALLIUM_DRIVER=softpipe",
         {"renderD128"},
         {{"GALLIUM_DRIVER", "softpipe"}},
         radeon,
         true,
         "GALLIUM_DRIVER=softpipe",
         false},
        {"a GPU, GALLIUM_DRIVER=zink (GL over the GPU's Vulkan)",
         {"renderD128"},
         {{"GALLIUM_DRIVER", "zink"}},
         radeon,
         false,
         "Radeon"},
        {"a GPU, MESA_LOADER_DRIVER_OVERRIDE=kms_swrast",
         {"renderD128"},
         {{"MESA_LOADER_DRIVER_OVERRIDE", "kms_swrast"}},
         radeon,
         true,
         "MESA_LOADER_DRIVER_OVERRIDE=kms_swrast",
         false},
    };
    for (const auto& c : cases) {
        testing::TempDir home;
        const fs::path dri = home.path() / "dri";
        if (!c.nodes.empty()) fs::create_directories(dri);
        for (const char* node : c.nodes) std::ofstream(dri / node) << "";
        const EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
            const auto it = c.env.find(std::string(name));
            return it == c.env.end() ? std::nullopt : std::optional(it->second);
        };
        int asked = 0;
        const RenderingChoice choice = choose_rendering(dri, env, [&] {
            ++asked;
            return c.renderer;
        });
        EXPECT_EQ(choice.software, c.software) << c.what << ": " << choice.reason;
        EXPECT_NE(choice.reason.find(c.reason), std::string::npos) << c.what << ": " << choice.reason;
        // GL is asked only where nothing else has decided: the question loads the display's driver.
        EXPECT_EQ(asked, c.asks ? 1 : 0) << c.what;
    }

    // A node this process may not open (another user's device) is no GPU for it.
    if (::geteuid() != 0) {
        testing::TempDir home;
        std::ofstream(home.path() / "renderD128") << "";
        fs::permissions(home.path() / "renderD128", fs::perms::none);
        EXPECT_TRUE(choose_rendering(
                        home.path(), [](std::string_view) { return std::nullopt; },
                        [] { return std::optional<std::string>(radeon); })
                        .software);
    }
}

}  // namespace
}  // namespace quillet::shell
