// Reads MP4 and QuickTime movies directly: the box structure, the movie header, every track's
// sample tables, the sound sample entry, the start timecode, and where the first sound track's
// coded samples (or PCM byte runs) lie in the file, with the edit list that places them.
// Only the movie box is read (in one piece, at most 512 MiB); media data is never read apart
// from the 4 bytes of the first timecode sample. Offsets and sizes are bytes, durations are in
// the stated timescale's units (ticks per second) unless a name ends in _s (seconds), rates Hz.
// Results: std::nullopt ("none") when the file is not a movie this reader accepts (wrong first
// box, no or oversized or truncated movie box, fragmented movie, no usable track), an I/O error
// (MediaError::Parse with the system's text) when opening or reading fails. Every size and
// offset in a box is checked against its enclosing range and the file before use.
#pragma once

#include "media/pcm.hpp"
#include "media/types.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace media::mp4 {

// A box or sample entry type: four characters, e.g. "mp4a".
using FourCC = std::array<char, 4>;
// The FourCC of a four-character literal: fourcc("moov").
constexpr FourCC fourcc(const char (&s)[5]) {
    return {s[0], s[1], s[2], s[3]};
}

// Largest movie box read into memory, header included.
inline constexpr uint64_t max_moov_bytes = 0x20000000;
// Most coded samples listed for a compressed sound track (several days of AAC); more is "none".
inline constexpr uint64_t max_coded_samples = 10'000'000;

using Bytes = std::span<const uint8_t>;

// One box inside a byte range: its type and its body (after the 8- or 16-byte header).
struct Box {
    FourCC type{};
    Bytes body;
};

// The boxes laid end to end in `range`; the first box whose size is impossible ends the list.
std::vector<Box> children(Bytes range);
// The body of the first child of `range` of that type, if any.
std::optional<Bytes> find_child(Bytes range, FourCC type);

struct SttsEntry {
    uint32_t count = 0;
    uint32_t delta = 0;  // track ticks per sample
};
struct StscEntry {
    uint32_t first_chunk = 0;  // 1-based chunk number
    uint32_t samples_per_chunk = 0;
};
struct Edit {
    uint64_t segment_duration = 0;  // movie ticks
    int64_t media_time = 0;         // track ticks; -1 = empty edit
};

// One track with its sample tables, as stored.
struct Trak {
    std::vector<uint8_t> sample_entry;  // body of the first "stsd" entry (after its box header); may be empty
    std::vector<SttsEntry> stts;
    std::vector<StscEntry> stsc;
    std::vector<uint32_t> sizes;          // per-sample sizes, only when sample_size is 0
    std::vector<uint64_t> chunk_offsets;  // "stco" widened, or "co64"; file offsets
    std::vector<Edit> edits;              // "elst"
    uint64_t duration = 0;                // track ticks ("mdhd")
    FourCC handler{};                     // "vide", "soun", "tmcd", ...; zero bytes when unknown
    uint32_t timescale = 0;               // track ticks per second ("mdhd")
    FourCC entry_type{};                  // type of the first sample entry; zero bytes when none
    uint32_t sample_size = 0;             // constant sample size in bytes; 0 = sizes are listed
    uint32_t sample_count = 0;            // "stsz" sample count
};

// The movie: tracks in file order and the movie header (all three 0 without a usable "mvhd").
struct Movie {
    std::vector<Trak> traks;
    uint64_t duration = 0;   // movie ticks
    uint64_t creation = 0;   // seconds since 1904-01-01 00:00:00 UTC
    uint32_t timescale = 0;  // movie ticks per second
    uint64_t file_size = 0;  // bytes of the file, for bounds of sample positions
};

// What a sound sample entry holds. Pcm: readable with media::pcm; Aac: the decoder configuration
// (the "esds" body without version and flags: the ES descriptor holding the AudioSpecificConfig);
// Other: needs another decoder.
struct AudioKind {
    struct Pcm {
        pcm::PcmLayout layout;
    };
    struct Aac {
        std::vector<uint8_t> config;
    };
    struct Other {};
    std::variant<Pcm, Aac, Other> value = Other{};

    // The PCM layout, or null when the sound is not PCM.
    const pcm::PcmLayout* pcm() const {
        const auto* p = std::get_if<Pcm>(&value);
        return p ? &p->layout : nullptr;
    }
    // The AAC decoder configuration, or null when the sound is not decodable AAC.
    const std::vector<uint8_t>* aac_config() const {
        const auto* a = std::get_if<Aac>(&value);
        return a ? &a->config : nullptr;
    }
};

// A sound sample entry as stated. PCM layouts the PCM reader cannot take (other bit depths,
// more than pcm::max_channels channels) are Other with their PCM name.
struct AudioInfo {
    AudioKind kind;
    std::string name;       // short codec name: "aac", "pcm_s16le", "ac3", ...
    double rate = 0;        // Hz
    uint32_t channels = 0;  // as the entry states (MP4 AAC entries often say 2; the decoder configuration decides)
};

