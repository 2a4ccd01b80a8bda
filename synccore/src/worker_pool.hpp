// Runs numbered work items on short-lived worker threads while the calling thread reports
// progress, as the pair correlation needs; split out so that tests can inject failing work
// and failing thread starts.
#pragma once

#include <cstddef>
#include <functional>
#include <thread>

#include "synccore/model.hpp"

namespace synccore::detail {

// Starts a thread running body; tests replace it to make a start fail.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

// Calls work(k) for k = 0..count-1 on `workers` threads (each k exactly once; workers stop
// taking items once cancel is set). progress(done, total) is called from this thread: once,
// then every 40 ms until every item is done or cancel is seen, and, unless cancel was seen, once
// more at the end when items finished after the last call. Every started thread is joined
// before returning; an exception from work, from a thread start or from progress is rethrown
// after that (the first one wins).
void run_items(std::size_t count, std::size_t workers, const CancelFlag& cancel, const ProgressFn& progress,
               const std::function<void(std::size_t)>& work, const ThreadStarter& start_thread = {});

}  // namespace synccore::detail
