// Test helpers for shoots of several devices through the sync job: a sound of chirps recorded on
// clocks of any rate, each take written as an 8 kHz WAV stating its start on its device's clock,
// with its own noise, the sound it lost (a dropout, a pause) and the stretches it hears; every
// synced clip checked against the truth at both ends. Times are seconds of the sound.
#pragma once

#include "../../../synccore/tests/signal_gen.hpp"
#include "jobs/sync_shoot_util.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <numbers>
#include <random>
#include <set>
#include <utility>

#include <unistd.h>

namespace quillet::testing {

namespace fs = std::filesystem;

inline constexpr double shoot_at = 1718100000.0;  // 2024-06-11T10:00:00Z, second 0 of the sound
inline constexpr double within_s = 0.005;

// One recording of a shoot: `seconds` of its sound from `from_s` on a clock `ppm` fast, stating
// its start on a clock `clock_s` off (none: it states no time).
struct Take {
    std::string path;  // under the shoot's folder
    std::string track;
    double from_s = 0, seconds = 0, ppm = 0;
    std::optional<double> clock_s = 0.0;
    std::optional<double> heard_s = std::nullopt;  // the time of the sound it recorded, when not its own (a repeat)
    float noise = 0.02f;                           // its own hiss, against the sound at 0.4
    // Sound it lost: (second of the sound where it stopped hearing, seconds lost); its file is
    // that much shorter (a card that stalled a write, a recorder paused into the same file).
    std::vector<std::pair<double, double>> lost = {};
    // Where it hears the sound (second of the sound, seconds); its hiss alone elsewhere. Empty:
    // everywhere.
    std::vector<std::pair<double, double>> heard = {};
    // Where it heard another time's sound played again: (second of the sound where the playback
    // starts, second of the sound played, seconds); the playback drowns its own sound.
    std::vector<std::array<double, 3>> replays = {};
    std::string status = "synced";  // expected; "" for a clip whose place is not judged
};

// A take's file named as an offload tool names it: the date and time its clock states, then `name`.
inline std::string stated_name(const Take& t, std::string_view name) {
    const auto at = static_cast<std::time_t>(shoot_at + t.from_s + t.clock_s.value_or(0.0));
    return fmt::format("{:%Y%m%d_%H%M%S}_{}", fmt::gmtime(at), name);
}

// A 16-bit mono 8 kHz WAV whose broadcast-wave chunk states `stated` (seconds since the epoch).
inline void write_stated_wav(const fs::path& path, std::span<const float> samples, std::optional<double> stated) {
    fs::create_directories(path.parent_path());
    std::vector<int16_t> pcm;
    for (const float v : samples)
        pcm.push_back(static_cast<int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32000.0f)));
    std::array<char, 602> bext{};
    if (stated) {
        const auto text = fmt::format("{:%Y-%m-%d%H:%M:%S}", fmt::gmtime(static_cast<std::time_t>(*stated)));
        std::memcpy(bext.data() + 320, text.data(), 18);
    }
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<uint32_t>(pcm.size() * 2);
    f.write("RIFF", 4);
    u32(4 + 24 + 8 + static_cast<uint32_t>(bext.size()) + 8 + bytes);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(8000);
    u32(16000);
    u16(2);
    u16(16);
    f.write("bext", 4);
    u32(static_cast<uint32_t>(bext.size()));
    f.write(bext.data(), static_cast<std::streamsize>(bext.size()));
    f.write("data", 4);
    u32(bytes);
    f.write(reinterpret_cast<const char*>(pcm.data()), bytes);
}

