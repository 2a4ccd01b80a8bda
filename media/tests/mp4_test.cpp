/*
 * Tests the media::mp4 reader: the box walk in children and find_child, what read_traks and
 * parse_moov accept and how they fill the tables, what probe and start_timecode report, and that
 * damaged or cut files never crash. Inputs are either built byte by byte with the mp4_test
 * builders and written into a TempDir, or read from fixture files. Calls on a path return an
 * expected-like result: no value means an I/O error whose text names the file, and an empty inner
 * optional means the file was read but not accepted. Many cases reuse one file name, so each write
 * replaces the previous file.
 */
#include "media/mp4.hpp"
#include "mp4_boxes.hpp"

#include <gtest/gtest.h>

#include <random>

// The file's own names, apart from the other test files built with it in one unit.
namespace mp4_cases {

using namespace mp4_test;
namespace mp4 = media::mp4;

namespace {

// Copies the four type bytes into a string so failure messages and comparisons read as text.
std::string type_text(mp4::FourCC t) {
    return std::string(t.begin(), t.end());
}

// Turns each child that mp4::children walks into "type:bodysize". A box of 10 bytes typed "free"
// therefore shows up as "free:2", because the 8 header bytes are not counted.
std::vector<std::string> child_types(const ByteVec& range) {
    std::vector<std::string> out;
    for (const auto& b : mp4::children(range)) out.push_back(type_text(b.type) + ":" + std::to_string(b.body.size()));
    return out;
}

// A one-track movie whose sound track is a plain "twos" entry.
ByteVec sound_trak() {
    // Relies on the TrakSpec defaults: handler "soun", entry type "twos", timescale 48000 and all
    // tables empty.
    TrakSpec t;
    t.entry = sound_entry({});
    return trak_box(t);
}

// Reports an I/O error as a test failure that includes its text. It then folds both "error" and
// "not accepted" into nullopt, so callers need only one ASSERT.
std::optional<mp4::Movie> read_ok(const std::filesystem::path& p) {
    auto r = mp4::read_traks(p);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? *r : std::nullopt;
}

// Always writes to "m.mov", so each call replaces the file that the previous probe read.
std::optional<media::Probe> probe_bytes(const TempDir& dir, const ByteVec& file) {
    auto r = mp4::probe(dir.write("m.mov", file));
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::nullopt;
}

}  // namespace

TEST(mp4_children, follows_the_size_rules) {
    struct Case {
        const char* what;
        ByteVec range;
        std::vector<std::string> expected;
    };
    // Worked sizes: "64-bit size" is a 16-byte header plus a u16, 18 in all, so the body is 2. A
    // 64-bit size of 15 is below that 16-byte header. In "size 0 takes the rest", the mdat body is
    // the 4 bytes of the trailing u32.
    const Case cases[] = {
        {"laid end to end", boxes({box("free", {1, 2}), box("skip", {})}), {"free:2", "skip:0"}},
        {"size 0 takes the rest", boxes({box("free", {}), W().u32(0).str("mdat").u32(7).b}), {"free:0", "mdat:4"}},
        {"64-bit size", W().u32(1).str("wide").u64(18).u16(5).b, {"wide:2"}},
        {"64-bit size below its header ends the list",
         boxes({box("free", {}), W().u32(1).str("wide").u64(15).b}),
         {"free:0"}},
        {"64-bit size that overflows ends the list", W().u32(1).str("wide").u64(~0ull).zeros(8).b, {}},
        {"size past the range ends the list", boxes({box("free", {}), W().u32(9).str("skip").b}), {"free:0"}},
        {"size below 8 ends the list", boxes({W().u32(7).str("skip").b, box("free", {})}), {}},
        {"fewer than 8 bytes left are ignored", boxes({box("free", {}), ByteVec{0, 0, 0, 8}}), {"free:0"}},
    };
    for (const Case& c : cases) EXPECT_EQ(child_types(c.range), c.expected) << c.what;

    // Two "moov" children are present, and find_child must return the body of the first one, {2,
    // 3}.
    const ByteVec range = boxes({box("free", {1}), box("moov", {2, 3}), box("moov", {4})});
    auto moov = mp4::find_child(range, mp4::fourcc("moov"));
    ASSERT_TRUE(moov);
    EXPECT_EQ(ByteVec(moov->begin(), moov->end()), (ByteVec{2, 3}));
    EXPECT_FALSE(mp4::find_child(range, mp4::fourcc("trak")));
}

TEST(mp4_read_traks, answers_none_for_files_it_does_not_accept) {
    TempDir dir;
    const ByteVec moov = box("moov", boxes({mvhd_box(600, 600), sound_trak()}));
    struct Case {
        const char* what;
        ByteVec file;
    };
    // Every case must produce an answer of "none", not an I/O error. For example, an ftyp that
    // claims 1000 bytes runs past the end, so the moov after it is never reached.
    const Case cases[] = {
        {"shorter than a box header", ByteVec{0, 0, 0, 8, 'f', 't'}},
        {"unknown first box, movie after it", boxes({box("abcd", {}), moov})},
        {"ftyp of size 0 covers the file", boxes({W().u32(0).str("ftyp").b, moov})},
        {"no movie box", boxes({box("ftyp", {}), box("mdat", {1, 2, 3})})},
        {"first box smaller than its header", boxes({W().u32(4).str("ftyp").b, moov})},
        {"box after the first smaller than its header",
         boxes({box("ftyp", {}), W().u32(1).str("free").u64(8).b, moov})},
        {"box running past the end hides the movie", boxes({W().u32(1000).str("ftyp").b, moov})},
        {"64-bit size that overflows the offset", boxes({box("ftyp", {}), W().u32(1).str("mdat").u64(~0ull).b, moov})},
        {"movie box truncated", ByteVec(moov.begin(), moov.end() - 1)},
        {"movie box of 64-bit size larger than the file", W().u32(1).str("moov").u64(1ull << 40).zeros(64).b},
        {"fragmented movie", movie_file(boxes({mvhd_box(600, 0), sound_trak(), box("mvex", box("trex", {}))}))},
    };
    for (const Case& c : cases) {
        auto r = mp4::read_traks(dir.write("f.mov", c.file));
        ASSERT_TRUE(r.has_value()) << c.what;
        EXPECT_FALSE(*r) << c.what;
    }
    // Writing "x" is done only to learn the folder's path; "missing.mov" is never created, so the
    // read must fail and name that file.
    auto missing = mp4::read_traks(dir.write("x", {}).parent_path() / "missing.mov");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().text().find("missing.mov"), std::string::npos);
}

