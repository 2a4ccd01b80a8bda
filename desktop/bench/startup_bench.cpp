// Start-up of the core: from opening the state (a fresh data folder, the real tool search over
// the standard folders and PATH) to the first command answered ("first_answer_ms", here
// project_new, which needs no tools), and to the ffmpeg status the page asks for
// ("tool_status_ms", which waits for the search of the tools).
#include "quillet/commands/handler.hpp"
#include "quillet/events.hpp"
#include "quillet/state/state.hpp"

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;

class NullSink final : public quillet::EventSink {
  public:
    void emit(std::string_view, const nlohmann::ordered_json&) noexcept override {}
};

void BM_startup_first_answer(benchmark::State& st) {
    spdlog::set_level(spdlog::level::warn);
    using Clock = std::chrono::steady_clock;
    double first_ms = 0, status_ms = 0;
    for (auto _ : st) {
        char tmpl[] = "/tmp/quillet-startup-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        const fs::path root = tmpl;
        quillet::StateOptions options;
        options.documents_dir = root / "docs";
        options.cache_dir = root / "cache";
        options.tool_search = quillet::ToolSearch::from_environment();
        const auto t0 = Clock::now();
        {
            auto state = quillet::AppState::create(root / "data", std::move(options));
            if (!state) throw std::runtime_error(state.error());
            quillet::CommandHandler handler(*state, std::make_shared<NullSink>());
            if (!handler.dispatch("project_new", nlohmann::json::object())) throw std::runtime_error("project_new");
            const auto t1 = Clock::now();
            if (!handler.dispatch("ffmpeg_status", nlohmann::json::object())) throw std::runtime_error("status");
            const auto t2 = Clock::now();
            first_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
            status_ms += std::chrono::duration<double, std::milli>(t2 - t0).count();
        }
        fs::remove_all(root);
    }
    st.counters["first_answer_ms"] = first_ms / static_cast<double>(st.iterations());
    st.counters["tool_status_ms"] = status_ms / static_cast<double>(st.iterations());
}
BENCHMARK(BM_startup_first_answer)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
