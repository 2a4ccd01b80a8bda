/*
 * Plans and runs the preparation of clips across storage volumes. plan_prepare finds each clip's
 * volume, sets a parallel limit per volume and picks a thread count. PrepareScheduler then hands
 * out clip positions so that no volume exceeds its limit and the expected samples in flight stay
 * within a budget. run_prepare_workers starts the threads; each one takes clips until none is
 * left, then joins PartPool::help to run parts of batches that other threads submit through
 * PartPool::run. add_workers must be called before the threads start, so that helpers wait while
 * any thread is still taking clips.
 */
#include "quillet/jobs/prepare_scheduler.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace quillet::jobs {
namespace {

constexpr unsigned max_workers = 12;
// Caps the core count offered to each volume's parallel_limit; max_workers caps the total thread
// count.
constexpr unsigned max_requested_per_volume = 8;
// acquire wakes at least this often, even with no release, so that a cancel is noticed.
constexpr auto slot_poll = std::chrono::milliseconds(200);

// The processor count to plan with: at least 2, and 4 when the system cannot tell.
unsigned usable_cores(unsigned reported) {
    // For example, 0 gives 4, 1 gives 2 and 16 gives 16.
    return reported == 0 ? 4 : std::max(reported, 2u);
}

}  // namespace

// Each distinct key is looked up only once, and plan.keys stays parallel to clips. With 16 cores
// and two volumes limited to 8 and 2, workers is min(16, 10, 12) = 10; with three clips that drops
// to 3.
PreparePlan plan_prepare(const std::vector<PendingClip>& clips, unsigned cores,
                         const std::function<media::volume::DiskKind(std::string_view)>& disk_kind,
                         const StorageKeyFn& key_of) {
    const unsigned usable = usable_cores(cores);
    PreparePlan plan;
    unsigned limit_sum = 0;
    for (const PendingClip& clip : clips) {
        std::string key = key_of(clip.file_path);
        if (!plan.limits.contains(key)) {
            const auto kind = disk_kind(key);
            const unsigned limit = media::volume::parallel_limit(kind, std::min(usable, max_requested_per_volume));
            spdlog::info("prepare: volume {} → {}, {} at a time", key, media::volume::kind_name(kind), limit);
            plan.limits.emplace(key, limit);
            limit_sum += limit;
        }
        plan.keys.push_back(std::move(key));
    }
    // limit_sum is 0 only when there are no clips or every limit is 0; at least one worker is
    // still planned.
    const unsigned workers = limit_sum == 0 ? 1 : std::min({usable, limit_sum, max_workers});
    plan.workers = static_cast<unsigned>(std::min<size_t>(std::max<size_t>(clips.size(), 1), workers));
    return plan;
}

PrepareScheduler::PrepareScheduler(std::vector<std::string> keys, std::map<std::string, unsigned, std::less<>> limits,
                                   std::vector<uint64_t> expected_samples, uint64_t budget_samples,
                                   const std::vector<uint64_t>& piece_samples)
    : keys_(std::move(keys)),
      limits_(std::move(limits)),
      expected_samples_(std::move(expected_samples)),
      budget_samples_(budget_samples) {
    // pending_ holds clip positions in input order unless piece_samples matches keys_. In that
    // case it holds them largest piece first, and the stable sort keeps input order among ties.
    pending_.reserve(keys_.size());
    for (size_t i = 0; i < keys_.size(); ++i) pending_.push_back(i);
    if (piece_samples.size() == keys_.size())
        std::stable_sort(pending_.begin(), pending_.end(),
                         [&](size_t a, size_t b) { return piece_samples[a] > piece_samples[b]; });
}

// Takes the first pending clip whose volume is under its limit and which fits the budget, and
// blocks while none does. Returns nullopt once nothing is pending, even if clips are still
// running, or once the cancel flag is set.
std::optional<size_t> PrepareScheduler::acquire(const CancelFlag& cancel) {
    auto cancelled = [&] { return cancel && cancel->load(); };
    std::unique_lock lock(mutex_);
    if (cancelled()) return std::nullopt;
    for (;;) {
        if (pending_.empty()) return std::nullopt;
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            const size_t position = *it;
            const std::string& key = keys_[position];
            const auto r = running_.find(key);
            const unsigned running = r == running_.end() ? 0 : r->second;
            const auto l = limits_.find(key);
            // A key missing from limits_ falls back to default_volume_limit.
            const unsigned limit = l == limits_.end() ? default_volume_limit : l->second;
            if (running >= limit) continue;
            // Clips hold their whole signal while analysed: keep the expected samples in flight
            // within the budget, but let any clip run when nothing else is in flight.
            const uint64_t samples = position < expected_samples_.size() ? expected_samples_[position] : 0;
            // The min keeps the remaining budget from wrapping when a lone oversize clip pushed
            // in-flight samples past the budget. For example, with a budget of 100 and 70 in
            // flight, a clip of 40 exceeds the 30 left and is skipped.
            if (samples_in_flight_ > 0 && samples > budget_samples_ - std::min(budget_samples_, samples_in_flight_))
                continue;
            pending_.erase(it);
            ++running_[key];
            samples_in_flight_ += samples;
            return position;
        }
        freed_.wait_for(lock, slot_poll);
        if (cancelled()) return std::nullopt;
    }
}

