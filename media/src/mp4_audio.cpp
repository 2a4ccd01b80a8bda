// The first sound track's data positions (one entry per coded sample, or merged byte runs for
// PCM) and the edit list that places the decoded sound on the movie's timeline.
#include "mp4_bytes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace media::mp4 {

namespace {

// Longest leading silence an edit list may ask for, seconds (a day): a corrupt edit list must
// not make the caller allocate without bound.
constexpr double max_delay_s = 86400;

// Leading silence beyond the sound actually present, seconds: an edit list may place a track a
// little after the movie's start, but a file that holds little or no sound must not expand
// into hours of zeros.
constexpr double max_extra_delay_s = 60;

// True when no two regions share a byte. Every byte of sound is stored once; a table whose
// chunks overlap or repeat would decode the same bytes again and again.
bool regions_apart(std::vector<pcm::Region> regions) {
    std::ranges::sort(regions, {}, &pcm::Region::offset);
    for (size_t i = 1; i < regions.size(); ++i)
        if (regions[i].offset - regions[i - 1].offset < regions[i - 1].len) return false;
    return true;
}

// Samples per chunk for chunk numbers visited in rising order: the samples of the last "stsc"
// entry (in table order) whose first_chunk is at most the chunk number; 0 without one.
class ChunkRuns {
  public:
    explicit ChunkRuns(const std::vector<StscEntry>& stsc) : stsc_(stsc) {
        // Sorted by first_chunk with a running maximum of table positions, so an unsorted
        // table still answers as the rule says without a scan per chunk.
        for (uint32_t i = 0; i < stsc.size(); ++i) order_.push_back({stsc[i].first_chunk, i});
        std::ranges::sort(order_);
        for (size_t i = 1; i < order_.size(); ++i) order_[i].second = std::max(order_[i].second, order_[i - 1].second);
    }
    uint32_t samples_in(uint64_t chunk) {
        while (next_ < order_.size() && order_[next_].first <= chunk) ++next_;
        return next_ == 0 ? 0 : stsc_[order_[next_ - 1].second].samples_per_chunk;
    }

  private:
    const std::vector<StscEntry>& stsc_;
    std::vector<std::pair<uint32_t, uint32_t>> order_;  // (first_chunk, latest table position so far)
    size_t next_ = 0;
};

// Seconds to whole samples, half away from zero; NaN and negatives give 0, huge values saturate.
size_t to_samples(double seconds, uint32_t rate_hz) {
    const double v = std::round(seconds * rate_hz);
    if (!(v > 0)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<size_t>::max())) return std::numeric_limits<size_t>::max();
    return static_cast<size_t>(v);
}

void set_timing(const Movie& movie, const Trak& trak, AudioTrack& out) {
    const uint32_t m = movie.timescale;
    const uint32_t t = trak.timescale;
    if (m == 0 || t == 0 || trak.edits.empty()) return;
    // Silence cannot outlast the movie; a corrupt edit list is held to the movie and to a day.
    auto clamp_delay = [&] {
        out.delay_s = std::min({out.delay_s, static_cast<double>(movie.duration) / m, max_delay_s});
    };
    for (size_t i = 0; i < trak.edits.size(); ++i) {
        const Edit& e = trak.edits[i];
        if (e.media_time == -1) {
            out.delay_s += static_cast<double>(e.segment_duration) / m;
            continue;
        }
        clamp_delay();
        out.media_start_s = static_cast<double>(std::max<int64_t>(e.media_time, 0)) / t;
        if (i + 1 == trak.edits.size() && e.segment_duration != 0)
            out.limit = out.delay_s + static_cast<double>(e.segment_duration) / m;
        return;
    }
    clamp_delay();
}

}  // namespace

namespace {

// Calls visit(chunk offset, index of its first sample, samples in it) for every chunk in table
// order that holds samples, stopping at the stated sample total.
template <class Visit>
void for_each_chunk(const Trak& trak, uint64_t total, Visit visit) {
    ChunkRuns runs(trak.stsc);
    uint64_t index = 0;
    for (size_t k = 0; k < trak.chunk_offsets.size() && index < total; ++k) {
        const uint64_t in_chunk = std::min<uint64_t>(runs.samples_in(k + 1), total - index);
        if (in_chunk != 0) visit(trak.chunk_offsets[k], index, in_chunk);
        index += in_chunk;
    }
}

}  // namespace