TEST(mp4_read_traks, refuses_a_movie_box_above_the_cap_before_reading_it) {
    TempDir dir;
    // A sparse file large enough to hold the claimed box: only the cap stops it.
    const ByteVec head = W().u32(1).str("moov").u64(mp4::max_moov_bytes + 1).b;
    auto r = mp4::read_traks(dir.write("big.mov", head, mp4::max_moov_bytes + 64));
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
}

TEST(mp4_read_traks, reads_the_movie_header_and_the_tables) {
    TempDir dir;
    TrakSpec t;
    t.entry = sound_entry({});
    t.timescale = 44100;
    t.duration = 88200;
    t.stts = {{3, 1024}, {1, 512}};
    t.stsc = {{1, 2}, {2, 1}};
    t.sizes = {10, 11, 12};
    t.chunk_offsets = {0x100000000ull, 7};
    t.co64 = true;
    t.edits = {{100, -1}, {5000000000ull, 1024}};
    t.elst_version = 1;
    // A version 1 mvhd: the first u32 holds version 1 with zero flags, followed by 64-bit creation
    // and modification times, a 32-bit timescale and a 64-bit duration. A duration of 2^33 cannot
    // fit in 32 bits.
    const ByteVec mvhd_v1 =
        box("mvhd", W().u32(0x01000000).u64(3000000000ull).u64(0).u32(90000).u64(1ull << 33).zeros(80).b);
    // An mdat before the movie box and a 64-bit-sized free box: the walk steps over both.
    const ByteVec file = boxes({box("ftyp", {}), W().u32(1).str("free").u64(20).u32(0).b, box("mdat", {1, 2}),
                                box("moov", boxes({mvhd_v1, trak_box(t)}))});
    auto m = read_ok(dir.write("m.mov", file));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->creation, 3000000000ull);
    EXPECT_EQ(m->timescale, 90000u);
    EXPECT_EQ(m->duration, 1ull << 33);
    // file_size must equal the number of bytes written, not the end of the moov box.
    EXPECT_EQ(m->file_size, file.size());
    ASSERT_EQ(m->traks.size(), 1u);
    const mp4::Trak& k = m->traks[0];
    EXPECT_EQ(type_text(k.handler), "soun");
    EXPECT_EQ(type_text(k.entry_type), "twos");
    // The stored sample entry is the entry's body without its own 8-byte box header.
    EXPECT_EQ(k.sample_entry, sound_entry({}));
    EXPECT_EQ(k.timescale, 44100u);
    EXPECT_EQ(k.duration, 88200u);
    ASSERT_EQ(k.stts.size(), 2u);
    EXPECT_EQ(k.stts[1].count, 1u);
    EXPECT_EQ(k.stts[1].delta, 512u);
    ASSERT_EQ(k.stsc.size(), 2u);
    EXPECT_EQ(k.stsc[1].first_chunk, 2u);
    EXPECT_EQ(k.sizes, (std::vector<uint32_t>{10, 11, 12}));
    EXPECT_EQ(k.sample_count, 3u);
    EXPECT_EQ(k.chunk_offsets, (std::vector<uint64_t>{0x100000000ull, 7}));
    ASSERT_EQ(k.edits.size(), 2u);
    EXPECT_EQ(k.edits[0].media_time, -1);
    EXPECT_EQ(k.edits[1].segment_duration, 5000000000ull);
    EXPECT_EQ(k.edits[1].media_time, 1024);
}

