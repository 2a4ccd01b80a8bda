// The records every media operation shares: what a file holds (Probe) and the one error type
// (MediaError) whose display texts the application shows. Durations are seconds, rates Hz.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace media {

// Receives decoded mono samples block by block, in order (a block is only valid during the call).
using SampleSink = std::function<void(std::span<const float> block)>;

// What a media file holds.
struct Probe {
    std::string video_codec;                           // short codec name, empty when there is none
    std::string audio_codec;                           // short codec name, empty when there is none
    std::string format_name;                           // "wav", "aiff", "mov,mp4", an extension, or ffprobe's name
    std::optional<std::string> creation_time;          // recording time as the file states it
    double duration_s = 0;                             // 0 when unknown
    std::optional<std::pair<uint32_t, uint32_t>> fps;  // reduced (num, den); absent without video
    uint32_t width = 0;                                // 0 without video
    uint32_t height = 0;
    uint32_t sample_rate = 0;  // 0 without audio
    uint32_t channels = 0;     // 0 without audio
    bool has_video = false;
    bool has_audio = false;
    // Set when the file ends before the media data its header describes (a copy cut short):
    // about how many seconds of duration_s the file still holds.
    std::optional<double> readable_s;
};

// The media layer's error. Construct with the static helpers; text() gives the display text.
class MediaError {
  public:
    struct Spawn {
        std::string os_error;
    };
    struct ToolFailed {
        std::string stderr_text;
        int32_t code = 0;
    };
    struct NoStreams {};
    struct Parse {
        std::string text;
    };
    struct NeedsFfmpeg {};
    // A file that cannot be read or written, the system's reason with the path or folder.
    struct Io {
        std::string text;
    };
    // Work stopped by its job's cancel: a stop, not a fault of the file.
    struct Cancelled {};
    using Variant = std::variant<Spawn, ToolFailed, NoStreams, Parse, NeedsFfmpeg, Io, Cancelled>;

    MediaError(Variant v) : v_(std::move(v)) {}
    static MediaError spawn(std::string os_error) { return MediaError(Spawn{std::move(os_error)}); }
    static MediaError tool_failed(std::string stderr_text, int32_t code) {
        return MediaError(ToolFailed{std::move(stderr_text), code});
    }
    static MediaError no_streams() { return MediaError(NoStreams{}); }
    static MediaError parse(std::string text) { return MediaError(Parse{std::move(text)}); }
    static MediaError needs_ffmpeg() { return MediaError(NeedsFfmpeg{}); }
    static MediaError io(std::string text) { return MediaError(Io{std::move(text)}); }
    static MediaError cancelled() { return MediaError(Cancelled{}); }
    // "No space left on device: {folder}", the folder a write filled up.
    static MediaError disk_full(const std::filesystem::path& folder);
    // A failed write of `output`: disk_full of its folder when the disk or the quota is full,
    // else Io "{output}: {system message}".
    static MediaError write_failed(const std::error_code& ec, const std::filesystem::path& output);
    // A failed read of `input`: Io "{input}: {system message}".
    static MediaError read_failed(const std::error_code& ec, const std::filesystem::path& input);
    // A failed ffmpeg run that wrote `output`: disk_full of its folder when the disk is what
    // failed (the program said so, or the folder's file system has no room left), write_failed
    // when the program named the output with the system's reason for not making it (read-only,
    // not permitted, no such folder), else the run's own error.
    static MediaError tool_write_failed(MediaError run_error, const std::filesystem::path& output);

    const Variant& variant() const { return v_; }
    template <class T>
    bool is() const {
        return std::holds_alternative<T>(v_);
    }

    // The exact display text ("needs_ffmpeg", "tool exited with 1: b", ...).
    std::string text() const;

  private:
    Variant v_;
};

// The last line of a program's standard error: lines end at "\n" (a "\r" before it is dropped);
// a final line end makes no extra empty line; empty input gives empty text.
std::string last_stderr_line(std::string_view stderr_text);

// Bytes as UTF-8 text with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

template <class T>
using Result = std::expected<T, MediaError>;

}  // namespace media