// A sound of short chirps (sweeps of 0.05 to 0.2 s over a wide band) at random times, defined
// for any time t, so that it can be recorded on clocks of any rate: broadband, so that a second
// of it lines up with itself at one lag only, as speech does (a single tone lines up a period
// off almost as well).
class Chirps {
  public:
    Chirps(double duration_s, uint32_t seed) {
        std::mt19937 gen(seed);
        auto unit = [&] { return static_cast<double>(gen()) / 4294967296.0; };
        for (double t = 0; t < duration_s;) {
            t += 0.1 + 0.4 * unit();
            chirps_.push_back(
                {t, 0.05 + 0.15 * unit(), 200.0 + 800.0 * unit(), 1500.0 + 2000.0 * unit(), 0.2 + 0.8 * unit()});
        }
    }

    // Samples at rate_hz for duration_s seconds of the sound's own time, from from_s on.
    std::vector<float> render(double rate_hz, double duration_s, double from_s) const {
        const auto n = static_cast<size_t>(duration_s * rate_hz);
        std::vector<float> out(n, 0.0f);
        for (const auto& c : chirps_) {
            const double begin_s = c.start_s - from_s;
            if (begin_s + c.length_s <= 0.0 || begin_s >= duration_s) continue;
            const auto first = static_cast<size_t>(std::ceil(std::max(begin_s, 0.0) * rate_hz));
            const auto last = std::min(n, static_cast<size_t>(std::ceil((begin_s + c.length_s) * rate_hz)));
            const double sweep = (c.to_hz - c.from_hz) / c.length_s;
            for (size_t k = first; k < last; ++k) {
                const double t = static_cast<double>(k) / rate_hz - begin_s;
                const double phase = 2.0 * std::numbers::pi * (c.from_hz * t + sweep * t * t / 2.0);
                out[k] += static_cast<float>(c.gain * std::sin(std::numbers::pi * t / c.length_s) * std::sin(phase));
            }
        }
        return out;
    }

  private:
    struct Chirp {
        double start_s, length_s, from_hz, to_hz, gain;
    };
    std::vector<Chirp> chirps_;
};

// The take's sound on its own clock: the stretches it did not lose one after the other, heard only
// where it hears.
inline std::vector<float> render_take(const Chirps& sound, const Take& t) {
    const double rate = 8000.0 * (1.0 + t.ppm * 1e-6);
    const double from = t.heard_s.value_or(t.from_s);
    std::vector<float> out;
    double at = from;
    auto add = [&](double to) {
        auto part = sound.render(rate, to - at, at);
        for (const auto& [play_at, played, seconds] : t.replays) {
            const double first = std::max(at, play_at), last = std::min(to, play_at + seconds);
            if (!(last > first)) continue;
            const auto again = sound.render(rate, last - first, played + (first - play_at));
            const auto k0 = static_cast<size_t>((first - at) * rate);
            for (size_t k = 0; k < again.size() && k0 + k < part.size(); ++k) part[k0 + k] = again[k];
        }
        for (size_t k = 0; k < part.size() && !t.heard.empty(); ++k) {
            const double s = at + static_cast<double>(k) / rate;
            if (std::none_of(t.heard.begin(), t.heard.end(),
                             [&](const auto& h) { return s >= h.first && s < h.first + h.second; }))
                part[k] = 0.0f;
        }
        out.insert(out.end(), part.begin(), part.end());
    };
    for (const auto& [stop, seconds] : t.lost) {
        add(stop);
        at = stop + seconds;
    }
    add(from + t.seconds);
    return out;
}

// The sound a take lost before its longest piece, seconds.
inline double lost_before_longest(const Take& t) {
    double at = t.from_s, lost = 0, longest = -1, before = 0;
    auto piece = [&](double to) {
        if (to - at > longest) {
            longest = to - at;
            before = lost;
        }
    };
    for (const auto& [stop, seconds] : t.lost) {
        piece(stop);
        lost += seconds;
        at = stop + seconds;
    }
    piece(t.from_s + t.seconds);
    return before;
}