TEST(mp4_read_traks, keeps_or_drops_tracks_by_their_boxes) {
    TempDir dir;
    // Overwrites the first letter of every occurrence of the name with 'X'. The box is still
    // there, but under a type the parser does not look for.
    auto trak_without = [](const std::string& drop) {
        TrakSpec t;
        t.entry = sound_entry({});
        ByteVec b = trak_box(t);
        // Renaming a box hides it from the parser.
        for (size_t i = 0; i + 4 <= b.size(); ++i)
            if (std::string(b.begin() + i, b.begin() + i + 4) == drop) b[i] = 'X';
        return b;
    };
    for (const char* name : {"mdia", "mdhd", "hdlr", "minf", "stbl", "stsd"}) {
        // The damaged track comes first and an intact sound_trak second. A count of 1 shows that
        // only the damaged track was dropped.
        auto m = read_ok(dir.write("m.mov", movie_file(boxes({mvhd_box(600, 600), trak_without(name), sound_trak()}))));
        ASSERT_TRUE(m);
        EXPECT_EQ(m->traks.size(), 1u) << "without " << name;
    }
    // An "stsd" with no entry drops the track; one too short to list entries keeps it, entry empty.
    TrakSpec t;
    // The child declares a size of 4, which is below the 8-byte header, so the walk yields no
    // entry and the track is dropped.
    t.stsd_body = W().u32(0).u32(1).u32(4).str("twos").b;  // 16 bytes, the only child's size is impossible
    auto m = read_ok(dir.write("a.mov", movie_file(boxes({mvhd_box(600, 600), trak_box(t)}))));
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->traks.empty());
    t.stsd_body = W().u32(0).u32(1).b;
    // A chunk offset is added so the test shows the tables are still read when the sample entry is
    // empty.
    t.chunk_offsets = {9};
    m = read_ok(dir.write("b.mov", movie_file(boxes({mvhd_box(600, 600), trak_box(t)}))));
    ASSERT_TRUE(m);
    ASSERT_EQ(m->traks.size(), 1u);
    EXPECT_TRUE(m->traks[0].sample_entry.empty());
    EXPECT_EQ(m->traks[0].chunk_offsets, std::vector<uint64_t>{9});
}

