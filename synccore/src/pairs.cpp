#include "synccore/pairs.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "correlate_workspace.hpp"
#include "sound_gate.hpp"
#include "worker_pool.hpp"

namespace synccore {

namespace {

constexpr unsigned max_workers = 16;
constexpr unsigned workers_when_unknown = 4;
constexpr auto progress_interval = std::chrono::milliseconds(40);

// When the match of a long pair as a whole leaves doubt (drift_check_frames): its neighbouring
// lags averaged stand out this clearly, and as clearly as this share of its peak; its
// significance (confidence less the noise's expected highest peak) reaches what the run takes a
// match at but not clearly more; a second peak this high beside it.
constexpr float min_spread_confidence = 8.0f;
constexpr float spread_share = 0.8f;
constexpr float taken_significance = 3.0f;
constexpr float clear_significance = 6.0f;
constexpr float repeat_share = 0.3f;

// Whether a long pair's match as a whole leaves doubt, and the pair is matched along its overlap
// too: a drift the frames can show spreads its peak over the lags it moves the two by (`spread`,
// from its scores); or it is taken narrowly, or beside a second peak nearly as high (a partial
// repeat). A clear, sharp, single peak holds; one too weak to be taken is not rescued.
bool leaves_doubt(const correlate::Match& m, float spread) {
    if (spread >= min_spread_confidence && spread >= spread_share * m.confidence) return true;
    const float lags = static_cast<float>(std::max<uint64_t>(m.n_lags, 2));
    const float significance = m.confidence - std::sqrt(2.0f * std::log(lags));
    if (!(significance >= taken_significance)) return false;
    return significance < clear_significance || m.second_peak >= repeat_share * m.confidence;
}

// Whether a pair's match as a whole is too weak for the run to take.
bool refused(const correlate::Match& m) {
    const float lags = static_cast<float>(std::max<uint64_t>(m.n_lags, 2));
    return !(m.confidence - std::sqrt(2.0f * std::log(lags)) >= taken_significance);
}

}  // namespace

std::size_t correlation_workers(std::size_t pair_count, std::optional<unsigned> processors) {
    const std::size_t cap = processors && *processors > 0 ? std::min(*processors, max_workers) : workers_when_unknown;
    return std::min(std::max<std::size_t>(pair_count, 1), cap);
}

namespace detail {

void run_items(std::size_t count, std::size_t workers, const CancelFlag& cancel, const ProgressFn& progress,
               const std::function<void(std::size_t)>& work, const ThreadStarter& start_thread) {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::atomic<bool> stop{false};  // set on a failure: the remaining items are not wanted

    std::mutex state_mutex;
    std::condition_variable state_changed;
    std::size_t running = 0;     // guarded by state_mutex
    std::exception_ptr failure;  // guarded by state_mutex; the first failure

    auto record_failure = [&](std::exception_ptr e) {
        std::lock_guard lock(state_mutex);
        if (!failure) failure = std::move(e);
        stop.store(true);
        state_changed.notify_all();
    };

    auto body = [&] {
        try {
            while (!cancel.load() && !stop.load()) {
                const std::size_t k = next.fetch_add(1);
                if (k >= count) break;
                work(k);
                done.fetch_add(1);
            }
        } catch (...) {
            record_failure(std::current_exception());
        }
        std::lock_guard lock(state_mutex);
        --running;
        state_changed.notify_all();
    };

    std::vector<std::thread> threads;
    // Joins whatever was started, on every way out of this function.
    struct JoinAll {
        std::vector<std::thread>& threads;
        std::atomic<bool>& stop;
        bool normal_exit = false;
        ~JoinAll() {
            if (!normal_exit) stop.store(true);
            for (auto& t : threads)
                if (t.joinable()) t.join();
        }
    } join_all{threads, stop};

    workers = std::max<std::size_t>(workers, 1);
    threads.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) {
        {
            std::lock_guard lock(state_mutex);
            ++running;
        }
        try {
            threads.push_back(start_thread ? start_thread(body) : std::thread(body));
        } catch (...) {
            std::lock_guard lock(state_mutex);
            --running;
            throw;  // join_all stops and joins the started workers
        }
    }

    const std::size_t total = count;
    std::size_t reported = done.load();
    progress(reported, total);
    while (done.load() < total) {
        if (cancel.load()) break;
        {
            std::unique_lock lock(state_mutex);
            // Woken early only when no worker is left (all done, cancelled or failed).
            state_changed.wait_for(lock, progress_interval, [&] { return running == 0; });
            if (failure) break;
        }
        reported = done.load();
        progress(reported, total);
        if (reported >= total) break;
        {
            std::lock_guard lock(state_mutex);
            if (running == 0) break;  // nothing can move done any more
        }
    }
    join_all.normal_exit = true;
    for (auto& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
    // Items finished after the last report (during the first one, say) are told too: the call
    // always ends with what was done, unless a cancel was seen.
    if (!cancel.load() && done.load() != reported) progress(done.load(), total);
}

}  // namespace detail

namespace {

// Transforms of clips' feature series by (clip, transform length): a clip meets many partners
// whose pairs need the same length, and its transform is the same for all of them. Least
// recently used entries leave once the bytes held pass the limit.
class SpectrumCache {
  public:
    using Spectrum = std::shared_ptr<const std::vector<fft::Complex>>;

    explicit SpectrumCache(std::size_t limit_bytes) : limit_(limit_bytes) {}

