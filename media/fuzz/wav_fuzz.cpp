// WAV/RF64/BWF headers and their sample data, read as the probe and the extraction do.
#include "fuzz_file.hpp"
#include "media/wav.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto path = media_fuzz::scratch_file(data, size, ".wav");
    (void)media::wav::header(path);
    (void)media::wav::read_mono(path, 8000);
    return 0;
}
