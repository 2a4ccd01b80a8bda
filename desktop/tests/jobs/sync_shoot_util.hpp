// Test helpers for the sync job: a project built from a generated shoot (clips.tsv beside the
// media: file, track, start in the source, clock error in ppm, expected status), per-clip
// analysis files written and recorded the way the prepare job does it, a sync run through the job
// runner, and a sample-level measurement of how two recordings line up.
#pragma once

#include "state_test_util.hpp"

#include "quillet/database/db.hpp"
#include "quillet/jobs/analysis_files.hpp"
#include "quillet/jobs/prepare.hpp"
#include "quillet/jobs/sync.hpp"

#include <media/extract.hpp>
#include <media/probe.hpp>
#include <synccore/features.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

namespace quillet::testing {

struct PlantedClip {
    std::string file;  // relative to the shoot folder
    std::string track;
    std::optional<double> start_s;  // in the source
    double ppm = 0;
    std::string status;  // expected
    std::string id;      // clip row id once added
};

inline std::filesystem::path shoot_dir(std::string_view name) {
    return std::filesystem::path(QUILLET_FIXTURE_DIR) / std::string(name);
}

// Writes floats as little-endian 32-bit values.
inline void write_floats(const std::filesystem::path& p, std::span<const float> values) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size_bytes()));
}

// Mono 8000 Hz samples of a media file through the built-in decoders.
inline std::vector<float> samples_8k(const std::filesystem::path& p) {
    auto r = media::extract_pcm_native(p, 8000);
    auto* ok = std::get_if<media::NativePcm::Ok>(&r.value);
    if (ok == nullptr) throw std::runtime_error("cannot decode " + p.string());
    return std::move(ok->samples);
}

class SyncShootFixture : public StateFixture {
  protected:
    std::string project;
    std::map<std::string, std::string> track_ids;  // name -> id
    std::vector<PlantedClip> planted;

    void SetUp() override {
        StateFixture::SetUp();
        project = add_project();
    }

    // A track of `kind` ("video", or "audio" for a recorder, which media exports take the sound
    // from) named `name`, made at its first clip.
    std::string add_track(const std::string& name, ClipKind kind) {
        if (auto it = track_ids.find(name); it != track_ids.end()) return it->second;
        const std::string id = new_id();
        auto r = db::insert_track(state->db(), id, project, name, kind, "folder", std::nullopt,
                                  static_cast<int64_t>(track_ids.size()));
        EXPECT_TRUE(r) << (r ? "" : r.error());
        track_ids[name] = id;
        return id;
    }

    // Adds the file as a clip of the track (probed by the built-in parsers, else the state's
    // ffprobe); its id.
    std::string add_clip(const std::string& track, const std::filesystem::path& path) {
        const auto p = media::probe(state->tools(), path);
        if (!p) throw std::runtime_error("cannot probe " + path.string());
        db::NewClip c;
        c.kind = p->has_video ? ClipKind::Video : ClipKind::Audio;
        c.track_id = add_track(track, c.kind);
        c.path = path;
        if (p->fps) c.fps = std::pair<int64_t, int64_t>(p->fps->first, p->fps->second);
        c.duration_s = p->duration_s;
        c.has_audio = p->has_audio;
        c.sample_rate = p->sample_rate;
        c.channels = p->channels;
        c.creation_time = p->creation_time;
        c.sort_order = 0;
        auto r = db::insert_clip(state->db(), c);
        EXPECT_TRUE(r && *r == 1) << (r ? "not inserted" : r.error());
        return scalar("SELECT id FROM clip WHERE file_path=?1 AND track_id=?2", path.string(), c.track_id);
    }

    // Starts another project of the same state: the clips loaded next go there.
    void start_project(const std::string& id) {
        project = add_project(id);
        track_ids.clear();
        planted.clear();
    }

    // One line of clips.tsv.
    static PlantedClip planted_line(const std::string& line) {
        std::istringstream in(line);
        PlantedClip c;
        std::string start, ppm;
        std::getline(in, c.file, '\t');
        std::getline(in, c.track, '\t');
        std::getline(in, start, '\t');
        std::getline(in, ppm, '\t');
        std::getline(in, c.status, '\t');
        if (start != "-") c.start_s = std::stod(start);
        c.ppm = std::stod(ppm);
        return c;
    }