// 64-bit FNV-1a of the bytes.
inline uint64_t fnv1a(std::string_view bytes, uint64_t h = 14695981039346656037ull) {
    for (const unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    return h;
}

// The file of a generated take, made by `make` (which writes the path it is given) when it is not
// there yet. Takes are kept under the tree's test media by a digest of all they are made from
// (`sound`: the sound's seed and length, the noise's seed and the stated time; the take; the code
// that generates them), so every run and tree sharing that media generates each take once, as
// the build makes its fixtures: at the sanitizers' speed a shoot took longer to generate than to
// sync. A take is written under a name of its own process and renamed when whole.
inline fs::path generated_take(const std::string& sound, const Take& t,
                               const std::function<void(const fs::path&)>& make) {
    static const uint64_t code = [] {
        uint64_t h = fnv1a("");
        for (const char* source : {"desktop/tests/jobs/device_shoot.hpp", "synccore/tests/signal_gen.hpp"})
            h = fnv1a(read_text(fs::path(QUILLET_SOURCE_DIR) / source), h);
        return h;
    }();
    std::string what =
        fmt::format("{}|{:a} {:a} {:a} {:a} {:a} {:a}|", sound, t.from_s, t.seconds, t.ppm, t.clock_s.value_or(-1e300),
                    t.heard_s.value_or(-1e300), static_cast<double>(t.noise));
    for (const auto& [a, b] : t.lost) what += fmt::format("l{:a},{:a}", a, b);
    for (const auto& [a, b] : t.heard) what += fmt::format("h{:a},{:a}", a, b);
    for (const auto& r : t.replays) what += fmt::format("r{:a},{:a},{:a}", r[0], r[1], r[2]);
    const fs::path kept = fs::path(QUILLET_FIXTURE_DIR) / "device-takes" / fmt::format("{:016x}", code) /
                          fmt::format("{:016x}.wav", fnv1a(what));
    if (!fs::exists(kept)) {
        const fs::path part = fs::path(kept).replace_extension(fmt::format(".{}.part", ::getpid()));
        make(part);
        fs::rename(part, kept);
    }
    return kept;
}

class DeviceShoot : public SyncShootFixture {
  protected:
    std::vector<Take> shot;  // the takes of the shoot, in the order of `planted`

    // Writes each take of the shoot (the sound of `seed`, each take with noise of its own) and
    // adds it to its track, in order, with its truth for the landing errors.
    void shoot(uint32_t seed, const std::vector<Take>& takes) {
        if (planted.empty()) shot.clear();  // a new project
        shot.insert(shot.end(), takes.begin(), takes.end());
        double end_s = 0;
        for (const auto& t : takes)
            end_s = std::max(end_s, std::max(t.from_s, t.heard_s.value_or(t.from_s)) + t.seconds);
        const Chirps sound(end_s + 1.0, seed);
        for (size_t i = 0; i < takes.size(); ++i) {
            const auto& t = takes[i];
            const auto noise_seed = seed * 100 + static_cast<uint32_t>(i);
            const auto stated = t.clock_s ? std::optional(shoot_at + t.from_s + *t.clock_s) : std::nullopt;
            const fs::path file = dir.path() / project / t.path;
            fs::create_directories(file.parent_path());
            fs::copy_file(
                generated_take(fmt::format("{} {:a} {} {:a}", seed, end_s, noise_seed, stated.value_or(-1.0)), t,
                               [&](const fs::path& to) {
                                   auto samples = render_take(sound, t);
                                   const auto noise = synccore::testsig::noise(samples.size(), noise_seed);
                                   for (size_t k = 0; k < samples.size(); ++k)
                                       samples[k] = 0.4f * samples[k] + t.noise * noise[k];
                                   write_stated_wav(to, samples, stated);
                               }),
                file, fs::copy_options::overwrite_existing);
            PlantedClip c{t.path, t.track, t.from_s, t.ppm, t.status, ""};
            c.id = add_clip(t.track, file);
            planted.push_back(c);
        }
    }

    // Syncs, with drift correction unless told; false when the job failed.
    bool sync(bool drift = true) {
        const auto [done, id] = run_sync(drift);
        EXPECT_TRUE(done.value("ok", false)) << done.dump();
        return done.value("ok", false);
    }

    // Every clip of the status its take expects (but `except`, and takes that expect none), and each
    // synced one within 5 ms of the truth at both ends, on the timeline where the first unbroken
    // take of its group sits at its place: where the clip's first sample lies, and where its last
    // does once its sound is played at the rate the sync corrected it by (or as recorded). A take
    // that lost sound is placed by its longest piece, which lies the sound lost before it late.
    void expect_synced_within_5_ms(std::string_view except = {}) {
        std::map<std::string, double> origin;  // group -> where the sound's second 0 lies
        for (size_t k = 0; k < planted.size(); ++k) {
            const auto row = clip(planted[k].id);
            const bool broken = k < shot.size() && !shot[k].lost.empty();
            if (!broken && row.sync_group_id && row.sync_offset_s)
                origin.try_emplace(*row.sync_group_id, *row.sync_offset_s - *planted[k].start_s);
        }
        ASSERT_FALSE(origin.empty());
        for (size_t k = 0; k < planted.size(); ++k) {
            const auto& p = planted[k];
            if (p.file == except || p.status.empty()) continue;
            const auto row = clip(p.id);
            EXPECT_EQ(to_text(row.sync_status), p.status) << p.file;
            if (!row.sync_offset_s || !row.sync_group_id || p.status != "synced") continue;
            const auto at = origin.find(*row.sync_group_id);
            if (at == origin.end()) continue;
            if (k < shot.size() && !shot[k].lost.empty()) {
                EXPECT_NEAR(*row.sync_offset_s - (at->second + *p.start_s + lost_before_longest(shot[k])), 0.0,
                            within_s)
                    << p.file << " by its longest piece";
                continue;
            }
            const double length_s = row.duration_s;  // the recording, (1 + ppm) times its source
            const double source_s = length_s / (1.0 + p.ppm * 1e-6);
            const double played_s =
                row.drift_corrected ? length_s / (1.0 + row.drift_ppm.value_or(0) * 1e-6) : length_s;
            EXPECT_NEAR(*row.sync_offset_s - (at->second + *p.start_s), 0.0, within_s) << p.file << " at its start";
            EXPECT_NEAR(*row.sync_offset_s + played_s - (at->second + *p.start_s + source_s), 0.0, within_s)
                << p.file << " at its end";
        }
    }

    // The drift figures stored for the clips whose files start with `prefix` (none: "-").
    std::set<std::string> drifts(std::string_view prefix) {
        std::set<std::string> out;
        for (const auto& p : planted)
            if (p.file.starts_with(prefix)) {
                const auto d = clip(p.id).drift_ppm;
                out.insert(d ? fmt::format("{:.3f}", *d) : "-");
            }
        return out;
    }

    // The drift figures stored for the clips of these files.
    std::set<std::string> drifts_of(const std::vector<std::string>& files) {
        std::set<std::string> out;
        for (const auto& p : planted)
            if (std::find(files.begin(), files.end(), p.file) != files.end()) {
                const auto d = clip(p.id).drift_ppm;
                out.insert(d ? fmt::format("{:.3f}", *d) : "-");
            }
        return out;
    }

    // One drift figure, measured, for all the clips of these files: one device, one clock.
    void expect_one_drift(const std::vector<std::string>& files) {
        const auto figures = drifts_of(files);
        EXPECT_EQ(figures.size(), 1u);
        EXPECT_NE(*figures.begin(), "-");
    }

    // The vars of the warnings of this code since the first `from` events.
    std::vector<nlohmann::json> warnings(std::string_view code, size_t from = 0) {
        std::vector<nlohmann::json> out;
        const auto all = events->events();
        for (size_t i = from; i < all.size(); ++i)
            if (all[i].name == media_warning_event && all[i].payload.value("code", "") == code)
                out.push_back(nlohmann::json::parse(all[i].payload["vars"].dump()));
        return out;
    }
};

}  // namespace quillet::testing
