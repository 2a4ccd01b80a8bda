#include "media/types.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

using media::MediaError;

TEST(media_error, display_texts) {
    struct Case {
        MediaError e;
        const char* text;
    };
    const Case cases[] = {
        {MediaError::needs_ffmpeg(), "needs_ffmpeg"},
        {MediaError::tool_failed("a\nb\r\n", 1), "tool exited with 1: b"},
        {MediaError::tool_failed("", 1), "tool exited with 1: "},
        // A blank line before the final line end is the last line.
        {MediaError::tool_failed("a\n\n", 2), "tool exited with 2: "},
        {MediaError::tool_failed("killed", -1), "tool exited with -1: killed"},
        // A "\r" is dropped only right before a "\n".
        {MediaError::tool_failed("x\r", 1), "tool exited with 1: x\r"},
        {MediaError::tool_failed("a\r\r\n", 1), "tool exited with 1: a\r"},
        {MediaError::tool_failed("one\r\ntwo", 1), "tool exited with 1: two"},
        {MediaError::spawn("No such file or directory"), "could not run ffmpeg/ffprobe: No such file or directory"},
        {MediaError::no_streams(), "no usable audio or video stream"},
        {MediaError::parse("bad json"), "could not parse tool output: bad json"},
        {MediaError::io("/m/a.wav: Permission denied"), "/m/a.wav: Permission denied"},
        {MediaError::cancelled(), "cancelled"},
        // A write that filled the disk or the quota names the output's folder; other write and read
        // errors name the file, with the system's words.
        {MediaError::write_failed(std::make_error_code(std::errc::no_space_on_device), "/out/a.wav"),
         "No space left on device: /out"},
        {MediaError::write_failed(std::error_code(EDQUOT, std::generic_category()), "/out/a.wav"),
         "No space left on device: /out"},
        {MediaError::write_failed(std::make_error_code(std::errc::permission_denied), "/out/a.wav"),
         "/out/a.wav: Permission denied"},
        {MediaError::read_failed(std::make_error_code(std::errc::io_error), "/in/r.wav"),
         "/in/r.wav: Input/output error"},
        // ffmpeg said why somewhere before its last line.
        {MediaError::tool_write_failed(
             MediaError::tool_failed("av_interleaved_write_frame(): No space left on device\nError closing file\n", 1),
             "/out/a.mov"),
         "No space left on device: /out"},
        {MediaError::tool_write_failed(MediaError::tool_failed("Invalid data found\n", 1), "/nonexistent/a.mov"),
         "tool exited with 1: Invalid data found"},
        {MediaError::tool_write_failed(MediaError::needs_ffmpeg(), "/out/a.mov"), "needs_ffmpeg"},
        // ffmpeg could not make the output: the file and the system's reason, as a writer of ours.
        {MediaError::tool_write_failed(
             MediaError::tool_failed("[out#0/mov @ 0x5] Error opening output /ro/a.mov: Read-only file system\n"
                                     "Error opening output files: Read-only file system\n",
                                     1),
             "/ro/a.mov"),
         "/ro/a.mov: Read-only file system"},
        // A reason that names another file (the input) stays the program's.
        {MediaError::tool_write_failed(MediaError::tool_failed("/in/b.mov: Permission denied\n", 1), "/out/a.mov"),
         "tool exited with 1: /in/b.mov: Permission denied"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.e.text(), c.text);
}

TEST(media_error, utf8_lossy_replaces_invalid_sequences) {
    EXPECT_EQ(media::utf8_lossy("plain"), "plain");
    EXPECT_EQ(media::utf8_lossy("caf\xC3\xA9"), "caf\xC3\xA9");
    EXPECT_EQ(media::utf8_lossy("a\xFF"
                                "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(media::utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");                              // truncated sequence
    EXPECT_EQ(media::utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}