std::optional<AudioTrack> audio_track(const Movie& movie) {
    const auto trak_it = std::ranges::find(movie.traks, fourcc("soun"), &Trak::handler);
    if (trak_it == movie.traks.end()) return std::nullopt;
    const Trak& trak = *trak_it;
    auto info = audio_info(trak);
    if (!info) return std::nullopt;

    AudioTrack out;
    const pcm::PcmLayout* layout = info->kind.pcm();
    const uint64_t frame_size = layout ? pcm::frame_bytes(*layout) : 0;
    const uint64_t total = trak.sample_size != 0 ? trak.sample_count : trak.sizes.size();
    const uint64_t file_size = movie.file_size;
    // Uncompressed QuickTime sound counts one frame per "sample" of size 1.
    auto sample_bytes = [&](uint64_t index) -> uint64_t {
        const uint64_t size =
            trak.sample_size != 0 ? trak.sample_size : (index < trak.sizes.size() ? trak.sizes[index] : 0);
        return size == 1 && frame_size != 0 ? frame_size : size;
    };

    if (layout) {
        // PCM: each chunk's bytes as one run (identical to reading its samples one by one), held
        // to the file and joined to the previous run when they touch.
        for_each_chunk(trak, total, [&](uint64_t o, uint64_t first, uint64_t n) {
            uint64_t len = 0;
            if (trak.sample_size != 0)
                len = n * sample_bytes(first);
            else
                for (uint64_t i = 0; i < n; ++i) len += sample_bytes(first + i);
            if (o >= file_size || len == 0) return;
            len = std::min(len, file_size - o);
            if (!out.regions.empty() && out.regions.back().offset + out.regions.back().len == o)
                out.regions.back().len += len;
            else
                out.regions.push_back({o, len});
        });
        if (!regions_apart(out.regions)) return std::nullopt;
    } else {
        // Compressed: one entry per sample. A sample past the end of the file cannot be read, nor
        // can the rest of its chunk. The entries are counted first (constant sizes without a
        // loop) so that a corrupt table is refused before anything is allocated.
        auto walk = [&](uint64_t o, uint64_t first, uint64_t n, auto&& add) {
            for (uint64_t i = 0; i < n; ++i) {
                const uint64_t size = sample_bytes(first + i);
                if (o > file_size || size > file_size - o) return;
                add(o, size);
                o += size;
            }
        };
        uint64_t count = 0;
        for_each_chunk(trak, total, [&](uint64_t o, uint64_t first, uint64_t n) {
            if (trak.sample_size != 0)
                count += o > file_size ? 0 : std::min(n, (file_size - o) / trak.sample_size);
            else
                walk(o, first, n, [&](uint64_t, uint64_t) { ++count; });
        });
        if (count > max_coded_samples) return std::nullopt;
        out.samples.reserve(static_cast<size_t>(count));
        for_each_chunk(trak, total, [&](uint64_t o, uint64_t first, uint64_t n) {
            walk(o, first, n, [&](uint64_t at, uint64_t size) {
                out.samples.push_back({at, static_cast<uint32_t>(size)});
            });
        });
    }
    out.info = std::move(*info);
    set_timing(movie, trak, out);
    return out;
}

Result<std::optional<AudioTrack>> audio_track(const std::filesystem::path& path) {
    auto movie = read_traks(path);
    if (!movie) return std::unexpected(movie.error());
    if (!*movie) return std::nullopt;
    return audio_track(**movie);
}

std::vector<float> apply_timing(std::vector<float> samples, uint32_t rate_hz, const AudioTrack& track) {
    const size_t cut = track.limit ? to_samples(*track.limit, rate_hz) : std::numeric_limits<size_t>::max();
    const size_t skip = std::min(to_samples(track.media_start_s, rate_hz), samples.size());
    // Silence beyond the cut would be dropped again; never allocate it. Nor more than the sound
    // present plus a minute.
    const size_t present = samples.size() - skip;
    const size_t extra = to_samples(max_extra_delay_s, rate_hz);
    const size_t lead = std::min({to_samples(track.delay_s, rate_hz), cut,
                                  present > std::numeric_limits<size_t>::max() - extra ? present : present + extra});
    const size_t kept = std::min(samples.size() - skip, cut - lead);
    if (lead == 0) {
        samples.erase(samples.begin(), samples.begin() + static_cast<ptrdiff_t>(skip));
        samples.resize(kept);
        return samples;
    }
    std::vector<float> out(lead + kept, 0.0f);
    std::copy_n(samples.begin() + static_cast<ptrdiff_t>(skip), kept, out.begin() + static_cast<ptrdiff_t>(lead));
    return out;
}

std::optional<TimedStream> TimedStream::open(uint32_t rate_hz, const AudioTrack& track, const SampleSink& take) {
    const size_t cut = track.limit ? to_samples(*track.limit, rate_hz) : std::numeric_limits<size_t>::max();
    const size_t delay = to_samples(track.delay_s, rate_hz);
    if (delay > to_samples(max_extra_delay_s, rate_hz)) return std::nullopt;
    TimedStream t(take);
    t.skip_ = to_samples(track.media_start_s, rate_hz);
    t.lead_ = std::min(delay, cut);
    t.room_ = cut - t.lead_;
    return t;
}

void TimedStream::lead_in() {
    if (led_) return;
    led_ = true;
    const std::vector<float> zeros(std::min<size_t>(lead_, 65536), 0.0f);
    for (size_t left = lead_; left > 0;) {
        const size_t n = std::min(left, zeros.size());
        (*take_)(std::span(zeros).first(n));
        left -= n;
    }
}

void TimedStream::push(std::span<const float> block) {
    lead_in();
    const size_t dropped = std::min(skip_, block.size());
    skip_ -= dropped;
    block = block.subspan(dropped);
    const size_t kept = std::min(room_, block.size());
    room_ -= kept;
    if (kept > 0) (*take_)(block.first(kept));
}

void TimedStream::finish() {
    lead_in();
}

}  // namespace media::mp4
