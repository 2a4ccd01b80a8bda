// The 8 kHz mono samples of a clip's analysis kept beside its analysis files as "{id}.pcm8k"
// (little-endian 32-bit floats, no header), for files whose sound cannot be read again cheaply
// (compressed sound): the drift step reads them window by window instead of decoding the file
// again. A kept file is written under a temporary name and renamed into place when whole, and it
// is used only while it holds exactly the samples of the clip's current analysis (its length
// gives the analysis's frame count). Counts are samples; errors are display texts.
#pragma once

#include "quillet/file_io.hpp"

#include <media/types.hpp>
#include <synccore/drift.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace quillet::jobs {

// The kept samples' file of a clip whose features file is `features_path`: the same name with
// the extension ".pcm8k".
std::filesystem::path kept_samples_path(const std::filesystem::path& features_path);

// Where the analysis hands the 8 kHz samples of a file whose sound is costly to read again
// (anything but stored PCM, which the drift step reads where it lies), block by block as they
// are decoded; restart() drops what it was given (a decoder that failed midway, whose samples
// another route then gives whole).
struct SampleKeeper {
    virtual ~SampleKeeper() = default;
    virtual void append(std::span<const float> block) = 0;
    virtual void restart() = 0;
};

// Writes samples block by block as they are decoded; nothing is in place until commit().
class KeptSamplesWriter final : public SampleKeeper {
  public:
    explicit KeptSamplesWriter(std::filesystem::path path);
    KeptSamplesWriter(const KeptSamplesWriter&) = delete;
    KeptSamplesWriter& operator=(const KeptSamplesWriter&) = delete;
    ~KeptSamplesWriter() override;  // removes the temporary file unless committed

    // Appends a block; a failure is kept and reported by commit().
    void append(std::span<const float> block) override;
    void restart() override;
    // Whether any sample was given since the start or the last restart.
    bool holds_samples() const { return samples_ > 0; }
    // Renames the whole file into place, or reports the first failure (and leaves nothing).
    std::expected<void, std::string> commit();

  private:
    std::filesystem::path path_, temp_;
    file_io::Fd fd_;
    std::string error_;
    std::vector<unsigned char> bytes_;
    uint64_t samples_ = 0;
    bool committed_ = false;
};

// The kept samples of a clip as a series read piece by piece from the file (opened once, from any
// thread), or null when the file is missing, unreadable or not of the analysis of feature_frames
// frames.
std::shared_ptr<const synccore::drift::Series> kept_samples(const std::filesystem::path& path,
                                                            std::size_t feature_frames);

}  // namespace quillet::jobs