    Spectrum get(uint32_t clip, std::size_t points, std::span<const float> series) {
        const Key key{clip, points};
        if (limit_ > 0) {
            std::lock_guard lock(mutex_);
            if (const auto it = index_.find(key); it != index_.end()) {
                lru_.splice(lru_.begin(), lru_, it->second);
                return it->second->second;
            }
        }
        // Computed with no lock held; two workers may both compute a missing one, alike.
        auto made = std::make_shared<std::vector<fft::Complex>>();
        correlate::spectrum(series, points, *made);
        Spectrum s = std::move(made);
        const std::size_t bytes = points * sizeof(fft::Complex);
        if (limit_ == 0 || bytes > limit_) return s;
        std::lock_guard lock(mutex_);
        if (const auto it = index_.find(key); it != index_.end()) return it->second->second;
        lru_.emplace_front(key, s);
        index_.emplace(key, lru_.begin());
        held_ += bytes;
        while (held_ > limit_) {
            const auto& [k, old] = lru_.back();
            held_ -= old->size() * sizeof(fft::Complex);
            index_.erase(k);
            lru_.pop_back();
        }
        return s;
    }

  private:
    using Key = std::pair<uint32_t, std::size_t>;
    std::size_t limit_;
    std::mutex mutex_;
    std::list<std::pair<Key, Spectrum>> lru_;                             // guarded by mutex_; most recent first
    std::map<Key, std::list<std::pair<Key, Spectrum>>::iterator> index_;  // guarded by mutex_
    std::size_t held_ = 0;                                                // guarded by mutex_
};

}  // namespace

std::vector<std::optional<correlate::Match>> correlate_pairs(std::span<const ClipInput> clips,
                                                             std::span<const ClipPair> pairs,
                                                             uint64_t min_overlap_frames, std::size_t workers,
                                                             const CancelFlag& cancel, const ProgressFn& progress) {
    return correlate_pairs(clips, pairs, min_overlap_frames, workers, cancel, progress, spectrum_cache_bytes);
}

std::vector<std::optional<correlate::Match>> correlate_pairs(std::span<const ClipInput> clips,
                                                             std::span<const ClipPair> pairs,
                                                             uint64_t min_overlap_frames, std::size_t workers,
                                                             const CancelFlag& cancel, const ProgressFn& progress,
                                                             std::size_t cache_bytes) {
    std::vector<std::optional<correlate::Match>> results(pairs.size());
    std::mutex results_mutex;  // guards results
    SpectrumCache cache(cache_bytes);
    workers = std::clamp<std::size_t>(workers, 1, std::max<std::size_t>(pairs.size(), 1));
    detail::run_items(pairs.size(), workers, cancel, progress, [&](std::size_t k) {
        // One workspace per worker thread, reused across its pairs.
        thread_local correlate::Workspace ws;
        const auto [i, j] = pairs[k];
        const auto& a = clips[i].features;
        const auto& b = clips[j].features;
        std::optional<correlate::Match> m;
        SpectrumCache::Spectrum fa, fb;
        correlate::SeriesSpectrum a_spectrum, b_spectrum;
        // Pairs correlated in blocks make no transform of the whole of either series to keep.
        if (cache_bytes == 0 || correlate::block_points(a.size(), b.size()) != 0) {
            m = correlate::best_match(a, b, min_overlap_frames, ws);
        } else if (!a.empty() && !b.empty() && a.size() >= min_overlap_frames && b.size() >= min_overlap_frames) {
            const std::size_t points = correlate::xcorr_points(a.size(), b.size());
            fa = cache.get(i, points, a);
            fb = cache.get(j, points, b);
            m = correlate::best_match_spectra(a.size(), b.size(), min_overlap_frames, fa->data(), fb->data(), ws);
            a_spectrum = {fa->data(), points};
            b_spectrum = {fb->data(), points};
        }
        // A long pair's whole-clip peak is spread by drift, or may be a partial repeat: where it
        // leaves doubt, the match along the overlap (against a's kept transform) wins when it is
        // the stronger.
        const bool long_pair = a.size() >= static_cast<std::size_t>(correlate::drift_check_frames) &&
                               b.size() >= static_cast<std::size_t>(correlate::drift_check_frames);
        if (m && long_pair && leaves_doubt(*m, correlate::spread_confidence(ws))) {
            // The windows are cut from the clip that falls quiet more often, so that they fall
            // on its sound; the other's sound faces them.
            const bool b_fuller = heard_share(clips[i].rms) < heard_share(clips[j].rms);
            auto along = b_fuller ? correlate::along_overlap(b, a, min_overlap_frames, ws, b_spectrum, clips[i].rms)
                                  : correlate::along_overlap(a, b, min_overlap_frames, ws, a_spectrum, clips[j].rms);
            if (along && b_fuller) along->offset_s = -along->offset_s;
            if (along && along->confidence > m->confidence) m = along;
        } else if (m && long_pair && refused(*m)) {
            // A drift over a long overlap spreads the peak of a clip that hears in a few short
            // stretches until it is lost; their windows lined up one by one, from either clip,
            // may still agree on one line.
            auto along = correlate::along_stretches(a, b, min_overlap_frames, ws, a_spectrum, clips[j].rms);
            if (!along) {
                along = correlate::along_stretches(b, a, min_overlap_frames, ws, b_spectrum, clips[i].rms);
                if (along) along->offset_s = -along->offset_s;
            }
            if (along) m = along;
        }
        std::lock_guard lock(results_mutex);
        results[k] = m;
    });
    return results;
}

}  // namespace synccore
