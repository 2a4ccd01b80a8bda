// The program killed with -9 in the middle of an export (quillet_cmd in a subprocess, its ffmpeg
// a stand-in that holds still until released): the ffmpeg it started ends with it, and the
// next start fails the export row and removes the partial files it left.
#include "quillet/jobs/export.hpp"

#include "state_test_util.hpp"
#include "tool_test_util.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace quillet {
namespace {

namespace fs = std::filesystem;
using testing::quoted;

// A child process with a pipe on its standard input; killed at the end if still running.
class Runner {
  public:
    Runner(const fs::path& program, const fs::path& data, const fs::path& log) {
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], STDIN_FILENO);
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out >= 0) {
                ::dup2(out, STDOUT_FILENO);
                ::dup2(out, STDERR_FILENO);
            }
            ::execl(program.c_str(), program.c_str(), data.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        input_ = in[1];
    }
    ~Runner() {
        if (input_ >= 0) ::close(input_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    void send(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Ends the input and waits for the program's own end; its exit status.
    int finish() {
        ::close(input_);
        input_ = -1;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }
    void kill_hard() {
        ASSERT_EQ(::kill(pid_, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
        EXPECT_TRUE(WIFSIGNALED(status));
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int input_ = -1;
};

class killed_export : public testing::StateFixture {
  protected:
    // A synced camera and recorder, and an ffmpeg stand-in that answers the version question;
    // else it starts its output (the last argument), tells its pid and waits for a writer on the
    // hold fifo, which never comes: only a signal ends it.
    void SetUp() override {
        StateFixture::SetUp();
        const fs::path fixtures = fs::path(QUILLET_FIXTURE_DIR) / "export";
        ASSERT_EQ(::mkfifo(pid_fifo().c_str(), 0600), 0);
        ASSERT_EQ(::mkfifo((dir.path() / "hold.fifo").c_str(), 0600), 0);
        ffmpeg = testing::write_script(
            dir.path() / "bin" / "ffmpeg",
            "case \"$1\" in -version) " + std::string(testing::prints_version_71) + "; exit 0;; esac\n" +
                "for a; do last=$a; done\n[ \"$last\" = - ] || echo partial > \"$last\"\n" + "echo $$ > " +
                quoted(pid_fifo()) + "\nexec cat " + quoted(dir.path() / "hold.fifo"));
        project = add_project();
        exec(
            "INSERT INTO track(id,project_id,name,kind,sort_order) VALUES ('tc',?1,'Cam','video',0),"
            "('tr',?1,'Zoom','audio',1)",
            project);
        exec(
            "INSERT INTO clip(id,track_id,file_path,display_name,kind,duration_s,sort_order,sync_status,"
            "sync_offset_s,sample_rate,channels,fps_num,fps_den,width,height) VALUES "
            "('rec','tr',?1,'rec.wav','audio',12,0,'synced',0,48000,1,NULL,NULL,0,0),"
            "('cam','tc',?2,'cam_a.mov','video',3,0,'synced',4,48000,1,25,1,64,48)",
            (fixtures / "rec.wav").string(), (fixtures / "cam_a.mov").string());
    }
    fs::path pid_fifo() const { return dir.path() / "pid.fifo"; }
    fs::path out() const { return dir.path() / "out"; }
    // The stand-in's pid, once it runs (blocks until then), and a pidfd that becomes readable
    // when it ends.
    std::pair<pid_t, int> started_tool() {
        pid_t tool = -1;
        std::ifstream pid_in(pid_fifo());
        pid_in >> tool;
        if (tool <= 0) return {-1, -1};
        return {tool, static_cast<int>(::syscall(SYS_pidfd_open, tool, 0))};
    }
    // Whether the process behind pidfd ended within a generous bound that only keeps a failing
    // run from hanging; kills it when not.
    static bool ended(pid_t tool, int pidfd) {
        pollfd p{pidfd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 60'000);
        ::close(pidfd);
        if (ready != 1) ::kill(tool, SIGKILL);
        return ready == 1;
    }
    fs::path ffmpeg;
    std::string project;
};

TEST_F(killed_export, its_ffmpeg_ends_with_it_and_the_next_start_removes_the_partial_files) {
    exec("INSERT OR REPLACE INTO preference(key,value) VALUES ('ffmpeg_path',?1)", ffmpeg.string());
    const fs::path out = this->out();
    state.reset();

    {
        Runner runner(QUILLET_CMD, data(), dir.path() / "run1.log");
        runner.send(fmt::format(R"(export_start {{"projectId":"{}","format":"video_files","options":)"
                                R"({{"replaced_audio":false,"multicam":false,"color_unsynced":false,)"
                                R"("unsynced_to_end":false,"output_dir":"{}"}}}})",
                                project, out.string()));
        const auto [tool, pidfd] = started_tool();
        ASSERT_GE(pidfd, 0) << testing::read_text(dir.path() / "run1.log");
        runner.kill_hard();
        EXPECT_TRUE(ended(tool, pidfd)) << "ffmpeg outlived the killed program";
    }
    // The export's partial file is there until the next start.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(out)) left.push_back(e.path().filename().string());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with(std::string(jobs::partial_prefix))) << left[0];

    open();
    EXPECT_EQ(scalar("SELECT status || ' ' || error FROM export"), "failed err.interrupted");
    EXPECT_TRUE(fs::is_empty(out));
}

// Killed while ffmpeg decodes a clip for its analysis: ffmpeg ends with it, and adding the same
// media again after the restart finishes the analysis (nothing new is inserted).
TEST_F(killed_export, an_analysis_killed_midway_is_finished_when_the_media_is_added_again) {
    exec("DELETE FROM clip");
    exec("INSERT OR REPLACE INTO preference(key,value) VALUES ('ffmpeg_path',?1)", ffmpeg.string());
    state.reset();
    // Its sound only ffmpeg decodes.
    const fs::path take = dir.path() / "card" / "ac3.mov";
    fs::create_directories(take.parent_path());
    fs::copy_file(fs::path(QUILLET_FIXTURE_DIR) / "prepare" / "ac3.mov", take);
    const std::string add =
        fmt::format(R"(media_add {{"projectId":"{}","paths":["{}"],"targetTrack":null,"oneSource":true,)"
                    R"("defaultName":null,"includeProxies":false}})",
                    project, take.parent_path().string());
    {
        Runner runner(QUILLET_CMD, data(), dir.path() / "run1.log");
        runner.send(add);
        const auto [tool, pidfd] = started_tool();
        ASSERT_GE(pidfd, 0) << testing::read_text(dir.path() / "run1.log");
        runner.kill_hard();
        EXPECT_TRUE(ended(tool, pidfd)) << "ffmpeg outlived the killed program";
    }
    // The real ffmpeg from now on.
    testing::write_script(ffmpeg, "exec ffmpeg \"$@\"");
    {
        Runner runner(QUILLET_CMD, data(), dir.path() / "run2.log");
        runner.send(add);
        runner.send("wait");
        const int status = runner.finish();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testing::read_text(dir.path() / "run2.log");
    }
    open();
    EXPECT_EQ(scalar("SELECT count(*) FROM clip"), "1");
    EXPECT_EQ(scalar("SELECT count(*) FROM temp_file tf JOIN clip cl ON cl.id=tf.clip_id WHERE tf.kind='features' "
                     "AND cl.has_audio=1"),
              "1")
        << testing::read_text(dir.path() / "run2.log");
}

// A cancel ends the ffmpeg the export waits for at once, not when it would have finished; the
// half-written output goes and the row says cancelled.
TEST_F(killed_export, a_cancel_ends_the_running_ffmpeg_threaded) {
    open(testing::search_in({ffmpeg.parent_path()}));
    ASSERT_TRUE(state->tools().ffmpeg);
    auto ctx = jobs::create_job(state, events, project, jobs::kind_export, "{}");
    ASSERT_TRUE(ctx) << ctx.error();
    const std::string job_id = ctx->job_id;
    const CancelFlag cancel = ctx->cancel;
    ExportOptions options;
    options.output_dir = out().string();
    jobs::run_export_job(threads, std::move(*ctx), "video_files", options);
    const auto [tool, pidfd] = started_tool();
    ASSERT_GE(pidfd, 0);
    cancel->store(true);
    const auto done = events->wait_done(job_id);
    EXPECT_EQ(done["cancelled"], true) << done.dump();
    EXPECT_TRUE(ended(tool, pidfd));
    EXPECT_EQ(scalar("SELECT status || ' ' || error FROM export"), "failed err.cancelled");
    EXPECT_TRUE(fs::is_empty(out()));
}

}  // namespace
}  // namespace quillet
