#include "rendering.hpp"

#include "db_test_util.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <future>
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

// The probe hands its choice to the main loop and never makes it wait: a GL that answers is
// taken; one that has not answered by the limit gives software painting at once, and its late
// answer changes nothing. The loop is a context of the test's own, iterated until it hears.
TEST(rendering, the_probe_hands_the_loop_the_answer_or_software_painting_at_its_limit) {
    testing::TempDir home;
    const fs::path dri = home.path() / "dri";
    fs::create_directories(dri);
    std::ofstream(dri / "renderD128") << "";
    const EnvLookup no_env = [](std::string_view) { return std::nullopt; };
    GMainContext* loop = g_main_context_new();
    std::vector<RenderingChoice> heard;
    const auto hear = [&](const RenderingChoice& c) { heard.push_back(c); };
    const auto wait_for = [&](size_t n) {
        while (heard.size() < n) g_main_context_iteration(loop, TRUE);
    };

    {
        RenderingProbe answers(dri, no_env, [] { return std::optional<std::string>(radeon); });
        answers.when_chosen(loop, std::chrono::hours(1), hear);
        wait_for(1);
        EXPECT_FALSE(heard[0].software) << heard[0].reason;
    }

    heard.clear();
    std::promise<void> release;
    {
        RenderingProbe stalls(dri, no_env, [gate = release.get_future().share()] {
            gate.wait();
            return std::optional<std::string>(radeon);
        });
        stalls.when_chosen(loop, std::chrono::milliseconds(0), hear);
        wait_for(1);
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_TRUE(heard[0].software);
        EXPECT_NE(heard[0].reason.find("did not answer within 0 ms"), std::string::npos) << heard[0].reason;
    }
    // The question answers after all, once the probe is gone: its answer reaches the loop (the one
    // source left to it) and is dropped.
    release.set_value();
    g_main_context_iteration(loop, TRUE);
    EXPECT_EQ(heard.size(), 1u);
    g_main_context_unref(loop);
}

}  // namespace
}  // namespace quillet::shell
