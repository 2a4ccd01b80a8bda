// Importing a generated shoot of 500 media files (250 WAV from two recorders, 250 MP4 from two
// cameras, split by device) into a new project: wall time per import and files per second.
// The argument is the processor count the probing limits are computed from (1: one file at a
// time; 0: this machine's). The files are copies of the generated test media under new names,
// made once under the build tree; no ffmpeg or ffprobe is used. BM_probe_500_files times the
// probing step alone, the part that runs in parallel.
#include "quillet/commands/import.hpp"
#include "quillet/commands/probe_files.hpp"
#include "quillet/database/db.hpp"
#include "quillet/state/state.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;

constexpr int files_per_device = 125;
constexpr int devices = 4;

// The shoot folder: rec1, rec2 (WAV) and camA, camB (MP4), every file named uniquely so that no
// file counts as a copy of another.
fs::path shoot_folder() {
    const fs::path media = fs::path(QUILLET_FIXTURE_DIR) / "import" / "shoot";
    const fs::path root = fs::path(QUILLET_FIXTURE_DIR).parent_path() / "bench-media" / "import-500";
    const char* names[devices] = {"camA", "camB", "rec1", "rec2"};
    int n = 0;
    for (const char* device : names) {
        const bool camera = device[0] == 'c';
        const fs::path source = camera ? media / "camA" / "C0001.MP4" : media / "Audio" / "ZOOM0001.WAV";
        fs::create_directories(root / device);
        for (int i = 0; i < files_per_device; ++i, ++n) {
            const fs::path target =
                root / device / fmt::format("{}{:04}.{}", camera ? "C" : "ZOOM", n, camera ? "MP4" : "WAV");
            if (!fs::exists(target)) fs::copy_file(source, target);
        }
    }
    return root;
}

void BM_import_500_files(benchmark::State& st) {
    spdlog::set_level(spdlog::level::warn);
    const fs::path shoot = shoot_folder();
    char tmpl[] = "/tmp/quillet-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    const fs::path data = tmpl;
    quillet::StateOptions options;
    options.tool_search = quillet::ToolSearch{};  // native readers only
    options.documents_dir = data / "docs";
    options.cache_dir = data / "cache";
    auto state = quillet::AppState::create(data / "data", std::move(options));
    if (!state) throw std::runtime_error(state.error());
    const auto cores = static_cast<unsigned>(st.range(0));
    for (auto _ : st) {
        st.PauseTiming();
        auto project = quillet::db::create_project((*state)->db());
        if (!project) throw std::runtime_error(project.error());
        st.ResumeTiming();
        auto out = quillet::add_media_blocking(**state, project->id, {shoot.string()}, true, std::nullopt, std::nullopt,
                                               false, cores);
        if (!out || out->added != devices * files_per_device) {
            st.SkipWithError(out ? "not every file was added" : out.error().error.c_str());
            break;
        }
    }
    st.counters["files"] = devices * files_per_device;
    st.counters["files_per_s"] =
        benchmark::Counter(static_cast<double>(devices * files_per_device) * static_cast<double>(st.iterations()),
                           benchmark::Counter::kIsRate);
    state->reset();
    fs::remove_all(data);
}
BENCHMARK(BM_import_500_files)->Arg(1)->Arg(0)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

void BM_probe_500_files(benchmark::State& st) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(shoot_folder())) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    const auto cores = static_cast<unsigned>(st.range(0));
    for (auto _ : st) {
        auto probes = quillet::probe_files(media::Tools{}, files, cores == 0 ? quillet::processor_count() : cores);
        benchmark::DoNotOptimize(probes.data());
    }
    st.counters["files_per_s"] = benchmark::Counter(
        static_cast<double>(files.size()) * static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_probe_500_files)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