// The start timecode of a timecode track.
struct Timecode {
    uint32_t frame = 0;  // the first timecode sample: a frame count
    uint32_t fps = 0;    // nominal frames per second
    bool drop_frame = false;
};

// One coded sample of a compressed sound track.
struct Sample {
    uint64_t offset = 0;  // file offset, bytes
    uint32_t size = 0;    // bytes
};

// Where the first sound track's data lies and how the edit list places it. To get the sound as
// a player presents it: for PCM read `regions` in order with media::pcm::read_mono (layout from
// info.kind.pcm(), source rate info.rate); for AAC feed every `samples` entry's bytes, in order,
// to a decoder set up from info.kind.aac_config(); then pass the decoded samples through
// apply_timing. Other kinds need another route.
struct AudioTrack {
    std::optional<double> limit;       // seconds on the presentation timeline after which samples are cut
    std::vector<Sample> samples;       // compressed tracks: every coded sample in decoding order; empty for PCM
    std::vector<pcm::Region> regions;  // PCM tracks: the sample bytes as merged runs, read in order; empty otherwise
    AudioInfo info;
    double delay_s = 0;        // silence to insert before the first sample
    double media_start_s = 0;  // seconds of decoded audio to skip
};

// The movie's tracks and header. None: not a movie this reader accepts; error: I/O failure.
Result<std::optional<Movie>> read_traks(const std::filesystem::path& path);
// What the movie holds, with format_name left empty. None also when it has no video or sound.
Result<std::optional<Probe>> probe(const std::filesystem::path& path);
// The sound sample entry of a track; none when it is not a usable sound entry.
std::optional<AudioInfo> audio_info(const Trak& trak);
// The start timecode of the first timecode track; none without one.
Result<std::optional<Timecode>> start_timecode(const std::filesystem::path& path);
// The first sound track's samples or PCM regions and timing; none without a usable sound track
// (PCM chunks that overlap or repeat included).
Result<std::optional<AudioTrack>> audio_track(const std::filesystem::path& path);
// Places decoded samples (at rate_hz) as a player shows them: delay_s of silence first (never
// more than the sound kept plus a minute), then the input without its first media_start_s, cut
// after limit. Consumes the input.
std::vector<float> apply_timing(std::vector<float> samples, uint32_t rate_hz, const AudioTrack& track);

// apply_timing on samples that come block by block: the placed samples go on to `take` as they
// come, bit-identical to apply_timing's output, without the series ever being held whole.
class TimedStream {
  public:
    // None when the track's delay exceeds the minute that apply_timing keeps whatever the length
    // (how much of it is kept then depends on the length of the sound; place it whole).
    static std::optional<TimedStream> open(uint32_t rate_hz, const AudioTrack& track, const SampleSink& take);
    void push(std::span<const float> block);
    // Call once after the last block: the leading silence of a track without sound.
    void finish();

  private:
    TimedStream(const SampleSink& take) : take_(&take) {}
    void lead_in();
    const SampleSink* take_;
    size_t skip_ = 0;   // decoded samples still to drop
    size_t lead_ = 0;   // zeros before the first sample kept
    size_t room_ = 0;   // samples still to keep
    bool led_ = false;  // lead written
};

// What an ES descriptor (such as AudioKind::Aac::config) says of its decoder.
struct DecoderConfig {
    uint8_t object_type_indication = 0;  // 0x40 MPEG-4 audio, 0x66..0x68 MPEG-2 AAC, ...
    std::vector<uint8_t> specific;       // the DecoderSpecificInfo bytes (AudioSpecificConfig)
};
// The decoder configuration inside an ES descriptor; none when the descriptor is malformed or
// holds no decoder-specific info.
std::optional<DecoderConfig> decoder_config(Bytes es_descriptor);

// The AudioSpecificConfig (what an AAC decoder takes as its extra data) inside an ES
// descriptor; none when the descriptor is malformed or holds none.
std::optional<std::vector<uint8_t>> audio_specific_config(Bytes es_descriptor);

// The channel count an AudioSpecificConfig states (its channel configuration: 1-6 as such, 7 and
// 12 are 8, 11 is 7, 13 is 24); none when it defers to a program config element or is cut short.
std::optional<uint32_t> aac_config_channels(Bytes audio_specific_config);

// Builds the movie from an in-memory movie box body (after its header); file_size bounds sample
// positions. None for a fragmented movie. For tests and for callers that hold the bytes.
std::optional<Movie> parse_moov(Bytes moov_body, uint64_t file_size);
// The sound track description of a parsed movie: none when it has no usable sound track or a
// compressed track lists more than max_coded_samples samples, or its PCM chunks overlap or repeat.
std::optional<AudioTrack> audio_track(const Movie& movie);

}  // namespace media::mp4
