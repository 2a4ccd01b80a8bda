// The analysis cache and the prepare job.
// - cache_load_hour / cache_store_hour: a hit and a store of one hour's analysis (225,000
//   features and RMS values, 180,000 peak pairs: 3.2 MB per entry).
// - prepare_20_clips/W: the whole prepare job (cache cleared, no rows recorded before each run)
//   over 20 clips of 5 minutes, 48 kHz stereo, ten 16-bit WAV and ten AAC MP4, with at most W
//   workers on one solid-state volume; "speedup" is the one-worker time over the W-worker time
//   (1, 2, 4 and 8 workers). "x_real_time" is audio seconds per wall second;
//   "peak_rss_mb" the process's peak resident memory during the runs of that worker count. The
//   files are made once by ffmpeg under the build tree and are read from the page cache after
//   the first run, so the figures measure decoding and analysis rather than the disk.
// - prepare_shoot_hour_recorder/W: the same job over a shoot with one 1-hour recorder, and how
//   well it scales with W workers.
#include "quillet/database/db.hpp"
#include "quillet/events.hpp"
#include "quillet/jobs/cache.hpp"
#include "quillet/jobs/job.hpp"
#include "quillet/jobs/prepare.hpp"
#include "quillet/state/state.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <sys/resource.h>

namespace {

namespace fs = std::filesystem;
using namespace quillet;

constexpr double clip_seconds = 300;
constexpr int clips_per_kind = 10;

fs::path bench_dir() {
    return fs::path(QUILLET_FIXTURE_DIR).parent_path() / "bench-media";
}

// A scratch folder for one benchmark, emptied first.
fs::path scratch(const std::string& name) {
    const fs::path p = bench_dir() / "scratch" / name;
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

ClipAnalysis hour_analysis() {
    ClipAnalysis a;
    const size_t frames = 3600 * 625 / 10, pairs = 3600 * 50;
    a.features.resize(frames);
    a.rms.resize(frames);
    a.peaks.resize(2 * pairs);
    for (size_t i = 0; i < frames; ++i) {
        a.features[i] = static_cast<float>(i % 977) * 0.001f;
        a.rms[i] = static_cast<float>(i % 311) * 0.002f;
    }
    for (size_t i = 0; i < a.peaks.size(); ++i) a.peaks[i] = (i % 2 ? 0.5f : -0.5f) * static_cast<float>(i % 7) / 7.0f;
    return a;
}

void cache_load_hour(benchmark::State& st) {
    const fs::path dir = scratch("cache-load");
    const AnalysisParams params;
    if (!cache::store(dir, "hour-1", params, hour_analysis(), 3600.0)) throw std::runtime_error("store failed");
    for (auto _ : st) {
        auto a = cache::load(dir, "hour-1", params, 3600.0);
        if (!a) throw std::runtime_error("miss");
        benchmark::DoNotOptimize(a->features.data());
    }
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(fs::file_size(dir / "hour-1.qca")));
}
BENCHMARK(cache_load_hour)->Unit(benchmark::kMillisecond);

void cache_store_hour(benchmark::State& st) {
    const fs::path dir = scratch("cache-store");
    const AnalysisParams params;
    const ClipAnalysis a = hour_analysis();
    for (auto _ : st)
        if (!cache::store(dir, "hour-1", params, a, 3600.0)) throw std::runtime_error("store failed");
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(fs::file_size(dir / "hour-1.qca")));
}
BENCHMARK(cache_store_hour)->Unit(benchmark::kMillisecond);

// The clip `name` of `seconds` (5 minutes unless told), made by ffmpeg unless it is already there.
fs::path clip_file(const std::string& name, int seed, const std::string& codec_args, double seconds = clip_seconds) {
    const fs::path dir = bench_dir() / "prepare";
    const fs::path path = dir / name;
    if (fs::exists(path)) return path;
    fs::create_directories(dir);
    const fs::path tmp = dir / ("partial-" + name);
    const std::string cmd = fmt::format(
        "ffmpeg -nostdin -v error -y -f lavfi -i 'anoisesrc=color=pink:seed={}:amplitude=0.3:sample_rate=48000:"
        "duration={}' -f lavfi -i 'sine=frequency={}:sample_rate=48000:duration={}' "
        "-filter_complex '[0][1]amix=inputs=2' -ac 2 {} '{}'",
        seed, seconds, 200 + 37 * seed, seconds, codec_args, tmp.string());
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot make " + path.string());
    fs::rename(tmp, path);
    return path;
}

