// What a movie holds: codecs, picture size, frame rate, duration and creation time; the sound
// sample entry's codec and PCM layout; the start timecode of a timecode track.
#include "media/civil_date.hpp"
#include "mp4_bytes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

namespace media::mp4 {

using namespace detail;

namespace {

// Seconds between 1904-01-01 and 1970-01-01.
constexpr uint64_t mac_to_unix_s = 2082844800;

std::string video_codec_name(FourCC type) {
    struct Row {
        const char* types;
        const char* name;
    };
    static constexpr Row table[] = {
        {"avc1avc3", "h264"},
        {"hvc1hev1dvh1dvhe", "hevc"},
        {"ap4hap4xapchapcnapcoapcsaprhaprn", "prores"},
        {"av01", "av1"},
        {"vp09", "vp9"},
        {"mp4v", "mpeg4"},
        {"jpegmjpamjpb", "mjpeg"},
    };
    for (const Row& row : table)
        for (const char* t = row.types; *t; t += 4)
            if (std::memcmp(t, type.data(), 4) == 0) return row.name;
    return "other";
}

std::optional<std::string> creation_text(uint64_t creation) {
    if (creation <= mac_to_unix_s) return std::nullopt;
    const uint64_t unix_s = creation - mac_to_unix_s;
    if (unix_s > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    const auto secs = static_cast<int64_t>(unix_s);
    const CivilDate c = civil_from_days(secs / 86400);
    const int64_t in_day = secs % 86400;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, in_day / 3600, in_day / 60 % 60,
                       in_day % 60);
}

uint32_t rate_to_u32(double rate) {
    const double r = std::round(rate);  // halves away from zero
    if (!(r > 0)) return 0;
    if (r >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(r);
}

// The nominal frame rate from the most frequent sample duration (the later entry wins a tie).
std::optional<std::pair<uint32_t, uint32_t>> frame_rate(const Trak& trak) {
    const SttsEntry* best = nullptr;
    for (const SttsEntry& e : trak.stts)
        if (!best || e.count >= best->count) best = &e;
    if (!best || best->delta == 0 || trak.timescale == 0) return std::nullopt;
    const uint32_t g = std::gcd(trak.timescale, best->delta);
    return std::pair{trak.timescale / g, best->delta / g};
}

// The "esds" decoder configuration among the entry's children, else inside its "wave" child.
std::optional<std::vector<uint8_t>> esds_config(const std::vector<Box>& kids) {
    auto esds = [](const std::vector<Box>& boxes) -> std::optional<Bytes> {
        for (const Box& b : boxes)
            if (b.type == fourcc("esds")) return b.body;
        return std::nullopt;
    };
    auto body = esds(kids);
    if (!body)
        for (const Box& b : kids)
            if (b.type == fourcc("wave")) {
                body = esds(children(b.body));
                break;
            }
    if (!body || body->size() <= 4) return std::nullopt;
    return std::vector<uint8_t>(body->begin() + 4, body->end());
}

// The fields of an audio sample entry in its version 0, 1 or 2 layout.
struct EntryFields {
    uint32_t channels = 0;
    uint32_t sample_size = 0;  // bits
    double rate = 0.0;         // Hz, as the entry states it
    std::optional<uint32_t> bytes_per_sample;
    uint32_t format_flags = 0;  // version 2: bit 0 float, bit 1 big-endian
    size_t children_at = 28;    // where the entry's child boxes begin
};

std::optional<EntryFields> entry_fields(const Bytes& e) {
    if (e.size() < 28) return std::nullopt;
    const uint16_t version = be16(e, 8);
    EntryFields f;
    f.channels = be16(e, 16);
    f.sample_size = be16(e, 18);
    f.rate = be32(e, 24) / 65536.0;
    if (version == 1 && e.size() >= 44) {
        f.bytes_per_sample = be32(e, 40);
        f.children_at = 44;
    } else if (version == 2 && e.size() >= 64) {
        f.rate = std::bit_cast<double>(be64(e, 32));
        f.channels = be32(e, 40);
        f.sample_size = be32(e, 48);
        f.format_flags = be32(e, 52);
        f.children_at = 64;
    }
    return f;
}

// The rate: an "srat" child's, else the entry's, else (none stated) the track's timescale.
double entry_rate(const EntryFields& f, const std::vector<Box>& kids, uint32_t timescale) {
    for (const Box& k : kids)
        if (k.type == fourcc("srat") && k.body.size() >= 8) return be32(k.body, 4);
    if (timescale != 0 && !(f.rate > 0)) return timescale;
    return f.rate;
}

// A "wave" child's "enda" box of 1 marks little-endian samples; big-endian otherwise.
bool wave_big_endian(const std::vector<Box>& kids) {
    for (const Box& k : kids)
        if (k.type == fourcc("wave")) {
            auto enda = find_child(k.body, fourcc("enda"));
            return !(enda && enda->size() >= 2 && be16(*enda, 0) == 1);
        }
    return true;
}

// The codec name of a compressed entry type; none for the rest.
std::optional<std::string_view> compressed_name(FourCC t) {
    if (t == fourcc(".mp3") || t == FourCC{'m', 's', '\0', 'U'}) return "mp3";
    if (t == fourcc("Opus")) return "opus";
    if (t == fourcc("alac")) return "alac";
    if (t == fourcc("ac-3") || t == fourcc("sac3")) return "ac3";
    if (t == fourcc("ec-3")) return "eac3";
    if (t == fourcc("mp4a")) return "aac";
    return std::nullopt;
}

struct PcmFormat {
    const char* name;
    uint32_t bits;
    bool is_float;
    bool big_endian;
    bool is_unsigned = false;
};

// The sample format of a PCM entry type; none for the rest.
std::optional<PcmFormat> pcm_format(FourCC t, const EntryFields& f, const std::vector<Box>& kids) {
    // "twos"/"sowt" bits: 8 x bytes per sample when a version 1 entry states 1..8, else the sample size, else 16.
    const uint32_t twos_bits = (f.bytes_per_sample && *f.bytes_per_sample >= 1 && *f.bytes_per_sample <= 8)
                                   ? 8 * *f.bytes_per_sample
                                   : (f.sample_size != 0 ? f.sample_size : 16);
    if (t == fourcc("NONE") || t == fourcc("twos")) return PcmFormat{"pcm_s16be", twos_bits, false, true};
    if (t == fourcc("sowt")) return PcmFormat{"pcm_s16le", twos_bits, false, false};
    if (t == fourcc("raw ")) return PcmFormat{"pcm_u8", 8, false, false, true};
    if (t == fourcc("in24")) return PcmFormat{"pcm_s24", 24, false, wave_big_endian(kids)};
    if (t == fourcc("in32")) return PcmFormat{"pcm_s32", 32, false, wave_big_endian(kids)};
    if (t == fourcc("fl32")) return PcmFormat{"pcm_f32", 32, true, wave_big_endian(kids)};
    if (t == fourcc("fl64")) return PcmFormat{"pcm_f64", 64, true, wave_big_endian(kids)};
    if (t == fourcc("lpcm"))
        return PcmFormat{"pcm", f.sample_size, (f.format_flags & 1) != 0, (f.format_flags & 2) != 0};
    if (t == fourcc("ipcm") || t == fourcc("fpcm")) {
        bool be = true;
        uint32_t bits = f.sample_size;
        for (const Box& k : kids)
            if (k.type == fourcc("pcmC")) {
                if (k.body.size() >= 6) {
                    be = (k.body[4] & 1) == 0;
                    bits = k.body[5];
                }
                break;
            }
        return PcmFormat{"pcm", bits, t == fourcc("fpcm"), be};
    }
    return std::nullopt;
}

// An AAC entry's decoder configuration. Phones write mono AAC under a stereo sample entry; the
// decoder follows the AudioSpecificConfig, and so does the channel count reported.
void take_aac_config(AudioInfo& info, const std::vector<Box>& kids) {
    auto config = esds_config(kids);
    if (!config) return;
    if (auto asc = audio_specific_config(bytes_of(*config)))
        if (auto n = aac_config_channels(bytes_of(*asc))) info.channels = *n;
    info.kind.value = AudioKind::Aac{std::move(*config)};
}

}  // namespace

std::optional<AudioInfo> audio_info(const Trak& trak) {
    const Bytes e = bytes_of(trak.sample_entry);
    const auto fields = entry_fields(e);
    if (!fields) return std::nullopt;
    const std::vector<Box> kids = children(e.subspan(fields->children_at));
    const double rate = entry_rate(*fields, kids, trak.timescale);
    // NaN and infinite rates are refused with the non-positive ones.
    if (fields->channels == 0 || !(rate > 0) || !std::isfinite(rate)) return std::nullopt;

    AudioInfo info;
    info.rate = rate;
    info.channels = fields->channels;
    const FourCC t = trak.entry_type;
    if (auto name = compressed_name(t)) {
        info.name = *name;
        if (t == fourcc("mp4a")) take_aac_config(info, kids);
    } else if (auto pcm = pcm_format(t, *fields, kids)) {
        info.name = pcm->name;
        const pcm::PcmLayout layout{fields->channels, static_cast<uint16_t>(std::min<uint32_t>(pcm->bits, 0xFFFF)),
                                    pcm->is_float, pcm->big_endian, pcm->is_unsigned};
        if (pcm->bits <= 0xFFFF && pcm::layout_supported(layout)) info.kind.value = AudioKind::Pcm{layout};
    } else {
        info.name = "other";
    }
    return info;
}

namespace {

// One MPEG-4 descriptor: a tag, a length of up to four 7-bit groups, and that many bytes, which
// must lie inside `in`. Advances `in` past it.
struct Descriptor {
    uint8_t tag = 0;
    Bytes body;
};
std::optional<Descriptor> next_descriptor(Bytes& in) {
    if (in.empty()) return std::nullopt;
    Descriptor d{in[0], {}};
    size_t at = 1;
    uint64_t len = 0;
    for (int i = 0;; ++i) {
        if (i == 4 || at >= in.size()) return std::nullopt;
        const uint8_t b = in[at++];
        len = len << 7 | (b & 0x7F);
        if ((b & 0x80) == 0) break;
    }
    if (len > in.size() - at) return std::nullopt;
    d.body = in.subspan(at, static_cast<size_t>(len));
    in = in.subspan(at + static_cast<size_t>(len));
    return d;
}

// The first descriptor with that tag among those laid end to end in `in`.
std::optional<Bytes> find_descriptor(Bytes in, uint8_t tag) {
    while (auto d = next_descriptor(in))
        if (d->tag == tag) return d->body;
    return std::nullopt;
}

}  // namespace

std::optional<DecoderConfig> decoder_config(Bytes es_descriptor) {
    constexpr uint8_t es_tag = 0x03, decoder_config_tag = 0x04, decoder_specific_tag = 0x05;
    Bytes in = es_descriptor;
    auto es = next_descriptor(in);
    if (!es || es->tag != es_tag || es->body.size() < 3) return std::nullopt;
    // ES_ID (2 bytes), flags; optional dependency id, URL and OCR id come before the sub-descriptors.
    const uint8_t flags = es->body[2];
    size_t at = 3;
    if (flags & 0x80) at += 2;
    if (flags & 0x40) {
        if (at >= es->body.size()) return std::nullopt;
        at += 1 + es->body[at];
    }
    if (flags & 0x20) at += 2;
    if (at > es->body.size()) return std::nullopt;
    auto config = find_descriptor(es->body.subspan(at), decoder_config_tag);
    // Object type, stream type, buffer size, maximum and average bit rates: 13 bytes.
    if (!config || config->size() < 13) return std::nullopt;
    auto specific = find_descriptor(config->subspan(13), decoder_specific_tag);
    if (!specific || specific->empty()) return std::nullopt;
    return DecoderConfig{(*config)[0], std::vector<uint8_t>(specific->begin(), specific->end())};
}

std::optional<std::vector<uint8_t>> audio_specific_config(Bytes es_descriptor) {
    auto config = decoder_config(es_descriptor);
    if (!config) return std::nullopt;
    return std::move(config->specific);
}

std::optional<uint32_t> aac_config_channels(Bytes asc) {
    // Big-endian bit fields: object type (5 bits, 31 escapes to 6 more), frequency index (4 bits,
    // 15 is followed by a 24-bit rate), then the 4-bit channel configuration.
    uint64_t pos = 0;
    auto take = [&](unsigned n) -> std::optional<uint32_t> {
        if (pos + n > asc.size() * 8) return std::nullopt;
        uint32_t v = 0;
        for (unsigned i = 0; i < n; ++i, ++pos) v = (v << 1) | ((asc[pos / 8] >> (7 - pos % 8)) & 1u);
        return v;
    };
    const auto object_type = take(5);
    if (!object_type || (*object_type == 31 && !take(6))) return std::nullopt;
    const auto frequency_index = take(4);
    if (!frequency_index || (*frequency_index == 15 && !take(24))) return std::nullopt;
    const auto configuration = take(4);
    if (!configuration) return std::nullopt;
    static constexpr uint32_t channels[16] = {0, 1, 2, 3, 4, 5, 6, 8, 0, 0, 0, 7, 8, 24, 0, 0};
    if (channels[*configuration] == 0) return std::nullopt;
    return channels[*configuration];
}

namespace {

// The samples the track's tables place in chunks (at most its sample count).
uint64_t listed_samples(const Trak& t) {
    uint64_t n = 0;
    for (size_t c = 0, e = 0; c < t.chunk_offsets.size() && n < t.sample_count; ++c) {
        while (e + 1 < t.stsc.size() && t.stsc[e + 1].first_chunk <= c + 1) ++e;
        if (e < t.stsc.size()) n += t.stsc[e].samples_per_chunk;
    }
    return std::min<uint64_t>(n, t.sample_count);
}

// How many of those samples end inside the file. Constant-size samples are counted per chunk,
// so a long PCM track costs one step per chunk; listed sizes are bounded by the table's bytes.
uint64_t samples_inside(const Trak& t, uint64_t file_size) {
    uint64_t sample = 0, inside = 0;
    for (size_t c = 0, e = 0; c < t.chunk_offsets.size() && sample < t.sample_count; ++c) {
        while (e + 1 < t.stsc.size() && t.stsc[e + 1].first_chunk <= c + 1) ++e;
        if (e >= t.stsc.size()) break;
        const uint64_t per = std::min<uint64_t>(t.stsc[e].samples_per_chunk, t.sample_count - sample);
        const uint64_t start = t.chunk_offsets[c];
        if (t.sample_size != 0) {
            const uint64_t room = start < file_size ? (file_size - start) / t.sample_size : 0;
            inside += std::min(per, room);
            sample += per;
            continue;
        }
        uint64_t end = start;
        for (uint64_t k = 0; k < per; ++k, ++sample) {
            if (sample >= t.sizes.size()) return inside;
            if (__builtin_add_overflow(end, uint64_t{t.sizes[sample]}, &end)) end = UINT64_MAX;
            if (end <= file_size) ++inside;
        }
    }
    return inside;
}

}  // namespace

Result<std::optional<Probe>> probe(const std::filesystem::path& path) {
    auto movie = read_traks(path);
    if (!movie) return std::unexpected(movie.error());
    if (!*movie || (*movie)->traks.empty()) return std::nullopt;
    const Movie& m = **movie;

    Probe p;
    p.duration_s = m.timescale != 0 ? static_cast<double>(m.duration) / m.timescale : 0;
    p.creation_time = creation_text(m.creation);
    for (const Trak& trak : m.traks) {
        if (trak.handler == fourcc("vide") && !p.has_video && trak.sample_entry.size() >= 28) {
            const Bytes e = bytes_of(trak.sample_entry);
            p.has_video = true;
            p.video_codec = video_codec_name(trak.entry_type);
            p.width = be16(e, 24);
            p.height = be16(e, 26);
            p.fps = frame_rate(trak);
        } else if (trak.handler == fourcc("soun") && !p.has_audio) {
            if (auto info = audio_info(trak)) {
                p.has_audio = true;
                p.audio_codec = info->name;
                p.sample_rate = rate_to_u32(info->rate);
                p.channels = info->channels;
            }
        }
        if (p.duration_s == 0 && trak.timescale != 0)
            p.duration_s = std::fmax(p.duration_s, static_cast<double>(trak.duration) / trak.timescale);
    }
    if (!p.has_video && !p.has_audio) return std::nullopt;
    // An index written first still describes the whole movie when the file was cut short: the
    // share of the samples that lie inside the file tells how much of it is left.
    for (const Trak& trak : m.traks) {
        if (trak.handler != fourcc("soun") && trak.handler != fourcc("vide")) continue;
        const uint64_t total = listed_samples(trak);
        if (total == 0) continue;
        const uint64_t inside = samples_inside(trak, m.file_size);
        if (inside < total) {
            const double held = p.duration_s * static_cast<double>(inside) / static_cast<double>(total);
            p.readable_s = p.readable_s ? std::fmin(*p.readable_s, held) : held;
        }
    }
    return p;
}

Result<std::optional<Timecode>> start_timecode(const std::filesystem::path& path) {
    auto movie = read_traks(path);
    if (!movie) return std::unexpected(movie.error());
    if (!*movie) return std::nullopt;
    const Trak* tc = nullptr;
    for (const Trak& trak : (*movie)->traks)
        if (trak.handler == fourcc("tmcd") || trak.entry_type == fourcc("tmcd")) {
            tc = &trak;
            break;
        }
    if (!tc || tc->sample_entry.size() < 25) return std::nullopt;
    const Bytes e = bytes_of(tc->sample_entry);
    const uint32_t flags = be32(e, 12);
    const uint32_t time_scale = be32(e, 16);
    const uint32_t frame_duration = be32(e, 20);
    uint32_t fps = e[24];
    if (fps == 0) {
        if (frame_duration == 0) return std::nullopt;
        fps = static_cast<uint32_t>(std::round(static_cast<double>(time_scale) / frame_duration));
    }
    if (fps == 0 || tc->chunk_offsets.empty()) return std::nullopt;

    auto file = File::open(path);
    if (!file) return std::unexpected(io_error(path, file.error()));
    std::array<uint8_t, 4> raw{};
    if (auto r = file->read_at(tc->chunk_offsets.front(), raw); !r) return std::unexpected(io_error(path, r.error()));
    return Timecode{be32(raw, 0), fps, (flags & 1) != 0};
}

}  // namespace media::mp4
