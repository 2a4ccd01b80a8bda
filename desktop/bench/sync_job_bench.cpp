// Speed of the whole sync job (prepare then sync, through the job runner) on real files:
// BM_sync_job_shoot on the generated speech shoot (eight clips, one 300 ppm fast recorder that
// is drift-corrected), BM_sync_job_100_clips on a generated project of 100 WAV clips (4 tracks of
// 25 clips of 30 s, cut from one seeded noise-burst signal at 8 kHz). Each iteration forgets the
// analysis (rows and cache), prepares and syncs; "prepare_s" and "sync_s" split the time.
// BM_sync_long_recorder/H/D: the sync job's peak memory beside a recorder of H hours and 100
// one-minute clips, drift correction off and on.
#include "quillet/database/db.hpp"
#include "quillet/events.hpp"
#include "quillet/jobs/prepare.hpp"
#include "quillet/jobs/sync.hpp"
#include "quillet/state/state.hpp"
#include "recording_sink.hpp"
#include "wav_test_util.hpp"

#include <benchmark/benchmark.h>
#include <media/probe.hpp>

#include <stdlib.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace quillet;

struct BenchProject {
    fs::path dir;
    std::shared_ptr<AppState> state;
    std::shared_ptr<RecordingSink> events = std::make_shared<RecordingSink>();
    jobs::JobThreads threads;
    std::string project = "0b9f6c1e-3d2a-4c5b-8e7f-1a2b3c4d5e6f";
    std::map<std::string, std::string> tracks;

    BenchProject() {
        std::string tmpl = (fs::temp_directory_path() / "quillet-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        dir = tmpl;
        StateOptions options;
        options.documents_dir = dir / "docs";
        options.cache_dir = dir / "cache";
        auto s = AppState::create(dir / "data", std::move(options));
        if (!s) throw std::runtime_error(s.error());
        state = *s;
        std::lock_guard lock(state->db().mutex);
        (void)state->db().db.connection().execute("INSERT INTO project(id,name) VALUES (?1,'P')", project);
    }
    ~BenchProject() {
        threads.join_all();
        state.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    void add(const std::string& track, const fs::path& path) {
        if (!tracks.contains(track)) {
            const std::string id = new_id();
            (void)db::insert_track(state->db(), id, project, track, ClipKind::Video, "folder", std::nullopt,
                                   static_cast<int64_t>(tracks.size()));
            tracks[track] = id;
        }
        const auto p = media::probe_native(path);
        if (!p) throw std::runtime_error("cannot probe " + path.string());
        db::NewClip c;
        c.track_id = tracks[track];
        c.path = path;
        c.kind = p->has_video ? ClipKind::Video : ClipKind::Audio;
        c.duration_s = p->duration_s;
        c.has_audio = p->has_audio;
        c.sample_rate = p->sample_rate;
        c.channels = p->channels;
        (void)db::insert_clip(state->db(), c);
    }

    // Runs a job of the kind to its end; false when it did not succeed.
    bool run(const char* kind, const std::function<void(jobs::JobContext)>& start) {
        auto ctx = jobs::create_job(state, events, project, kind, "{}");
        if (!ctx) throw std::runtime_error(ctx.error());
        ctx->cancel = state->register_job(ctx->job_id);
        const std::string id = ctx->job_id;
        start(std::move(*ctx));
        const auto done = events->wait_done(id, std::chrono::minutes(10));
        return done.value("ok", false);
    }

    void iteration(benchmark::State& st, double& prepare_s, double& sync_s) {
        (void)db::delete_temp_files(state->db(), project);
        std::error_code ec;
        fs::remove_all(state->analysis_cache_dir(), ec);  // every iteration analyses anew
        const auto t0 = std::chrono::steady_clock::now();
        if (!run("prepare", [&](jobs::JobContext c) { jobs::run_prepare_job(threads, std::move(c)); }))
            st.SkipWithError("prepare failed");
        const auto t1 = std::chrono::steady_clock::now();
        if (!run("sync", [&](jobs::JobContext c) { jobs::run_sync_job(threads, std::move(c), true); }))
            st.SkipWithError("sync failed");
        const auto t2 = std::chrono::steady_clock::now();
        prepare_s += std::chrono::duration<double>(t1 - t0).count();
        sync_s += std::chrono::duration<double>(t2 - t1).count();
    }
};

void report(benchmark::State& st, double prepare_s, double sync_s) {
    const auto n = static_cast<double>(st.iterations());
    st.counters["prepare_s"] = prepare_s / n;
    st.counters["sync_s"] = sync_s / n;
}

void BM_sync_job_shoot(benchmark::State& st) {
    BenchProject p;
    const fs::path shoot = fs::path(QUILLET_FIXTURE_DIR) / "shoot";
    std::ifstream list(shoot / "clips.tsv");
    std::string line;
    while (std::getline(list, line)) {
        const auto tab = line.find('\t');
        const auto tab2 = line.find('\t', tab + 1);
        p.add(line.substr(tab + 1, tab2 - tab - 1), shoot / line.substr(0, tab));
    }
    double prepare_s = 0, sync_s = 0;
    for (auto _ : st) p.iteration(st, prepare_s, sync_s);
    report(st, prepare_s, sync_s);
}
BENCHMARK(BM_sync_job_shoot)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

using testing::write_wav;

void BM_sync_job_100_clips(benchmark::State& st) {
    BenchProject p;
    constexpr int tracks = 4, per_track = 25;
    constexpr double clip_s = 30.0, step_s = 31.0, rate = 8000.0;
    const double offsets_s[tracks] = {0.0, 7.3, 13.1, 21.7};
    // Noise bursts of 50..400 ms, every other one silent, over the whole timeline.
    std::mt19937 rng(7);
    const auto total = static_cast<size_t>((offsets_s[tracks - 1] + per_track * step_s + 5) * rate);
    std::vector<float> signal(total);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f), level(0.05f, 0.8f);
    std::uniform_int_distribution<size_t> burst(400, 3200);
    for (size_t i = 0; i < total;) {
        const size_t n = std::min(burst(rng), total - i);
        const float a = level(rng) * static_cast<float>(rng() % 2);
        for (size_t k = 0; k < n; ++k) signal[i + k] = a * noise(rng);
        i += n;
    }
    for (int t = 0; t < tracks; ++t) {
        const fs::path folder = p.dir / "media" / ("T" + std::to_string(t));
        fs::create_directories(folder);
        for (int c = 0; c < per_track; ++c) {
            const auto start = static_cast<size_t>((offsets_s[t] + c * step_s) * rate);
            std::vector<int16_t> pcm(static_cast<size_t>(clip_s * rate));
            for (size_t k = 0; k < pcm.size(); ++k)
                pcm[k] = static_cast<int16_t>((signal[start + k] * 0.9f + 0.02f * noise(rng)) * 32767.0f);
            char name[32];
            std::snprintf(name, sizeof name, "T%d_%04d.WAV", t, c + 1);
            write_wav(folder / name, pcm);
            p.add("Track " + std::to_string(t), folder / name);
        }
    }
    double prepare_s = 0, sync_s = 0;
    for (auto _ : st) p.iteration(st, prepare_s, sync_s);
    report(st, prepare_s, sync_s);
}
BENCHMARK(BM_sync_job_100_clips)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// One second of the long recorder's sound at 8 kHz: noise bursts, the same for a second number
// wherever it is asked for, so that camera clips can be cut from it without holding the hours.
std::vector<float> recorder_second(uint64_t second) {
    std::mt19937 rng(static_cast<uint32_t>(second) + 1);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f), level(0.05f, 0.8f);
    std::uniform_int_distribution<size_t> burst(400, 3200);
    std::vector<float> s(8000);
    for (size_t i = 0; i < s.size();) {
        const size_t n = std::min(burst(rng), s.size() - i);
        const float a = level(rng) * static_cast<float>(rng() % 2);
        for (size_t k = 0; k < n; ++k) s[i + k] = a * noise(rng);
        i += n;
    }
    return s;
}

