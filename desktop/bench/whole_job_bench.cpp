// The whole job a user waits for after dropping a shoot (add, analyse, sync), against the floor
// of decoding the same sound with the ffmpeg command line.
// - BM_decode_floor: ffmpeg decoding every file of the shoot to 8 kHz mono, all files at once
//   (one process each, started together), on every core: the time ffmpeg alone needs to read
//   the sound.
// - BM_whole_job/W/D: the import of the shoot folder into a new project, the prepare job and the
//   sync job, with the process limited to W cores (its CPU affinity, which every worker count of
//   the application follows), drift correction off (D 0) or on (D 1); the analysis cache is
//   emptied before each run. "x_floor" is the run's time over BM_decode_floor's, "speedup" the
//   one-core time over the W-core time (same D), "drift_x" the time with drift correction over
//   the time without (same W); add_s, prepare_s and sync_s split the time. "warm_sync_s" is a
//   second sync of the same project right after (not in the time).
// The shoot (20 files, 43 minutes) is made once by ffmpeg under the build tree from a seeded
// noise-burst signal: a recorder of two takes (WAV), camera A 120 ppm fast (four stereo AAC MP4
// clips, 60 to 330 s, two of them long enough to be resampled), camera B on the true clock
// (eight MOV clips with PCM sound), a phone 80 ppm fast (two 44.1 kHz mono AAC clips) and camera
// C on the true clock (four AAC clips).
#include "quillet/commands/import.hpp"
#include "quillet/database/db.hpp"
#include "quillet/events.hpp"
#include "quillet/jobs/cache.hpp"
#include "quillet/jobs/job.hpp"
#include "quillet/jobs/prepare.hpp"
#include "quillet/jobs/sync.hpp"
#include "quillet/state/state.hpp"

#include "wav_test_util.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <sched.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace quillet;

struct ShootClip {
    const char* folder;
    const char* name;
    double start_s;    // in the source
    double length_s;   // of the source recorded
    int ppm;           // the device's clock error (a multiple of 20)
    const char* kind;  // wav, mov (PCM), mp4 (stereo AAC), phone (44.1 kHz mono AAC)
};

constexpr double source_s = 1180.0;
constexpr ShootClip shoot_clips[] = {
    {"recorder", "ZOOM0001.WAV", 0, 580, 0, "wav"},   {"recorder", "ZOOM0002.WAV", 590, 580, 0, "wav"},
    {"camA", "A0001.MP4", 5, 330, 120, "mp4"},        {"camA", "A0002.MP4", 345, 200, 120, "mp4"},
    {"camA", "A0003.MP4", 700, 120, 120, "mp4"},      {"camA", "A0004.MP4", 900, 60, 120, "mp4"},
    {"camB", "B0001.MOV", 10, 30, 0, "mov"},          {"camB", "B0002.MOV", 150, 30, 0, "mov"},
    {"camB", "B0003.MOV", 300, 30, 0, "mov"},         {"camB", "B0004.MOV", 450, 30, 0, "mov"},
    {"camB", "B0005.MOV", 620, 30, 0, "mov"},         {"camB", "B0006.MOV", 780, 30, 0, "mov"},
    {"camB", "B0007.MOV", 950, 30, 0, "mov"},         {"camB", "B0008.MOV", 1100, 30, 0, "mov"},
    {"phone", "VID_0001.MP4", 150, 270, 80, "phone"}, {"phone", "VID_0002.MP4", 640, 100, 80, "phone"},
    {"camC", "C0001.MP4", 60, 25, 0, "mp4"},          {"camC", "C0002.MP4", 400, 25, 0, "mp4"},
    {"camC", "C0003.MP4", 820, 25, 0, "mp4"},         {"camC", "C0004.MP4", 1050, 25, 0, "mp4"},
};

fs::path shoot_root() {
    return fs::path(QUILLET_FIXTURE_DIR).parent_path() / "bench-media" / "whole-job";
}

void run_or_throw(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

// The source: noise bursts of 50..400 ms at random levels, every other one silent, as a 48 kHz
// mono 16-bit WAV.
void write_source(const fs::path& path) {
    constexpr uint32_t rate = 48000;
    const auto total = static_cast<size_t>(source_s * rate);
    std::vector<int16_t> pcm(total);
    std::mt19937 rng(46);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f), level(0.05f, 0.8f);
    std::uniform_int_distribution<size_t> burst(2400, 19200);
    for (size_t i = 0; i < total;) {
        const size_t n = std::min(burst(rng), total - i);
        const float a = level(rng) * static_cast<float>(rng() % 2);
        for (size_t k = 0; k < n; ++k) pcm[i + k] = static_cast<int16_t>(a * noise(rng) * 32767.0f);
        i += n;
    }
    testing::write_wav(path, pcm, rate);
}

