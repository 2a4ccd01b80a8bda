// The 8 kHz mono samples of a clip's analysis kept beside its analysis files as "{id}.pcm8k",
// for files whose sound cannot be read again cheaply (compressed sound): the drift step reads
// them window by window instead of decoding the file again. A kept file is a small header naming
// the content it was decoded from ("QKS1", the byte length of the source's analysis key as a
// little-endian 32-bit integer, the key, zeros up to a multiple of 4 bytes), then the samples as
// little-endian 32-bit floats. It is written under a temporary name, flushed to the disk and
// renamed into place when whole, and it is used only while it is of the source's current content
// (its key) and holds exactly the samples of the clip's analysis (its length gives the
// analysis's frame count): a file replaced by other content of the same length, whose analysis
// came from the cache, never lends the drift step the sound it replaced. Counts are samples;
// errors are display texts.
#pragma once

#include "quillet/file_io.hpp"

#include <media/types.hpp>
#include <synccore/drift.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
    // source_key: the analysis key (cache::source_key) of the content the samples are decoded from.
    KeptSamplesWriter(std::filesystem::path path, std::string source_key);
    KeptSamplesWriter(const KeptSamplesWriter&) = delete;
    KeptSamplesWriter& operator=(const KeptSamplesWriter&) = delete;
    ~KeptSamplesWriter() override;  // removes the temporary file unless committed

    // Appends a block; a failure is kept and reported by commit().
    void append(std::span<const float> block) override;
    void restart() override;
    // Whether any sample was given since the start or the last restart.
    bool holds_samples() const { return samples_ > 0; }
    // Flushes the whole file to the disk and renames it into place, or reports the first failure;
    // a failure leaves no kept file at all, not even an older one.
    std::expected<void, std::string> commit();

  private:
    std::filesystem::path path_, temp_;
    std::vector<unsigned char> header_;
    file_io::Fd fd_;
    std::string error_;
    std::vector<unsigned char> bytes_;
    uint64_t samples_ = 0;
    bool committed_ = false;
};

// The kept samples of a clip as a series read piece by piece from the file (opened once, from any
// thread), or null when the file is missing, unreadable, not a regular file (never waited on),
// of another content than source_key or not of the analysis of feature_frames frames.
std::shared_ptr<const synccore::drift::Series> kept_samples(const std::filesystem::path& path,
                                                            std::string_view source_key, std::size_t feature_frames);

// Removes the kept file unless it was decoded from the content of source_key (none: whatever it
// holds): an analysis taken from the cache or made again must not leave the sound of other
// content beside it. Anything at the name that is not a regular file goes too.
void drop_kept_samples_unless(const std::filesystem::path& path, const std::optional<std::string>& source_key);

}  // namespace quillet::jobs
