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
    return "Failed";
}

const char* clip_status_text(ClipStatus s) {
    switch (s) {
        case ClipStatus::Synced:
            return "synced";
        case ClipStatus::ByClock:
            return "by_clock";
        case ClipStatus::Failed:
            return "failed";
        case ClipStatus::TooShort:
            return "too_short";
        case ClipStatus::NoAudio:
            return "no_audio";
    }
    return "failed";
}

}  // namespace synccore
