// How the prepare job spreads its clips over threads: the plan (workers, clips of a volume at
// once), the scheduler that hands clips out within the volume limits and the memory budget, and
// the pool through which idle workers help with the parts of a long clip. Budgets are samples.
#pragma once

#include "quillet/database/rows.hpp"
#include "quillet/jobs/job.hpp"

#include "media/volume.hpp"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::jobs {

// Clips at once on a volume the plan did not see.
inline constexpr unsigned default_volume_limit = 2;

// How the job spreads its clips: the volume key of each clip, the limit of each volume, and
// the number of workers.
struct PreparePlan {
    std::vector<std::string> keys;                        // volume key per clip, clip order
    std::map<std::string, unsigned, std::less<>> limits;  // clips of a volume at once
    unsigned workers = 1;                                 // threads to start (at least 1)
};
// The key a clip's reads are grouped by.
using StorageKeyFn = std::function<std::string(const std::filesystem::path&)>;

// cores is the processor count as the system reports it (0: unknown); disk_kind tells the
// storage kind behind a key, key_of the key of a clip's file.
PreparePlan plan_prepare(
    const std::vector<PendingClip>& clips, unsigned cores,
    const std::function<media::volume::DiskKind(std::string_view)>& disk_kind,
    const StorageKeyFn& key_of = [](const std::filesystem::path& p) { return media::volume::volume_key(p); });

// Hands clip positions to the workers, each when its volume has a free slot and the samples in
// flight stay within the budget: the clip with the longest piece first (ties in list order), so
// that no long piece starts last while the other workers run out of clips; in list order without
// pieces. A piece is the stretch of a clip's analysis one thread works through, in samples.
class PrepareScheduler {
  public:
    PrepareScheduler(std::vector<std::string> keys, std::map<std::string, unsigned, std::less<>> limits,
                     std::vector<uint64_t> expected_samples, uint64_t budget_samples,
                     const std::vector<uint64_t>& piece_samples = {});

    // The next clip position, its slot taken; none when every clip is taken or the flag is set.
    // Waits for a free slot, looking again at every release and at least every 200 ms.
    std::optional<size_t> acquire(const CancelFlag& cancel);
    // Gives the clip's slot and samples back and wakes the waiters.
    void release(size_t position);

  private:
    const std::vector<std::string> keys_;
    const std::map<std::string, unsigned, std::less<>> limits_;
    const std::vector<uint64_t> expected_samples_;
    const uint64_t budget_samples_;
    std::mutex mutex_;
    std::condition_variable freed_;
    std::vector<size_t> pending_;                           // guarded by mutex_
    std::map<std::string, unsigned, std::less<>> running_;  // guarded by mutex_
    uint64_t samples_in_flight_ = 0;                        // guarded by mutex_
};

// A worker's hold on one running slot; released when dropped, also while unwinding.
class SlotGuard {
  public:
    SlotGuard(PrepareScheduler& scheduler, size_t position) : scheduler_(scheduler), position_(position) {}
    SlotGuard(const SlotGuard&) = delete;
    SlotGuard& operator=(const SlotGuard&) = delete;
    ~SlotGuard() { scheduler_.release(position_); }

  private:
    PrepareScheduler& scheduler_;
    size_t position_;
};

// Lets a worker hand the parts of its clip to the workers that have no clip left to take, so
// that one long file does not hold up a shoot's analysis while other cores wait.
class PartPool {
  public:
    // Runs the parts: the calling thread takes them too, and at most `width` (at least 1) run at
    // once. Returns when every part has ended; then rethrows the first exception of a part (the
    // parts not started by then are skipped).
    void run(size_t parts, unsigned width, const std::function<void(size_t part)>& run_part);
    // `workers` more threads will take clips; each calls help() once it has none left to take.
    void add_workers(unsigned workers);
    // `workers` of those will take no clip after all (threads that failed to start).
    void stand_down(unsigned workers);
    // Marks the calling worker as done with clips and runs other workers' parts until no worker
    // holds or may still take a clip.
    void help();

  private:
    struct Batch;
    bool claim(Batch*& batch, size_t& part);  // mutex_ held
    void run_claimed(std::unique_lock<std::mutex>& lock, Batch& batch, size_t part);
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Batch*> batches_;  // guarded by mutex_
    unsigned working_ = 0;         // workers that may still take a clip, guarded by mutex_
};

// Runs `workers` threads that take positions from the scheduler and call work for each, the
// slot held only during the call. A thread whose work throws stops; the others run to their
// end; then the first exception is rethrown here. A failure to start a thread is rethrown
// after the started ones ended. With a pool, a thread with no clip left helps with the parts
// of the others' clips until every clip has ended.
void run_prepare_workers(PrepareScheduler& scheduler, unsigned workers, const CancelFlag& cancel,
                         const std::function<void(size_t position)>& work, PartPool* pool = nullptr);

}  // namespace quillet::jobs