TEST(mp4_parse_moov, takes_only_table_entries_that_lie_inside_their_box) {
    // Entry counts far above what the boxes hold: only whole entries inside the body are taken;
    // bodies shorter than their fixed header give empty tables.
    const ByteVec stbl =
        box("stbl", boxes({box("stsd", W().u32(0).u32(1).raw(box("twos", sound_entry({}))).b),
                           box("stts", W().u32(0).u32(0xFFFFFFFF).u32(5).u32(1024).u32(9).b), box("stsc", W().u32(0).b),
                           box("stsz", W().u32(0).u32(0).u32(0xFFFFFFFF).u32(100).u16(1).b),
                           box("co64", W().u32(0).u32(3).u64(1).b), box("stco", W().u32(0).b)}));
    // Version 0 with a count of 9, but the body holds only one whole 12-byte entry (600,
    // 0xFFFFFFFF, 0x10000) and then a stray u32.
    const ByteVec edts = box("edts", box("elst", W().u32(0).u32(9).u32(600).u32(0xFFFFFFFF).u32(0x10000).u32(7).b));
    const ByteVec mdia =
        box("mdia", boxes({box("mdhd", ByteVec(8, 0)), box("hdlr", W().u64(0).str("soun").b), box("minf", stbl)}));
    // Worked counts: the stts body holds one whole (5, 1024) pair and then 4 loose bytes. The stsc
    // body is only 4 bytes, so it has no room for its count. The stsz body has a single whole size
    // of 100, and its stated count of 0xFFFFFFFF is kept as sample_count. The hdlr puts "soun"
    // after 8 zero bytes.
    auto m = mp4::parse_moov(boxes({box("mvhd", ByteVec(31, 1)), box("trak", boxes({edts, mdia}))}), 1000);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->timescale, 0u) << "an mvhd shorter than 32 bytes is ignored";
    ASSERT_EQ(m->traks.size(), 1u);
    const mp4::Trak& k = m->traks[0];
    EXPECT_EQ(k.timescale, 0u) << "an mdhd too short leaves timescale and duration 0";
    ASSERT_EQ(k.stts.size(), 1u);
    EXPECT_EQ(k.stts[0].delta, 1024u);
    EXPECT_TRUE(k.stsc.empty());
    EXPECT_EQ(k.sizes, (std::vector<uint32_t>{100}));
    EXPECT_EQ(k.sample_count, 0xFFFFFFFFu);
    EXPECT_TRUE(k.chunk_offsets.empty()) << "a present stco wins over co64 even when it is too short";
    ASSERT_EQ(k.edits.size(), 1u);
    EXPECT_EQ(k.edits[0].media_time, -1) << "32-bit media times are sign-extended";
}

