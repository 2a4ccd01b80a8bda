// mp4::audio_track of a one-hour 48 kHz mono 24-bit PCM QuickTime movie as ffmpeg writes it
// (172.8 million one-frame samples): wall time per call, the PCM regions found, and memory:
// "peak_rss_growth_kib" is how far one call raises this process's peak resident memory above
// its resident memory before the call ("process_rss_kib"). The movie (about 500 MB) is
// made once with ffmpeg under the build tree and reused. Also probing of a small test movie.
#include "media/mp4.hpp"
#include "media/tools.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace mp4 = media::mp4;

constexpr uint64_t hour_frames = 3600ull * 48000;

std::filesystem::path find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const auto candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

// Makes the hour-long movie unless it is already there (written under a temporary name first).
std::filesystem::path hour_movie() {
    const auto dir = std::filesystem::path(QUILLET_FIXTURE_DIR).parent_path() / "bench-media";
    const auto path = dir / "hour-48k-s24-mono.mov";
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > hour_frames * 3) return path;
    std::filesystem::create_directories(dir);
    const auto tmp = dir / "hour-48k-s24-mono.tmp.mov";
    const std::vector<std::string> args = {
        "-nostdin", "-v",   "error", "-y",        "-f",        "lavfi", "-i", "anullsrc=r=48000:cl=mono",
        "-t",       "3600", "-c:a",  "pcm_s24le", tmp.string()};
    const auto ffmpeg = find_on_path("ffmpeg");
    if (ffmpeg.empty() || !media::tools::run_tool(ffmpeg, args)) return {};
    std::filesystem::rename(tmp, path);
    return path;
}

long vm_kib(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    return -1;
}

bool one_call_ok(const std::filesystem::path& path) {
    auto a = mp4::audio_track(path);
    return a && *a && !(*a)->regions.empty() && (*a)->regions.back().len > 0;
}

void BM_mp4_audio_track_hour_pcm_48k_s24_mono(benchmark::State& state) {
    const auto path = hour_movie();
    if (path.empty()) {
        state.SkipWithError("cannot make the hour-long movie with ffmpeg");
        return;
    }
    size_t regions = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        auto a = mp4::audio_track(path);
        if (!a || !*a) {
            state.SkipWithError("audio_track failed");
            return;
        }
        regions = (*a)->regions.size();
        bytes = 0;
        for (const auto& r : (*a)->regions) bytes += r.len;
        benchmark::DoNotOptimize(bytes);
    }
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = vm_kib("VmRSS:");
    one_call_ok(path);
    state.counters["peak_rss_growth_kib"] = static_cast<double>(vm_kib("VmHWM:") - before);
    state.counters["process_rss_kib"] = static_cast<double>(before);
    state.counters["regions"] = static_cast<double>(regions);
    state.counters["frames"] = static_cast<double>(bytes / 3);
}
BENCHMARK(BM_mp4_audio_track_hour_pcm_48k_s24_mono)->Unit(benchmark::kMillisecond);

void BM_mp4_probe_small_movie(benchmark::State& state) {
    const auto path = std::filesystem::path(QUILLET_FIXTURE_DIR) / "mp4" / "h264_aac.mp4";
    for (auto _ : state) {
        auto p = mp4::probe(path);
        if (!p || !*p) {
            state.SkipWithError("probe failed");
            return;
        }
        benchmark::DoNotOptimize((*p)->duration_s);
    }
}
BENCHMARK(BM_mp4_probe_small_movie)->Unit(benchmark::kMicrosecond);

}  // namespace
