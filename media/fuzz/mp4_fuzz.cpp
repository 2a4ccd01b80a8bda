// MP4/QuickTime: the movie box parsed from memory, then the file routes (probe, timecode, the
// sound track with its edit list and the built-in extraction).
#include "fuzz_file.hpp"
#include "media/extract.hpp"
#include "media/mp4.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (auto movie = media::mp4::parse_moov({data, size}, size))
        if (auto track = media::mp4::audio_track(*movie))
            (void)media::mp4::apply_timing(std::vector<float>(64, 0.5f), 8000, *track);
    const auto path = media_fuzz::scratch_file(data, size, ".mov");
    (void)media::mp4::probe(path);
    (void)media::mp4::start_timecode(path);
    (void)media::extract_pcm_native(path, 8000);
    return 0;
}