void PrepareScheduler::release(size_t position) {
    {
        std::lock_guard lock(mutex_);
        // The counts are clamped at zero rather than wrapping. The notify comes after the lock is
        // dropped, so woken acquirers can take the mutex at once.
        if (auto r = running_.find(keys_[position]); r != running_.end() && r->second > 0) --r->second;
        const uint64_t samples = position < expected_samples_.size() ? expected_samples_[position] : 0;
        samples_in_flight_ -= std::min(samples, samples_in_flight_);
    }
    freed_.notify_all();
}

struct PartPool::Batch {
    const std::function<void(size_t)>* run_part = nullptr;
    size_t parts = 0;
    unsigned width = 1;
    size_t next = 0;  // first part not taken
    // running counts parts now executing; width bounds it.
    unsigned running = 0;
    size_t ended = 0;
    std::exception_ptr error;
};

// Scans batches in the order they were registered and takes the next part of the first batch with
// parts left and room under its width.
bool PartPool::claim(Batch*& batch, size_t& part) {
    for (Batch* b : batches_) {
        if (b->next < b->parts && b->running < b->width) {
            batch = b;
            part = b->next++;
            ++b->running;
            return true;
        }
    }
    return false;
}

// The part runs without the lock held. The first error stops the batch from handing out parts, and
// notify_all lets the owner and the helpers recheck.
void PartPool::run_claimed(std::unique_lock<std::mutex>& lock, Batch& batch, size_t part) {
    lock.unlock();
    std::exception_ptr error;
    try {
        (*batch.run_part)(part);
    } catch (...) {
        error = std::current_exception();
    }
    lock.lock();
    if (error && !batch.error) {
        batch.error = error;
        batch.next = batch.parts;  // the rest would be thrown away
    }
    --batch.running;
    ++batch.ended;
    changed_.notify_all();
}

// The batch lives on this stack frame. The owner therefore waits until no part is running before
// unregistering it, because helpers run parts through a pointer to it.
void PartPool::run(size_t parts, unsigned width, const std::function<void(size_t part)>& run_part) {
    Batch batch;
    batch.run_part = &run_part;
    batch.parts = parts;
    // A width of 0 is treated as 1.
    batch.width = std::max(width, 1u);
    std::unique_lock lock(mutex_);
    batches_.push_back(&batch);
    changed_.notify_all();
    for (;;) {
        if (batch.next < batch.parts && batch.running < batch.width) {
            const size_t part = batch.next++;
            ++batch.running;
            run_claimed(lock, batch, part);
            continue;
        }
        if (batch.next >= batch.parts && batch.running == 0) break;  // all ended, or skipped after an error
        changed_.wait(lock);
    }
    std::erase(batches_, &batch);
    lock.unlock();
    if (batch.error) std::rethrow_exception(batch.error);
}

void PartPool::add_workers(unsigned workers) {
    std::lock_guard lock(mutex_);
    // working_ counts threads still taking clips; help returns only once it is 0 and no batch is
    // registered.
    working_ += workers;
}

void PartPool::stand_down(unsigned workers) {
    {
        std::lock_guard lock(mutex_);
        working_ -= std::min(working_, workers);
    }
    changed_.notify_all();
}

void PartPool::help() {
    // The calling thread stops counting as working before it becomes a helper.
    stand_down(1);
    std::unique_lock lock(mutex_);
    for (;;) {
        Batch* batch = nullptr;
        size_t part = 0;
        if (claim(batch, part)) {
            run_claimed(lock, *batch, part);
            continue;
        }
        if (working_ == 0 && batches_.empty()) return;
        changed_.wait(lock);
    }
}

void run_prepare_workers(PrepareScheduler& scheduler, unsigned workers, const CancelFlag& cancel,
                         const std::function<void(size_t position)>& work, PartPool* pool) {
    std::mutex error_mutex;
    std::exception_ptr first_error;  // guarded by error_mutex
    // A worker that throws stops taking clips but still helps the pool; only the first exception
    // is kept.
    auto worker = [&]() noexcept {
        try {
            // The guard lives in the loop body: the slot is free again before the next acquire.
            while (const auto position = scheduler.acquire(cancel)) {
                SlotGuard slot(scheduler, *position);
                work(*position);
            }
        } catch (...) {
            std::lock_guard lock(error_mutex);
            if (!first_error) first_error = std::current_exception();
        }
        if (pool) pool->help();  // never throws: parts' exceptions go to their owner
    };
    // Registered before any thread starts, so a thread that finishes early keeps helping instead
    // of seeing working_ at 0.
    if (pool) pool->add_workers(workers);
    std::vector<std::thread> threads;
    std::exception_ptr start_error;
    try {
        threads.reserve(workers);
        for (unsigned i = 0; i < workers; ++i) threads.emplace_back(worker);
    } catch (...) {
        start_error = std::current_exception();
        // The threads that never started take no clip: stand them down for the others.
        if (pool) pool->stand_down(workers - static_cast<unsigned>(threads.size()));
    }
    // Threads that did start are always joined, even after a start failure.
    for (std::thread& t : threads) t.join();
    // A failure to start a thread is rethrown ahead of any worker's exception.
    if (start_error) std::rethrow_exception(start_error);
    if (first_error) std::rethrow_exception(first_error);
}

}  // namespace quillet::jobs