TEST(mp4_probe, reads_the_generated_movies) {
    struct Case {
        const char* file;
        const char* video;
        const char* audio;
        uint32_t width, height;
        std::optional<std::pair<uint32_t, uint32_t>> fps;
        uint32_t rate, channels;
        std::optional<std::string> creation;
    };
    const Case cases[] = {
        // ffmpeg's MP4 sound entry of mono AAC states 2 channels; the AudioSpecificConfig says 1,
        // as the decoder and ffprobe do.
        {"h264_aac.mp4", "h264", "aac", 64, 48, std::pair{25u, 1u}, 48000, 1, "2024-05-06T07:08:09Z"},
        {"hevc.mp4", "hevc", "", 64, 48, std::pair{30000u, 1001u}, 0, 0, std::nullopt},
        {"ac3.mov", "mpeg4", "ac3", 64, 48, std::pair{25u, 1u}, 44100, 2, std::nullopt},
        {"pcm_s24le.mov", "", "pcm_s24", 0, 0, std::nullopt, 44100, 2, std::nullopt},
        {"tc_25.mov", "mpeg4", "", 64, 48, std::pair{25u, 1u}, 0, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        auto r = mp4::probe(fixture(c.file));
        ASSERT_TRUE(r.has_value()) << c.file;
        ASSERT_TRUE(*r) << c.file;
        const media::Probe& p = **r;
        EXPECT_EQ(p.video_codec, c.video) << c.file;
        EXPECT_EQ(p.audio_codec, c.audio) << c.file;
        // An empty codec string in a case means that stream is absent, so has_video and has_audio
        // must agree with it.
        EXPECT_EQ(p.has_video, *c.video != 0) << c.file;
        EXPECT_EQ(p.has_audio, *c.audio != 0) << c.file;
        EXPECT_EQ(p.width, c.width) << c.file;
        EXPECT_EQ(p.height, c.height) << c.file;
        EXPECT_EQ(p.fps, c.fps) << c.file;
        EXPECT_EQ(p.sample_rate, c.rate) << c.file;
        EXPECT_EQ(p.channels, c.channels) << c.file;
        EXPECT_EQ(p.creation_time, c.creation) << c.file;
        EXPECT_NEAR(p.duration_s, 1.0, 0.05) << c.file;
        // Every fixture is about one second long, and this reader never fills format_name.
        EXPECT_EQ(p.format_name, "") << c.file;
    }
    auto frag = mp4::probe(fixture("fragmented.mp4"));
    ASSERT_TRUE(frag.has_value());
    // The fragmented fixture reads without error, but the answer is "none".
    EXPECT_FALSE(*frag) << "a fragmented movie is left to the next route";
}

TEST(mp4_probe, follows_the_movie_header_and_the_tracks) {
    TempDir dir;
    auto video = [](const std::string& type, std::vector<std::pair<uint32_t, uint32_t>> stts,
                    uint32_t timescale = 30000, uint64_t duration = 0) {
        TrakSpec t;
        t.handler = "vide";
        t.entry_type = type;
        t.entry = video_entry(1920, 1080);
        t.stts = std::move(stts);
        t.timescale = timescale;
        t.duration = duration;
        return trak_box(t);
    };
    struct Case {
        const char* what;
        ByteVec moov_children;
        const char* codec;
        std::optional<std::pair<uint32_t, uint32_t>> fps;
        double duration_s;
        std::optional<std::string> creation;
    };
    // Worked durations: 6000/600 gives 10 s even though the track claims 9/30000. With a movie
    // timescale of 0, the first track has duration 0, so 4000/1000 gives 4 s from the second
    // track; the codec and fps still come from the first, hevc, track. An stts delta of 0 gives no
    // fps.
    const Case cases[] = {
        {"movie duration wins over the tracks", boxes({mvhd_box(600, 6000), video("avc3", {{100, 1001}}, 30000, 9)}),
         "h264", std::pair{30000u, 1001u}, 10.0, std::nullopt},
        {"movie timescale 0: first track with a duration",
         boxes({mvhd_box(0, 6000), video("hvc1", {{10, 1001}, {10, 1000}}, 30000, 0), video("avc1", {}, 1000, 4000)}),
         "hevc", std::pair{30u, 1u}, 4.0, std::nullopt},
        {"unknown video type", boxes({mvhd_box(600, 600), video("hev2", {{5, 0}})}), "other", std::nullopt, 1.0,
         std::nullopt},
        {"creation at the Unix epoch is absent", boxes({mvhd_box(600, 600, 2082844800), video("av01", {})}), "av1",
         std::nullopt, 1.0, std::nullopt},
        {"one second after the epoch", boxes({mvhd_box(600, 600, 2082844801), video("apch", {})}), "prores",
         std::nullopt, 1.0, "1970-01-01T00:00:01Z"},
        {"latest 32-bit creation", boxes({mvhd_box(600, 600, 0xFFFFFFFF), video("mjpa", {})}), "mjpeg", std::nullopt,
         1.0, "2040-02-06T06:28:15Z"},
    };
    for (const Case& c : cases) {
        auto p = probe_bytes(dir, movie_file(c.moov_children));
        ASSERT_TRUE(p) << c.what;
        EXPECT_EQ(p->video_codec, c.codec) << c.what;
        EXPECT_EQ(p->fps, c.fps) << c.what;
        EXPECT_DOUBLE_EQ(p->duration_s, c.duration_s) << c.what;
        EXPECT_EQ(p->creation_time, c.creation) << c.what;
        EXPECT_EQ(p->width, 1920u) << c.what;
        EXPECT_EQ(p->height, 1080u) << c.what;
    }

    // A sound track whose entry is refused leaves room for a later one; a short video entry is passed over.
    TrakSpec bad_sound;
    // An entry with 0 channels is refused, so probe must go on to the next sound track.
    bad_sound.entry = sound_entry({.channels = 0});
    TrakSpec good_sound;
    good_sound.entry_type = "sowt";
    // As 16.16 fixed point, 44100.5 is stored exactly, and rounding that half up is what gives
    // 44101.
    good_sound.entry = sound_entry({.channels = 1, .rate = 44100.5});
    TrakSpec short_video;
    short_video.handler = "vide";
    // A visual entry keeps its picture size at offsets 24 to 27, and 27 bytes end one byte short
    // of the height.
    short_video.entry = ByteVec(27, 0);
    auto p = probe_bytes(
        dir, movie_file(boxes({mvhd_box(600, 600), trak_box(short_video), trak_box(bad_sound), trak_box(good_sound)})));
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->has_video);
    // The "sowt" entry with the default 16 bits is reported as little-endian 16-bit PCM.
    EXPECT_EQ(p->audio_codec, "pcm_s16le");
    EXPECT_EQ(p->sample_rate, 44101u) << "halves round away from zero";
    EXPECT_EQ(p->channels, 1u);

    // Neither usable video nor sound, or no tracks at all: none.
    for (const ByteVec& children : {boxes({mvhd_box(600, 600), trak_box(short_video)}), mvhd_box(600, 600)}) {
        auto r = mp4::probe(dir.write("n.mov", movie_file(children)));
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(*r);
    }
}