class NullSink final : public EventSink {
  public:
    void emit(std::string_view, const nlohmann::ordered_json&) noexcept override {}
};

// The peak resident memory since the last reset, in MiB (the process's lifetime peak when the
// kernel cannot reset it).
void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}
double peak_rss_mb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

struct ShootFile {
    fs::path path;
    double duration_s = 0;
};

// Reads the files once so that every worker count starts from the page cache, not only the
// runs after the first.
void warm_page_cache(const std::vector<ShootFile>& files) {
    std::vector<char> buffer(1 << 20);
    for (const ShootFile& f : files) {
        std::ifstream in(f.path, std::ios::binary);
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) {
        }
    }
}

// The whole prepare job over the files, with at most st.range(0) workers on a solid-state volume;
// or, planned, as the job plans itself on a machine of st.range(0) cores with the storage kind
// this system reports for the files (at most one worker per core: the plan's two workers for one
// core would share it there). Returns the mean wall seconds per run.
double run_prepare_bench(benchmark::State& st, const std::string& name, const std::vector<ShootFile>& files,
                         bool planned = false, bool as_rotating = false) {
    const auto workers = static_cast<unsigned>(st.range(0));
    const fs::path root = scratch(fmt::format("{}-{}", name, workers));
    StateOptions options;
    options.documents_dir = root / "docs";
    options.cache_dir = root / "cache";
    options.tool_search = ToolSearch{};  // no ffmpeg: every clip takes the built-in route
    auto state = AppState::create(root / "data", options);
    if (!state) throw std::runtime_error(state.error());
    const DbAccess db = (*state)->db();
    const auto project = db::create_project(db);
    if (!project) throw std::runtime_error(project.error());
    const std::string track = new_id();
    if (!db::insert_track(db, track, project->id, "T", ClipKind::Audio, "folder", std::nullopt, 0))
        throw std::runtime_error("track");
    double audio_s = 0;
    for (const ShootFile& f : files) {
        db::NewClip c;
        c.track_id = track;
        c.path = f.path;
        c.kind = ClipKind::Audio;
        c.duration_s = f.duration_s;
        c.has_audio = true;
        if (!db::insert_clip(db, c)) throw std::runtime_error("clip");
        audio_s += f.duration_s;
    }
    auto sink = std::make_shared<NullSink>();
    jobs::PrepareOptions prepare;
    if (planned) {
        prepare.cores = workers;
        prepare.max_workers = workers;
        if (as_rotating) prepare.disk_kind = [](std::string_view) { return media::volume::DiskKind::Hdd; };
    } else {
        prepare.max_workers = workers;
        prepare.cores = 8;  // the same plan on any machine; max_workers picks the count
        prepare.disk_kind = [](std::string_view) { return media::volume::DiskKind::Ssd; };
    }

    warm_page_cache(files);
    reset_peak_rss();
    double seconds = 0;
    for (auto _ : st) {
        st.PauseTiming();
        (void)db::delete_temp_files(db, project->id);
        (void)cache::clear((*state)->analysis_cache_dir());
        auto ctx = jobs::create_job(*state, sink, project->id, "prepare", "{}");
        if (!ctx) throw std::runtime_error(ctx.error());
        st.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        bool ok = false;
        jobs::run_job(*ctx, [&](jobs::JobContext& c) {
            auto r = jobs::run_prepare(c, prepare);
            ok = r.has_value();
            return r;
        });
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!ok) throw std::runtime_error("prepare failed");
    }
    st.counters["x_real_time"] =
        benchmark::Counter(audio_s * static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
    st.counters["peak_rss_mb"] = peak_rss_mb();
    return seconds / static_cast<double>(st.iterations());
}

void prepare_20_clips(benchmark::State& st) {
    static double one_worker_s = 0;
    std::vector<ShootFile> files;
    for (int i = 0; i < clips_per_kind; ++i) {
        files.push_back({clip_file(fmt::format("clip{:02}.wav", i), i, "-c:a pcm_s16le"), clip_seconds});
        files.push_back({clip_file(fmt::format("clip{:02}.mp4", i), 100 + i, "-c:a aac -b:a 160k"), clip_seconds});
    }
    const double s = run_prepare_bench(st, "prepare", files);
    if (st.range(0) == 1) one_worker_s = s;
    st.counters["speedup"] = s > 0 ? one_worker_s / s : 0.0;
}
BENCHMARK(prepare_20_clips)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

