// The PCM layout of a WAV or AIFF file, as trimming and drift resampling take it.
#include "fuzz_file.hpp"
#include "media/pcm_source.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto path = media_fuzz::scratch_file(data, size, ".wav");
    (void)media::pcm_layout(path);
    return 0;
}