    // The shoot's clips (those whose file names are in `only`, when given), in list order; the
    // clips of `first_track`, when given, before all others (its folder sorting first).
    void load_shoot(std::string_view name, const std::vector<std::string>& only = {},
                    const std::string& first_track = {}) {
        std::ifstream f(shoot_dir(name) / "clips.tsv");
        ASSERT_TRUE(f) << "missing fixture " << name;
        std::vector<std::string> lines;
        for (std::string line; std::getline(f, line);) lines.push_back(line);
        if (!first_track.empty())
            std::stable_partition(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.find("\t" + first_track + "\t") != std::string::npos;
            });
        for (const std::string& line : lines) {
            PlantedClip c = planted_line(line);
            if (!only.empty() && std::find(only.begin(), only.end(), c.file) == only.end()) continue;
            c.id = add_clip(c.track, shoot_dir(name) / c.file);
            planted.push_back(c);
        }
    }

    // The shoot's clips with some of its folders under other names (`renamed`: folder -> name),
    // each folder a link under `root` to the shoot's, listed as an import lists them: by their
    // paths. Planted clips keep their file names in the shoot.
    void load_shoot_named(std::string_view name, const std::map<std::string, std::string>& renamed,
                          const std::filesystem::path& root) {
        std::ifstream f(shoot_dir(name) / "clips.tsv");
        ASSERT_TRUE(f) << "missing fixture " << name;
        std::vector<std::pair<std::string, std::string>> lines;  // (path under root, line)
        for (std::string line; std::getline(f, line);) {
            const std::string file = line.substr(0, line.find('\t'));
            const std::string folder = file.substr(0, file.find('/'));
            const auto it = renamed.find(folder);
            const std::string named = it == renamed.end() ? folder : it->second;
            std::filesystem::create_directories(root);
            if (!std::filesystem::exists(root / named))
                std::filesystem::create_directory_symlink(shoot_dir(name) / folder, root / named);
            lines.emplace_back(named + file.substr(folder.size()), line);
        }
        std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [path, line] : lines) {
            PlantedClip c = planted_line(line);
            c.id = add_clip(c.track, root / path);
            planted.push_back(c);
        }
    }

    // What the prepare job leaves: "{id}.feat", "{id}.rms" and "{id}.peaks" in `folder`, recorded.
    void analyse(const std::string& clip_id, const std::filesystem::path& media, const std::filesystem::path& folder) {
        const auto env = synccore::features::envelope(samples_8k(media));
        std::filesystem::create_directories(folder);
        const ClipAnalysis analysis{env.features, env.rms, std::vector<float>(2, 0.0f)};
        auto written = jobs::write_analysis_files(folder, clip_id, analysis);
        ASSERT_TRUE(written) << written.error();
        auto r = db::record_analysis_files(state->db(), *written);
        ASSERT_TRUE(r) << r.error();
    }
    void analyse_all(const std::filesystem::path& folder) {
        for (const auto& c : planted) {
            if (scalar("SELECT has_audio FROM clip WHERE id=?1", c.id) != "1") continue;
            analyse(c.id, media_path(c), folder);
        }
    }
    // Runs the prepare job to its end.
    void prepare() {
        auto ctx = jobs::create_job(state, events, project, "prepare", "{}");
        ASSERT_TRUE(ctx) << ctx.error();
        ctx->cancel = state->register_job(ctx->job_id);
        const std::string id = ctx->job_id;
        jobs::run_prepare_job(threads, std::move(*ctx));
        const auto done = events->wait_done(id, job_wait);
        ASSERT_TRUE(done.value("ok", false)) << done.dump();
    }
    std::filesystem::path media_path(const PlantedClip& c) {
        return scalar("SELECT file_path FROM clip WHERE id=?1", c.id);
    }

    std::filesystem::path temp() {
        auto t = state->temp_dir_for(project);
        if (!t) throw std::runtime_error(t.error());
        return *t;
    }

    // Runs the sync job to its end through the runner; the "job:done" payload and the job id.
    std::pair<nlohmann::ordered_json, std::string> run_sync(bool drift, std::shared_ptr<EventSink> sink = nullptr) {
        auto ctx = jobs::create_job(state, sink ? sink : events, project, "sync",
                                    drift ? R"({"drift_correction":true})" : R"({"drift_correction":false})");
        if (!ctx) throw std::runtime_error(ctx.error());
        ctx->cancel = state->register_job(ctx->job_id);
        const std::string id = ctx->job_id;
        if (on_start) on_start(*ctx);
        jobs::run_sync_job(threads, std::move(*ctx), drift);
        return {events->wait_done(id, job_wait), id};
    }
    std::function<void(jobs::JobContext&)> on_start;

    ClipRow clip(const std::string& id) {
        auto all = db::clips(state->db(), project);
        for (auto& c : *all)
            if (c.id == id) return c;
        throw std::runtime_error("no clip " + id);
    }
};

