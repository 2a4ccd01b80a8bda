// Decodes compressed audio with the system's audio libraries (libavformat/libavcodec): probing an
// audio file, reading it whole as mono f32 at a target rate, and decoding the AAC packets of an
// MP4 sound track found by our own MP4 parser. Rates are Hz, durations seconds, frames count one
// sample per channel, offsets and sizes bytes. Every failure is a message text (no partial
// result); callers treat it as this route not handling the file.
// Files are opened only as local files, and only by the demuxers of the audio formats expected
// here (wav, w64, aiff, mp3, the mov family, aac, ac3, eac3, asf, caf, flac), so a crafted file
// cannot make the library open other files or URLs. Each call decodes on one thread of its own;
// the library's log output is silenced. Calls may run on any number of threads at once. A decode
// whose thread's cancel scope (tools::CancelScope) is cancelled stops at its next packet with the
// message "cancelled": a long file decoded for a cancelled job does not hold it to the end.
#pragma once

#include "media/mp4.hpp"
#include "media/types.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace media::audio_decode {

template <class T>
using Decoded = std::expected<T, std::string>;

// The demuxers a file may be opened with (libavformat's names, comma-separated).
inline constexpr const char* format_whitelist = "wav,w64,aiff,mp3,mov,aac,ac3,eac3,asf,caf,flac";
// Largest coded AAC packet accepted (bytes); a larger listed size is a corrupt sample table.
inline constexpr uint32_t max_aac_packet_bytes = 1 << 20;

// The file name's extension lower-cased in ASCII when it is one of the audio extensions this route
// is tried for ("wav", "aif", "aiff", "mp3", "m4a", "aac", "ac3", "wma", "caf", "flac"); else none.
std::optional<std::string> handled_extension(const std::filesystem::path& path);

// What probe_file reports.
struct FileInfo {
    double sample_rate = 0;  // Hz, > 0
    uint32_t channels = 0;
    double duration_s = 0;  // length in frames / rate
};

// Rate, channels and duration of an audio file. Messages: "ExtAudioFileOpenURL failed: OSStatus {}"
// (cannot open, or no demuxer on the list accepts it), "FileDataFormat failed: OSStatus {}" (no
// audio stream or no decoder), "FileLengthFrames failed: OSStatus {}" (length unknown),
// "no sample rate" (rate 0 or less); "bad path" for an empty path.
Decoded<FileInfo> probe_file(const std::filesystem::path& path);

// The whole first audio stream as mono f32 (channels averaged) at target_rate_hz, resampled with
// a quality-0 resampler from the rate of the decoded frames. Messages as probe_file, plus
// "ClientDataFormat failed: OSStatus {}" (the decoder cannot be opened) and
// "ExtAudioFileRead failed: OSStatus {}" (a read or decode error anywhere in the file).
Decoded<std::vector<float>> read_file_mono(const std::filesystem::path& path, uint32_t target_rate_hz);
// The same samples handed to `take` block by block as they are decoded, so hours of sound pass
// in bounded memory. On an error, the blocks already handed on are all there is.
Decoded<void> stream_file_mono(const std::filesystem::path& path, uint32_t target_rate_hz, const SampleSink& take);

// The first audio stream decoded at its own rate with every channel kept, handed to `take` block
// by block as interleaved f32 (channels and rate those of the decoded frames, fixed by the first
// one), for work at the source's own rate (drift correction). `take` may refuse a block (false)
// to stop. Messages as read_file_mono's, "ExtAudioFileRead failed: OSStatus {}" also for a rate
// or channel count that changes midway, more than 64 channels, or a refused block.
using InterleavedSink = std::function<bool(std::span<const float> interleaved, uint32_t channels, int rate_hz)>;
Decoded<void> stream_file_interleaved(const std::filesystem::path& path, const InterleavedSink& take);

// The AudioSpecificConfig inside an "esds" decoder configuration (the ES descriptor, as
// mp4::AudioKind::Aac holds it). Messages: "magic cookie rejected: {reason}" for a malformed
// descriptor or a non-AAC object type.
Decoded<std::vector<uint8_t>> aac_specific_config(std::span<const uint8_t> esds);

// Decodes the AAC packets of a sound track (read from the file at their offsets) as mono f32 at
// target_rate_hz, priming samples kept (the track's edit list removes them). `config` is the
// esds configuration (empty: the decoder runs without one). Rate and channels are taken from the
// decoded frames; channels and source_rate_hz are the container's, used only until the first
// frame. Messages: "AudioConverterNew failed: OSStatus {}", "magic cookie rejected: {}",
// "AAC decode failed: OSStatus {}", "read error" (a packet outside the file), or the operating
// system's text when the file cannot be opened.
Decoded<std::vector<float>> decode_aac(const std::filesystem::path& path, std::span<const mp4::Sample> packets,
                                       std::span<const uint8_t> config, uint32_t channels, uint32_t target_rate_hz,
                                       double source_rate_hz);
// decode_aac's samples handed to `take` block by block, as stream_file_mono.
Decoded<void> stream_aac(const std::filesystem::path& path, std::span<const mp4::Sample> packets,
                         std::span<const uint8_t> config, uint32_t channels, uint32_t target_rate_hz,
                         double source_rate_hz, const SampleSink& take);

}  // namespace media::audio_decode