// The shoot folder, made once.
fs::path shoot_folder() {
    const fs::path root = shoot_root();
    const fs::path shoot = root / "shoot";
    if (fs::exists(root / "complete")) return shoot;
    fs::remove_all(root);
    fs::create_directories(shoot);
    const fs::path source = root / "source.wav";
    write_source(source);
    int seed = 1;
    for (const auto& c : shoot_clips) {
        fs::create_directories(shoot / c.folder);
        // Stretched by exactly 1 + ppm x 1e-6 (resampled to 50000 + ppm / 20 Hz and declared
        // 50 kHz), with pink noise of its own.
        const std::string audio = fmt::format(
            "[0:a]atrim=start={}:duration={},asetpts=PTS-STARTPTS,aresample=50000,aresample={},asetrate=50000,"
            "aresample=48000[s];anoisesrc=color=pink:seed={}:amplitude=0.01:sample_rate=48000[n];"
            "[s][n]amix=inputs=2:duration=first:normalize=0[a]",
            c.start_s, c.length_s, 50000 + c.ppm / 20, seed++);
        const std::string kind = c.kind;
        const fs::path out = shoot / c.folder / c.name;
        const std::string picture = "-f lavfi -i color=c=gray:s=16x16:r=25";
        std::string cmd;
        if (kind == "wav")
            cmd = fmt::format("-filter_complex '{}' -map '[a]' -c:a pcm_s24le", audio);
        else if (kind == "mov")
            cmd = fmt::format("{} -filter_complex '{}' -map 1:v -map '[a]' -shortest -c:v mpeg4 -c:a pcm_s16le",
                              picture, audio);
        else if (kind == "mp4")
            cmd = fmt::format(
                "{} -filter_complex '{};[a]pan=stereo|c0=c0|c1=0.8*c0[g]' -map 1:v -map '[g]' -shortest -c:v mpeg4 "
                "-c:a aac -b:a 128k",
                picture, audio);
        else
            cmd = fmt::format(
                "{} -filter_complex '{}' -map 1:v -map '[a]' -shortest -c:v mpeg4 -c:a aac -ar 44100 -ac 1 -b:a 64k",
                picture, audio);
        run_or_throw(fmt::format("ffmpeg -v error -nostdin -y -i '{}' {} '{}'", source.string(), cmd, out.string()));
    }
    fs::remove(source);
    std::ofstream(root / "complete") << "1";
    return shoot;
}

std::vector<fs::path> shoot_files() {
    std::vector<fs::path> files;
    const fs::path shoot = shoot_folder();
    for (const auto& c : shoot_clips) files.push_back(shoot / c.folder / c.name);
    return files;
}

double floor_s = 0;  // BM_decode_floor's time

void BM_decode_floor(benchmark::State& st) {
    std::string cmd = "pids=''; ";
    for (const auto& f : shoot_files())
        cmd += fmt::format(
            "ffmpeg -v error -nostdin -y -i '{}' -vn -ac 1 -ar 8000 -f f32le /dev/null & pids=\"$pids $!\"; ",
            f.string());
    cmd += "for p in $pids; do wait $p || exit 1; done";
    double total = 0;
    for (auto _ : st) {
        const auto t0 = std::chrono::steady_clock::now();
        run_or_throw(cmd);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    floor_s = total / static_cast<double>(st.iterations());
    st.counters["floor_s"] = floor_s;
}
BENCHMARK(BM_decode_floor)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

class NullSink final : public EventSink {
  public:
    void emit(std::string_view, const nlohmann::ordered_json&) noexcept override {}
};

// The process limited to the first `cores` processors while it lives (threads started meanwhile
// keep the limit).
class CoreLimit {
  public:
    explicit CoreLimit(int cores) {
        sched_getaffinity(0, sizeof before_, &before_);
        cpu_set_t set;
        CPU_ZERO(&set);
        int taken = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu)
            if (CPU_ISSET(cpu, &before_)) {
                CPU_SET(cpu, &set);
                ++taken;
            }
        sched_setaffinity(0, sizeof set, &set);
    }
    ~CoreLimit() { sched_setaffinity(0, sizeof before_, &before_); }
    CoreLimit(const CoreLimit&) = delete;
    CoreLimit& operator=(const CoreLimit&) = delete;

  private:
    cpu_set_t before_{};
};