// The timeline distance between the same sound in a and in b around timeline second t (a starts at
// a_at, b at b_at): the lag (within +-search_s) of the best normalised
// correlation of 3 s of b's samples against a's, at 8000 Hz.
inline double lag_at(const std::vector<float>& a, double a_at, const std::vector<float>& b, double b_at, double t,
                     double search_s = 0.06) {
    constexpr double rate = 8000.0;
    const auto n = static_cast<int64_t>(3.0 * rate);
    const auto bs = static_cast<int64_t>(std::llround((t - b_at) * rate));
    const auto as = static_cast<int64_t>(std::llround((t - a_at) * rate));
    const auto search = static_cast<int64_t>(search_s * rate);
    const auto a_n = static_cast<int64_t>(a.size()), b_n = static_cast<int64_t>(b.size());
    double best = -2.0;
    int64_t best_lag = 0;
    for (int64_t lag = -search; lag <= search; ++lag) {
        // The samples both hold, i in [first, last), summed in order through plain pointers: this
        // runs for every clip end at the sanitizers' speed, unoptimised.
        const int64_t first = std::max({int64_t{0}, -(as + lag), -bs});
        const int64_t last = std::min({n, a_n - (as + lag), b_n - bs});
        double sab = 0, saa = 0, sbb = 0;
        for (int64_t i = first; i < last; ++i) {
            const double x = a.data()[as + lag + i], y = b.data()[bs + i];
            sab += x * y;
            saa += x * x;
            sbb += y * y;
        }
        const double c = saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0.0;
        if (c > best) {
            best = c;
            best_lag = lag;
        }
    }
    // The sound b has at timeline t, a has at t + lag.
    return static_cast<double>(best_lag) / rate;
}

// How far a synced clip's sound lands from the truth at its start and at its end, seconds
// (positive: late), on the timeline where the shoot's first recorder clip sits at its planted
// start. Clips are measured by their placement and the length of their sound; drift-corrected
// clips through their corrected files, against the recorder clip that holds that moment. With
// drifting_video false, video clips of a drifting device are left out (their media exports
// measure them).
struct LandingError {
    std::string file;
    double start_s = 0, end_s = 0;
};
inline std::vector<LandingError> landing_errors(const std::vector<PlantedClip>& planted,
                                                const std::vector<ClipRow>& rows, const std::string& recorder_track,
                                                bool drifting_video = true) {
    auto row_of = [&](const std::string& id) {
        return *std::find_if(rows.begin(), rows.end(), [&](const ClipRow& r) { return r.id == id; });
    };
    std::map<std::string, std::vector<float>> decoded;  // by path: each file decoded once
    auto samples_of = [&](const std::string& path) -> const std::vector<float>& {
        auto it = decoded.find(path);
        if (it == decoded.end()) it = decoded.emplace(path, samples_8k(path)).first;
        return it->second;
    };
    std::vector<const PlantedClip*> recorders;
    for (const auto& p : planted)
        if (p.track == recorder_track && p.start_s) recorders.push_back(&p);
    const double origin = *row_of(recorders.front()->id).sync_offset_s - *recorders.front()->start_s;
    struct Recorder {
        double at, error_s;
        std::vector<float> samples;
    };
    std::vector<Recorder> recs;
    for (const auto* r : recorders) {
        const auto row = row_of(r->id);
        recs.push_back({*row.sync_offset_s, *row.sync_offset_s - (origin + *r->start_s), samples_of(row.file_path)});
    }
    // The clip's error at timeline second t: the recorder's error less the lag of the clip's sound there.
    auto error_at = [&](const std::vector<float>& samples, double at, double t) {
        for (const auto& r : recs)
            if (t >= r.at && t + 3.0 <= r.at + static_cast<double>(r.samples.size()) / 8000.0)
                return r.error_s - lag_at(r.samples, r.at, samples, at, t, 0.03);
        return std::numeric_limits<double>::quiet_NaN();
    };
    std::vector<LandingError> out;
    for (const auto& p : planted) {
        const auto row = row_of(p.id);
        if (p.status != "synced" || !row.sync_offset_s || !p.start_s) continue;
        if (!drifting_video && p.ppm != 0 && row.kind == ClipKind::Video) continue;
        const double at = *row.sync_offset_s;
        const double start = at - (origin + *p.start_s);
        // The file's sound holds (1 + ppm) times the source it recorded.
        const double length_s = static_cast<double>(samples_of(row.file_path).size()) / 8000.0;
        const double content_s = length_s / (1.0 + p.ppm * 1e-6);
        if (!row.drift_corrected) {
            out.push_back({p.file, start, at + length_s - (origin + *p.start_s + content_s)});
            continue;
        }
        const auto fixed = samples_8k(*row.drift_audio_path);
        out.push_back({p.file, error_at(fixed, at, at + 0.5), error_at(fixed, at, at + content_s - 3.5)});
    }
    return out;
}

}  // namespace quillet::testing