TEST(mp4_start_timecode, reads_the_first_timecode_sample) {
    struct Case {
        const char* file;
        std::optional<mp4::Timecode> expected;
    };
    // 01:00:00;02 at 29.97 drop frame is frame 107894; 10:00:00:05 at 25 is frame 900005.
    const Case cases[] = {
        {"tc_df.mov", mp4::Timecode{107894, 30, true}},
        {"tc_25.mov", mp4::Timecode{900005, 25, false}},
        {"h264_aac.mp4", std::nullopt},
    };
    // The file has to read without error in every case, and h264_aac.mp4 has no timecode track, so
    // its inner result is empty.
    for (const Case& c : cases) {
        auto r = mp4::start_timecode(fixture(c.file));
        ASSERT_TRUE(r.has_value()) << c.file;
        ASSERT_EQ(r->has_value(), c.expected.has_value()) << c.file;
        if (!c.expected) continue;
        EXPECT_EQ((*r)->frame, c.expected->frame) << c.file;
        EXPECT_EQ((*r)->fps, c.expected->fps) << c.file;
        EXPECT_EQ((*r)->drop_frame, c.expected->drop_frame) << c.file;
    }
}

TEST(mp4_start_timecode, takes_the_rate_from_the_entry) {
    TempDir dir;
    auto tmcd = [](uint32_t flags, uint32_t time_scale, uint32_t frame_duration, uint8_t frames,
                   std::vector<uint64_t> offsets) {
        TrakSpec t;
        t.handler = "tmcd";
        t.entry_type = "tmcd";
        // Entry layout: 6 reserved bytes, data reference index 1, a reserved u32, then flags, time
        // scale and frame duration, a one-byte frame count and 3 padding bytes.
        t.entry = W().zeros(6).u16(1).u32(0).u32(flags).u32(time_scale).u32(frame_duration).u8(frames).zeros(3).b;
        t.chunk_offsets = std::move(offsets);
        return trak_box(t);
    };
    const ByteVec sample = W().u32(4321).b;
    auto file_with = [&](const ByteVec& trak) {
        ByteVec moov = box("moov", boxes({mvhd_box(600, 600), trak}));
        // The sample sits right after "ftyp" and "moov"; its offset is known only after building,
        // so the track is built with the final offset of the sample: ftyp (8) + moov size.
        return boxes({box("ftyp", {}), moov, sample});
    };
    // The sample offset depends on the moov size, which does not depend on the offset's value.
    const uint64_t at = file_with(tmcd(0, 0, 0, 0, {0})).size() - 4;
    struct Case {
        const char* what;
        ByteVec trak;
        std::optional<uint32_t> fps;
    };
    const Case cases[] = {
        {"frame count 0: rounded time scale over frame duration", tmcd(0, 30000, 1001, 0, {at}), 30},
        {"stated frame count", tmcd(1, 2500, 100, 24, {at}), 24},
        {"frame duration 0", tmcd(0, 30000, 0, 0, {at}), std::nullopt},
        {"rounds to 0 frames", tmcd(0, 1, 1001, 0, {at}), std::nullopt},
        {"no chunk", tmcd(0, 25, 1, 0, {}), std::nullopt},
    };
    for (const Case& c : cases) {
        auto r = mp4::start_timecode(dir.write("t.mov", file_with(c.trak)));
        ASSERT_TRUE(r.has_value()) << c.what;
        ASSERT_EQ(r->has_value(), c.fps.has_value()) << c.what;
        if (c.fps) {
            EXPECT_EQ((*r)->fps, *c.fps) << c.what;
            EXPECT_EQ((*r)->frame, 4321u) << c.what;
        }
    }
    // A timecode sample past the end of the file is a read error, not a made-up frame.
    auto r = mp4::start_timecode(dir.write("t.mov", file_with(tmcd(0, 25, 1, 0, {at + 2}))));
    EXPECT_FALSE(r.has_value());
}

