/*
 * Gives each clip status a fixed printable name.
 */
#include "synccore/model.hpp"

namespace synccore {

const char* clip_status_name(ClipStatus s) {
    switch (s) {
        case ClipStatus::Synced:
            return "Synced";
        case ClipStatus::ByClock:
            return "ByClock";
        case ClipStatus::Failed:
            return "Failed";
        case ClipStatus::TooShort:
            return "TooShort";
        case ClipStatus::NoAudio:
            return "NoAudio";
    }
    // A value outside the five named statuses, one cast from an integer say, ends up here and
    // reads as Failed.
    return "Failed";
}

}  // namespace synccore