void BM_whole_job(benchmark::State& st) {
    spdlog::set_level(spdlog::level::warn);
    static std::map<int64_t, double> one_core_s;   // by drift flag
    static std::map<int64_t, double> drift_off_s;  // by cores
    const fs::path shoot = shoot_folder();
    const auto cores = static_cast<int>(st.range(0));
    const bool drift = st.range(1) != 0;
    char tmpl[] = "/tmp/quillet-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    const fs::path data = tmpl;
    StateOptions options;
    options.documents_dir = data / "docs";
    options.cache_dir = data / "cache";
    auto made = AppState::create(data / "data", std::move(options));
    if (!made) throw std::runtime_error(made.error());
    std::shared_ptr<AppState> state = *made;
    auto sink = std::make_shared<NullSink>();
    double add_s = 0, prepare_s = 0, sync_s = 0, warm_s = 0;
    {
        const CoreLimit limit(cores);
        for (auto _ : st) {
            st.PauseTiming();
            (void)cache::clear(state->analysis_cache_dir());
            auto project = db::create_project(state->db());
            if (!project) throw std::runtime_error(project.error());
            st.ResumeTiming();
            const auto t0 = std::chrono::steady_clock::now();
            auto added = add_media_blocking(*state, project->id, {shoot.string()}, false, std::nullopt, std::nullopt,
                                            false, static_cast<unsigned>(cores));
            if (!added || added->added != std::size(shoot_clips)) {
                st.SkipWithError("the import did not add every file");
                break;
            }
            const auto t1 = std::chrono::steady_clock::now();
            auto run = [&](const char* kind, const jobs::Body& body) {
                auto ctx = jobs::create_job(state, sink, project->id, kind, "{}");
                if (!ctx) throw std::runtime_error(ctx.error());
                bool ok = false;
                jobs::run_job(*ctx, [&](jobs::JobContext& c) {
                    auto r = body(c);
                    ok = r && *r == jobs::Outcome::Completed;
                    return r;
                });
                return ok;
            };
            if (!run("prepare", [](jobs::JobContext& c) { return jobs::run_prepare(c); }))
                st.SkipWithError("prepare failed");
            const auto t2 = std::chrono::steady_clock::now();
            if (!run("sync", [&](jobs::JobContext& c) { return jobs::run_sync(c, drift); }))
                st.SkipWithError("sync failed");
            const auto t3 = std::chrono::steady_clock::now();
            st.PauseTiming();
            // The same sync again: nothing it depends on changed.
            if (!run("sync", [&](jobs::JobContext& c) { return jobs::run_sync(c, drift); }))
                st.SkipWithError("sync failed");
            warm_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t3).count();
            st.ResumeTiming();
            add_s += std::chrono::duration<double>(t1 - t0).count();
            prepare_s += std::chrono::duration<double>(t2 - t1).count();
            sync_s += std::chrono::duration<double>(t3 - t2).count();
        }
    }
    const auto n = static_cast<double>(st.iterations());
    const double total = (add_s + prepare_s + sync_s) / n;
    if (cores == 1) one_core_s[st.range(1)] = total;
    if (!drift) drift_off_s[cores] = total;
    st.counters["add_s"] = add_s / n;
    st.counters["prepare_s"] = prepare_s / n;
    st.counters["sync_s"] = sync_s / n;
    st.counters["warm_sync_s"] = warm_s / n;
    st.counters["total_s"] = total;
    st.counters["x_floor"] = floor_s > 0 ? total / floor_s : 0.0;
    st.counters["speedup"] = one_core_s.contains(st.range(1)) ? one_core_s[st.range(1)] / total : 0.0;
    if (drift && drift_off_s.contains(cores)) st.counters["drift_x"] = total / drift_off_s[cores];
    state.reset();  // closed before its folder goes
    std::error_code ec;
    fs::remove_all(data, ec);
}
BENCHMARK(BM_whole_job)
    ->ArgsProduct({{1, 2, 4, 8}, {0, 1}})
    ->ArgNames({"cores", "drift"})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
