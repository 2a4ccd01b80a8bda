// What the export job's files share: names cut to their byte limit, a clip's clock against the
// common clock, an earlier export's copy of a file found again by its bytes, the folder of the
// export's own where its files are written before they take their names, and the record of what
// it made there.
#pragma once

#include "quillet/database/db.hpp"
#include "quillet/database/rows.hpp"
#include "quillet/file_io.hpp"
#include "quillet/held_folder.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::jobs::export_parts {

// At most max_name_bytes, never cutting a UTF-8 sequence apart.
std::string_view cap_bytes(std::string_view s);

// 1 + ppm x 1e-6: how much faster than the common clock the clip's own clock runs; 1 when no
// drift was measured for it.
double clock_factor(const ClipRow& row);

// The file of the held folder named "{head}{tail}" or "{head} ({n}){tail}" (the lowest numbering
// first) that holds exactly the bytes of the open file `source`: only a file an export of the
// project lists (`listed`, by name), a regular file of this user (not a link, never waited on) of
// the same size whose every byte matches. None when there is none, or when a file cannot be listed
// or read.
std::optional<std::string> same_file_in(const file_io::HeldFolder& folder, std::string_view head, std::string_view tail,
                                        int source, const std::set<std::string>& listed);

// Where the clip's first sample lies on the common clock when the clip is placed at placed_s: a
// drifting clip that shows its own sound (not corrected) is placed by its middle, its first
// sample half its drift away.
double first_sample_s(const ClipRow& row, double placed_s);

// How much longer than its stated length a clip's analysed sound must run before the clip is
// exported at the length of its sound: beyond what decoders add to a clip stated right (priming,
// padding) and the analysis' own step.
inline constexpr double stated_length_margin_s = 0.5;

// The sound an analysis whose series take series_bytes has read, in seconds: at least this long
// (each feature frame covers 512 samples at 8 kHz, one every 128).
double analysed_length_s(int64_t series_bytes);

// Every clip whose analysis read more sound than its header states (by more than the margin) is
// given the length of its sound: a file whose header was not brought up to date when its
// recording ended is synced whole and so is exported whole.
void lengthen_to_sound(std::vector<ClipRow>& clips, const std::vector<db::AnalysisRecord>& records);

// A folder of the export's own inside the export folder, where each of its files (and the scratch
// sound a tool needs) is written until it is whole: made in the held export folder under a name no
// one can foresee (mode 0700), checked to be a folder of this user, and held open. Its files are
// reached through the held descriptor ("/proc/self/fd/{fd}/{name}", which the programs given such
// a path get too), so that nothing planted or renamed in the export folder is ever written
// through, and nobody else can put a link or a FIFO at their names. Removed, with what it holds,
// when it goes.
class ScratchFolder {
  public:
    // Makes "{prefix}XXXXXX" in `folder`, which outlives it. Failures are display texts naming
    // `shown` (the file the user asked for) with the system's reason, or saying that the folder
    // was replaced.
    static std::expected<ScratchFolder, std::string> make(const file_io::HeldFolder& folder, std::string_view prefix,
                                                          const std::filesystem::path& shown);
    // The path by which this process, and the programs it starts, reach `name` in the folder.
    std::filesystem::path at(std::string_view name) const { return held_.at(name); }
    // The folder as at() paths begin.
    const std::filesystem::path& reach() const { return held_.reach(); }
    const file_io::HeldFolder& held() const { return held_; }
    // Its name in the export folder.
    std::string name() const { return held_.shown().filename().native(); }

    ScratchFolder(ScratchFolder&&) noexcept = default;
    ScratchFolder& operator=(ScratchFolder&&) = delete;
    ~ScratchFolder();

  private:
    ScratchFolder() = default;
    const file_io::HeldFolder* folder_ = nullptr;
    file_io::HeldFolder held_;
};

// What an export made in its folder, recorded on its row as it makes it (db::set_export_made), so
// that the next start removes what a killed export made and nothing else: the folder, the export's
// own folder in it, and every file it gave a name there, each by its identity (device, inode and
// birth time).
struct MadeRecord {
    struct Entry {
        std::string name;  // in the export folder; empty for the folder itself
        file_io::FileIdentity id;
    };
    Entry folder;
    std::optional<Entry> own;
    std::vector<Entry> files;

    std::string text() const;
    // None for a text of no known form.
    static std::optional<MadeRecord> parse(std::string_view text);
};

// Whether a name is one the export gives a file of its own folder: "part{n}" with the output's
// extension, "{n}.trim.wav", "{n}.sound.wav".
bool own_file_name(std::string_view name);

}  // namespace quillet::jobs::export_parts
