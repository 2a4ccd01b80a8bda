// AIFF/AIFC headers, then the built-in extraction that reads their sound chunk.
#include "fuzz_file.hpp"
#include "media/aiff.hpp"
#include "media/extract.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto path = media_fuzz::scratch_file(data, size, ".aif");
    if (auto h = media::aiff::header(path); h && *h) (void)media::extract_pcm_native(path, 8000);
    return 0;
}