// A shoot whose sound recorder ran for the whole hour: eight 5-minute camera clips (four WAV,
// four AAC MP4) and one 60-minute 48 kHz stereo WAV, listed last. "efficiency" is the one-worker
// time over W times the W-worker time (1.0: perfect scaling).
void prepare_shoot_hour_recorder(benchmark::State& st) {
    static double one_worker_s = 0;
    std::vector<ShootFile> files;
    for (int i = 0; i < 4; ++i) {
        files.push_back({clip_file(fmt::format("clip{:02}.wav", i), i, "-c:a pcm_s16le"), clip_seconds});
        files.push_back({clip_file(fmt::format("clip{:02}.mp4", i), 100 + i, "-c:a aac -b:a 160k"), clip_seconds});
    }
    files.push_back({clip_file("recorder-hour.wav", 50, "-c:a pcm_s24le", 3600), 3600});
    const double s = run_prepare_bench(st, "shoot", files);
    const double workers = static_cast<double>(st.range(0));
    if (workers == 1) one_worker_s = s;
    st.counters["efficiency"] = one_worker_s > 0 ? one_worker_s / (workers * s) : 0.0;
}
BENCHMARK(prepare_shoot_hour_recorder)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(2)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// A shoot of 99 one-minute camera clips (copies of one 16-bit WAV under new names would share
// the cache, so they are made apart) and one recorder of H hours: the peak resident memory of the
// prepare job on 8 workers. The recorder (third argument) is 0: an 8 kHz mono 16-bit WAV (the
// rate the analysis works at), 1: a 16 kHz mono MP3, 2: a 16 kHz mono AAC M4A (compressed files
// are analysed as they are decoded).
void prepare_long_recorder(benchmark::State& st) {
    std::vector<ShootFile> files;
    for (int i = 0; i < 99; ++i)
        files.push_back({clip_file(fmt::format("minute{:03}.wav", i), 600 + i, "-c:a pcm_s16le", 60), 60});
    const auto hours = static_cast<int>(st.range(1));
    struct Kind {
        const char* ext;
        const char* args;
    };
    const Kind kinds[] = {{"wav", "-ac 1 -ar 8000 -c:a pcm_s16le"},
                          {"mp3", "-ac 1 -ar 16000 -c:a libmp3lame -b:a 48k"},
                          {"m4a", "-ac 1 -ar 16000 -c:a aac -b:a 48k"}};
    const Kind& kind = kinds[st.range(2)];
    files.push_back({clip_file(fmt::format("recorder-{}h.{}", hours, kind.ext), 900 + hours, kind.args, 3600.0 * hours),
                     3600.0 * hours});
    run_prepare_bench(st, fmt::format("recorder{}h-{}", hours, kind.ext), files);
}
BENCHMARK(prepare_long_recorder)
    ->ArgsProduct({{8}, {4, 8}, {0, 1, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// A project of 200 clips of 30 s (48 kHz stereo 16-bit WAV) as the job plans it on a machine of
// C cores, with the storage kind the system reports for the bench folder, or (second argument 1)
// with the folder taken for a spinning disk, as a virtual disk that reports itself rotational
// used to be: the kind decides how many files are read at once. "speedup" is the one-core time
// over the C-core time (1, 2, 4 and 8 cores).
void prepare_200_clips_planned(benchmark::State& st) {
    static double one_core_s = 0;
    std::vector<ShootFile> files;
    for (int i = 0; i < 200; ++i)
        files.push_back({clip_file(fmt::format("short{:03}.wav", i), 300 + i, "-c:a pcm_s16le", 30), 30});
    const double s = run_prepare_bench(st, "planned", files, true, st.range(1) == 1);
    if (st.range(0) == 1 && st.range(1) == 0) one_core_s = s;
    st.counters["speedup"] = s > 0 ? one_core_s / s : 0.0;
    st.counters["storage_ssd"] =
        media::volume::disk_kind_cached(media::volume::storage_key(files[0].path)) == media::volume::DiskKind::Ssd;
}
BENCHMARK(prepare_200_clips_planned)
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({4, 0})
    ->Args({8, 0})
    ->Args({8, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