TEST(mp4_parse_moov, survives_corrupted_movie_boxes) {
    // Seeded random damage to a real movie box: every call must return without touching memory
    // outside the box (the sanitizer builds check) and without allocating beyond the input's reach.
    std::ifstream f(fixture("h264_aac.mp4"), std::ios::binary);
    const ByteVec file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto moov = mp4::find_child(file, mp4::fourcc("moov"));
    ASSERT_TRUE(moov);
    const ByteVec original(moov->begin(), moov->end());
    std::mt19937 rng(1234);
    // Each of the 3000 rounds overwrites 1 to 8 bytes, about a quarter of them with 0xFF to
    // inflate sizes and counts. Every third round also cuts the body to a random shorter length,
    // which may be zero.
    for (int round = 0; round < 3000; ++round) {
        ByteVec body = original;
        const int flips = 1 + static_cast<int>(rng() % 8);
        for (int i = 0; i < flips; ++i) {
            const size_t at = rng() % body.size();
            body[at] = rng() % 4 == 0 ? 0xFF : static_cast<uint8_t>(rng());
        }
        if (round % 3 == 0) body.resize(rng() % body.size());
        auto m = mp4::parse_moov(body, file.size());
        // Rejecting the damaged box is fine; only the results that are accepted are checked.
        if (!m) continue;
        // The AAC config is parsed only to check that it does not crash on damaged data, so its
        // result is discarded.
        for (const auto& t : m->traks)
            if (auto info = mp4::audio_info(t); info && info->kind.aac_config())
                (void)mp4::audio_specific_config(*info->kind.aac_config());
        if (auto a = mp4::audio_track(*m)) {
            // Each sample and region taken from an accepted box must end within the file's real
            // size.
            for (const auto& s : a->samples) ASSERT_LE(s.offset + s.size, file.size());
            for (const auto& r : a->regions) ASSERT_LE(r.offset + r.len, file.size());
        }
    }
}

TEST(mp4_read_traks, answers_truncated_movies_without_errors) {
    // Cut at many lengths, with the movie box before and after the media data: every call
    // answers "none" or a result, never an I/O error or a crash.
    TempDir dir;
    for (const char* name : {"h264_aac.mp4", "tc_df.mov", "pcm_s16le.mov"}) {
        std::ifstream f(fixture(name), std::ios::binary);
        const ByteVec file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // The same movie with the movie box moved in front of the media data (offsets kept: the
        // positions are only checked against the file, not read).
        ByteVec front;
        // Prepends an ftyp and a copy of the moov box in front of the entire original file, so
        // that a cut keeps the movie and loses the media data.
        for (const auto& b : mp4::children(file))
            if (b.type == mp4::fourcc("moov"))
                front = boxes({box("ftyp", {}), box("moov", ByteVec(b.body.begin(), b.body.end()))});
        front.insert(front.end(), file.begin(), file.end());
        for (const ByteVec* whole : std::initializer_list<const ByteVec*>{&file, &front}) {
            // The step of 1 + size/61 gives about 61 cut lengths per file, starting at zero bytes.
            for (size_t len = 0; len < whole->size(); len += 1 + whole->size() / 61) {
                const auto p =
                    dir.write("cut.mov", ByteVec(whole->begin(), whole->begin() + static_cast<ptrdiff_t>(len)));
                auto probe = mp4::probe(p);
                auto audio = mp4::audio_track(p);
                EXPECT_TRUE(probe.has_value()) << name << " cut at " << len;
                EXPECT_TRUE(audio.has_value()) << name << " cut at " << len;
                if (audio && *audio) {
                    // Regions taken from a cut file must end within the bytes that were actually
                    // written.
                    for (const auto& r : (*audio)->regions) EXPECT_LE(r.offset + r.len, len) << name;
                }
            }
        }
    }
}

}  // namespace mp4_cases
