// Compressed audio files through libav: the probe and the mono extraction (the extension picks
// the route; libav itself looks at the content).
#include "fuzz_file.hpp"
#include "media/audio_decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto path = media_fuzz::scratch_file(data, size, ".m4a");
    (void)media::audio_decode::probe_file(path);
    (void)media::audio_decode::read_file_mono(path, 8000);
    return 0;
}
