#include "quillet/commands/probe_files.hpp"

#include <media/probe.hpp>
#include <media/tools.hpp>
#include <media/volume.hpp>
#include <synccore/pairs.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

namespace quillet {

namespace {

// Items per volume that may run when the volume has no limit entry.
constexpr unsigned default_volume_limit = 2;
// Never more probing threads than this, whatever the volumes allow.
constexpr unsigned max_probe_workers = 12;

class VolumeScheduler {
  public:
    VolumeScheduler(const std::vector<std::string>& keys, const std::map<std::string, unsigned, std::less<>>& limits)
        : keys_(keys), limits_(limits) {
        for (size_t i = 0; i < keys.size(); ++i) pending_.push_back(i);
    }

    // The next item whose volume has a free slot, waiting while every pending one is blocked;
    // none when nothing is left.
    std::optional<size_t> acquire() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (pending_.empty()) return std::nullopt;
            for (auto it = pending_.begin(); it != pending_.end(); ++it) {
                const std::string& key = keys_[*it];
                unsigned& r = running_[key];
                if (r < limit_of(key)) {
                    ++r;
                    const size_t item = *it;
                    pending_.erase(it);
                    return item;
                }
            }
            // Every pending item waits for a slot that a running item holds and will free.
            freed_.wait(lock);
        }
    }

    void release(size_t item) {
        {
            std::lock_guard lock(mutex_);
            unsigned& r = running_[keys_[item]];
            if (r > 0) --r;
        }
        freed_.notify_all();
    }

  private:
    unsigned limit_of(const std::string& key) const {
        auto it = limits_.find(key);
        return it == limits_.end() ? default_volume_limit : std::max(it->second, 1u);
    }

    const std::vector<std::string>& keys_;
    const std::map<std::string, unsigned, std::less<>>& limits_;
    std::mutex mutex_;
    std::condition_variable freed_;
    std::deque<size_t> pending_;                            // guarded by mutex_
    std::map<std::string, unsigned, std::less<>> running_;  // guarded by mutex_
};

// A worker's hold on one slot; released also while an exception unwinds.
class Slot {
  public:
    Slot(VolumeScheduler& s, size_t item) : s_(s), item_(item) {}
    ~Slot() { s_.release(item_); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

  private:
    VolumeScheduler& s_;
    size_t item_;
};

}  // namespace

unsigned processor_count() {
    const unsigned n = synccore::processor_count().value_or(0);
    return n == 0 ? 4u : std::max(n, 2u);
}

void for_each_per_volume(const std::vector<std::string>& keys,
                         const std::map<std::string, unsigned, std::less<>>& limits, unsigned workers,
                         const std::function<void(size_t)>& work) {
    if (keys.empty()) return;
    VolumeScheduler scheduler(keys, limits);
    auto worker = [&]() noexcept {
        try {
            while (auto item = scheduler.acquire()) {
                Slot slot(scheduler, *item);
                try {
                    work(*item);
                } catch (...) {
                    // work reports its own failures; an escaped one loses only that item.
                }
            }
        } catch (...) {
            // acquire can only fail on a broken mutex; the other workers finish the list.
        }
    };
    const size_t wanted = std::clamp<size_t>(workers, 1, keys.size());
    std::vector<std::thread> threads;
    for (size_t i = 1; i < wanted; ++i) {
        try {
            // At the caller's priority: the import's answer waits for these threads.
            threads.emplace_back(worker);
        } catch (const std::system_error& e) {
            spdlog::warn("probe: could not start a worker thread: {}", e.what());
            break;
        }
    }
    worker();
    for (auto& t : threads) t.join();
}

std::vector<media::Result<media::Probe>> probe_files(const media::Tools& tools,
                                                     const std::vector<std::filesystem::path>& files, unsigned cores,
                                                     const std::function<void()>& probed,
                                                     const std::atomic<bool>* cancel) {
    cores = std::max(cores, 1u);
    std::vector<std::string> keys;
    keys.reserve(files.size());
    std::map<std::string, unsigned, std::less<>> limits;
    unsigned limit_sum = 0;
    for (const auto& f : files) {
        keys.push_back(media::volume::storage_key(f));
        if (limits.contains(keys.back())) continue;
        const auto kind = media::volume::disk_kind_cached(keys.back());
        const unsigned limit = media::volume::parallel_limit(kind, std::min(cores, 8u));
        limits.emplace(keys.back(), limit);
        limit_sum += limit;
    }
    const unsigned workers = std::min({cores, limit_sum, max_probe_workers});

    std::vector<std::optional<media::Result<media::Probe>>> slots(files.size());
    for_each_per_volume(keys, limits, workers, [&](size_t i) {
        if (cancel && cancel->load()) return;  // left "not probed"
        try {
            // A cancel also stops the ffprobe this probe waits for.
            const media::tools::CancelScope scope(cancel);
            slots[i] = media::probe(tools, files[i]);
        } catch (const std::exception& e) {
            slots[i] = std::unexpected(media::MediaError::parse(e.what()));
        } catch (...) {
            slots[i] = std::unexpected(media::MediaError::parse("unexpected failure"));
        }
        if (probed) probed();
    });
    std::vector<media::Result<media::Probe>> out;
    out.reserve(files.size());
    for (auto& s : slots) {
        out.push_back(s ? std::move(*s)
                        : media::Result<media::Probe>(std::unexpected(media::MediaError::parse("not probed"))));
    }
    return out;
}

}  // namespace quillet