// The seconds [from, from + count) of the recorder as 16-bit samples, with a little hiss.
std::vector<int16_t> recorder_pcm(uint64_t from, uint64_t count, float hiss, std::mt19937& rng) {
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::vector<int16_t> pcm;
    pcm.reserve(count * 8000);
    for (uint64_t t = from; t < from + count; ++t)
        for (const float v : recorder_second(t))
            pcm.push_back(static_cast<int16_t>((v * 0.9f + hiss * noise(rng)) * 32767.0f));
    return pcm;
}

// The sync stage of a shoot with one recorder of H hours (8 kHz mono 16-bit WAV, written a
// minute at a time) and 100 one-minute camera clips cut from it, spread over its length:
// "peak_rss_mb" is the process's peak resident memory during the sync job alone, drift
// correction off (D 0) or on (D 1: the drift plan fits the cameras against the recorder on the
// audio), "sync_s" its wall time.
void BM_sync_long_recorder(benchmark::State& st) {
    BenchProject p;
    const auto hours = static_cast<uint64_t>(st.range(0));
    const bool drift = st.range(1) != 0;
    const fs::path folder = p.dir / "media";
    fs::create_directories(folder);
    std::mt19937 rng(11);
    {
        const fs::path path = folder / "REC.WAV";
        std::vector<int16_t> all;
        write_wav(path, all);
        std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
        const auto bytes = static_cast<uint32_t>(hours * 3600 * 8000 * 2);
        const uint32_t riff = 36 + bytes;
        f.seekp(4);
        f.write(reinterpret_cast<const char*>(&riff), 4);
        f.seekp(40);
        f.write(reinterpret_cast<const char*>(&bytes), 4);
        f.seekp(44);
        for (uint64_t minute = 0; minute < hours * 60; ++minute) {
            const auto pcm = recorder_pcm(minute * 60, 60, 0.01f, rng);
            f.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
        }
        p.add("Recorder", path);
    }
    constexpr uint64_t clips = 100;
    for (uint64_t c = 0; c < clips; ++c) {
        char name[32];
        std::snprintf(name, sizeof name, "CAM_%04u.WAV", static_cast<unsigned>(c + 1));
        write_wav(folder / name, recorder_pcm(30 + c * (hours * 3600 - 120) / clips, 60, 0.02f, rng));
        p.add("Camera", folder / name);
    }
    double sync_s = 0, peak_mb = 0;
    for (auto _ : st) {
        st.PauseTiming();
        if (!p.run("prepare", [&](jobs::JobContext c) { jobs::run_prepare_job(p.threads, std::move(c)); }))
            st.SkipWithError("prepare failed");
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak from here on
        st.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        if (!p.run("sync", [&](jobs::JobContext c) { jobs::run_sync_job(p.threads, std::move(c), drift); }))
            st.SkipWithError("sync failed");
        sync_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmHWM:", 0) == 0)
                peak_mb = std::max(peak_mb, std::strtod(line.c_str() + 6, nullptr) / 1024.0);
    }
    st.counters["sync_s"] = sync_s / static_cast<double>(st.iterations());
    st.counters["peak_rss_mb"] = peak_mb;
}
BENCHMARK(BM_sync_long_recorder)
    ->ArgsProduct({{8}, {0, 1}})
    ->ArgNames({"hours", "drift"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

// main() is prepare_bench.cpp's, in the same executable.
