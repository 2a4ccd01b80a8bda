// A corrected file is trusted only while it is whole by the lengths its own header declares
// (RIFF, RF64 and BW64 alike), and a failure to make one is told by its cause, never by the
// program's own file names.
#include "quillet/jobs/corrected_audio.hpp"

#include "db_test_util.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace quillet::jobs {
namespace corrected_audio_cases {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

void put(Bytes& b, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void put(Bytes& b, std::string_view text) {
    b.insert(b.end(), text.begin(), text.end());
}

// A 24-bit mono WAV of `data_bytes` sample bytes as our writer lays it out: `magic` "RIFF" with
// 32-bit sizes, or "RF64"/"BW64" whose size fields say 0xFFFFFFFF and whose "ds64" holds them.
// `riff_fix` and `data_fix` change the declared sizes; `pad` writes the byte after odd data.
Bytes wav(std::string_view magic, uint64_t data_bytes, bool pad = true, int64_t riff_fix = 0, int64_t data_fix = 0) {
    const bool big = magic != "RIFF";
    const uint64_t padded = data_bytes + (pad ? data_bytes & 1 : 0);
    const uint64_t riff_len = 4 + 36 + 24 + 8 + padded + riff_fix;  // WAVE, ds64, fmt, data header, body
    const uint64_t data_len = data_bytes + data_fix;
    Bytes b;
    put(b, magic);
    put(b, big ? 0xFFFFFFFFu : riff_len, 4);
    put(b, "WAVE");
    put(b, big ? "ds64" : "JUNK");
    put(b, 28, 4);
    put(b, big ? riff_len : 0, 8);
    put(b, big ? data_len : 0, 8);
    put(b, big ? data_len / 3 : 0, 8);
    put(b, 0, 4);
    put(b, "fmt ");
    put(b, 16, 4);
    put(b, 1, 2);
    put(b, 1, 2);
    put(b, 48000, 4);
    put(b, 48000 * 3, 4);
    put(b, 3, 2);
    put(b, 24, 2);
    put(b, "data");
    put(b, big ? 0xFFFFFFFFu : data_len, 4);
    b.resize(b.size() + padded, 0);
    return b;
}

TEST(corrected_file_fault, whole_only_where_the_header_says_it_ends) {
    const testing::TempDir dir;
    struct Case {
        const char* what;
        Bytes bytes;
        std::optional<std::string> fault;
    };
    const std::string not_whole = "cut short or not a whole WAV file";
    const std::vector<Case> cases{
        {"RIFF, whole", wav("RIFF", 3000), std::nullopt},
        {"RIFF, odd data and its pad byte", wav("RIFF", 3003), std::nullopt},
        // An odd data chunk is followed by one pad byte, which this file lacks.
        {"RIFF, odd data without its pad byte", wav("RIFF", 3003, false), not_whole},
        {"RIFF, a byte appended",
         [] {
             auto b = wav("RIFF", 3000);
             b.push_back(0);
             return b;
         }(),
         not_whole},
        {"RIFF, cut short",
         [] {
             auto b = wav("RIFF", 3000);
             b.resize(b.size() - 3);
             return b;
         }(),
         not_whole},
        {"RIFF, a RIFF size that is not the file's", wav("RIFF", 3000, true, 2), not_whole},
        {"RIFF, a data length that is not the file's", wav("RIFF", 3000, true, 0, -3), not_whole},
        {"RF64, whole", wav("RF64", 3000), std::nullopt},
        {"BW64, whole", wav("BW64", 3003), std::nullopt},
        {"RF64, cut short",
         [] {
             auto b = wav("RF64", 3000);
             b.resize(b.size() - 3);
             return b;
         }(),
         not_whole},
        {"BW64, a data length past the file", wav("BW64", 3000, true, 0, 3), not_whole},
        {"not a WAV", Bytes(200, 'x'), not_whole},
    };
    for (size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(cases[k].what);
        const fs::path p = dir.path() / (std::to_string(k) + ".wav");
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(cases[k].bytes.data()),
                   static_cast<std::streamsize>(cases[k].bytes.size()));
        EXPECT_EQ(corrected_file_fault(p, std::nullopt), cases[k].fault);
    }

    // The recorded size and time hold too; a file gone is missing.
    const fs::path whole = dir.path() / "0.wav";
    const auto now = written_now(whole);
    ASSERT_TRUE(now);
    EXPECT_EQ(corrected_file_fault(whole, now), std::nullopt);
    EXPECT_EQ(corrected_file_fault(whole, db::WrittenFile{now->size_bytes, now->modified_ns + 1}),
              "changed since it was written");
    EXPECT_EQ(corrected_file_fault(dir.path() / "gone.wav", std::nullopt), "missing");
}

TEST(correction_failure, names_the_cause_in_words_of_the_catalogue) {
    const testing::TempDir dir;
    const fs::path source = testing::write_file(dir.path() / "REC" / "TASCAM_0001.WAV", 100);
    // A project's temporary folder, named by its id, in the folder the user chose.
    const fs::path chosen = dir.path() / "synctemp";
    const fs::path folder = chosen / "0b9f6c1e-3d2a-4c5b-8e7f-1a2b3c4d5e6f";
    const fs::path partial = folder / "c1.drift.0a.part77-1.wav";
    fs::create_directories(folder);
    const auto error = [](int err) { return std::error_code(err, std::generic_category()); };
    struct Case {
        const char* what;
        fs::path source;
        media::MediaError error;
        std::string key;
        std::map<std::string, std::string> vars;
        std::string text;
    };
    const std::vector<Case> cases{
        {"the recording is gone",
         dir.path() / "card" / "TASCAM_0001.WAV",
         media::MediaError::read_failed(error(ENOENT), dir.path() / "card" / "TASCAM_0001.WAV"),
         "core.recordingOffline",
         {},
         "the recording is offline"},
        {"no FFmpeg for a compressed recording",
         source,
         media::MediaError::needs_ffmpeg(),
         "core.needsFfmpeg",
         {},
         "FFmpeg is needed to read the recording"},
        {"the folder's disk is full",
         source,
         media::MediaError::write_failed(error(ENOSPC), partial),
         "core.diskFull",
         {{"folder", chosen.string()}},
         "No space left on device: " + chosen.string()},
        // The partial file's name is the program's own: the folder is what the user can mend.
        {"the folder is read-only",
         source,
         media::MediaError::write_failed(error(EROFS), partial),
         "core.tempNotWritable",
         {{"folder", chosen.string()}},
         "the temporary folder cannot be written: " + chosen.string()},
        {"the recording cannot be read",
         source,
         media::MediaError::read_failed(error(EIO), source),
         "core.recordingUnreadable",
         {},
         "the recording could not be read"},
        {"the decoder refuses it",
         source,
         media::MediaError::tool_failed("moov atom not found", 1),
         "core.recordingUnreadable",
         {},
         "the recording could not be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto why = correction_failure(c.source, folder, c.error);
        EXPECT_EQ(why.key, c.key);
        EXPECT_EQ(why.vars, c.vars);
        EXPECT_EQ(why.text, c.text);
    }
    // A folder that is gone is at fault whatever the decoder said.
    fs::remove(folder);
    EXPECT_EQ(correction_failure(source, folder, media::MediaError::tool_failed("Error opening output", 1)).key,
              "core.tempNotWritable");
    // A folder not named by a project's id is named whole.
    const fs::path other = dir.path() / "elsewhere";
    EXPECT_EQ(correction_failure(source, other, media::MediaError::write_failed(error(EDQUOT), other / "x.wav")).text,
              "No space left on device: " + other.string());
}

}  // namespace
}  // namespace corrected_audio_cases
}  // namespace quillet::jobs
