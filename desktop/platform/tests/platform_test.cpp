/*
 * Tests the drop and opener functions, two of them against real processes. The URI-list, glob and
 * URL checks are tables of inputs against expected outputs, and the globs are also run through
 * fnmatch. The reveal test starts a private dbus-daemon, points DBUS_SESSION_BUS_ADDRESS at it,
 * and serves ShowItems on a thread that records the URIs it receives. The restart test forks a
 * child that execs a shell script, which writes down its arguments and open descriptors for the
 * parent to read.
 */
#include "db_test_util.hpp"

#include "quillet/platform/drop.hpp"
#include "quillet/platform/opener.hpp"

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace quillet::platform {
namespace {

namespace fs = std::filesystem;

// Each row's name is streamed into its expectation, so a failure names the row.
TEST(drop, uri_lists_become_local_paths) {
    struct Case {
        const char* name;
        const char* list;
        std::vector<fs::path> paths;
    };
    // The last rows cover rejection: a host other than localhost, "%00", the non-hex "%zz" and the
    // cut-short "%4" each drop their line, while escaped shell characters decode to plain bytes.
    const std::vector<Case> cases = {
        {"plain and CRLF",
         "file:///home/u/A001.MOV\r\nfile:///home/u/B.wav\r\n",
         {"/home/u/A001.MOV", "/home/u/B.wav"}},
        {"percent-encoded space and UTF-8",
         "file:///media/u/Day%201/%C3%89t%C3%A9.wav",
         {"/media/u/Day 1/\xC3\x89t\xC3\xA9.wav"}},
        {"localhost host", "FILE://localhost/tmp/x.mov", {"/tmp/x.mov"}},
        {"comments and blank lines", "# copied\n\nfile:///a\n", {"/a"}},
        {"other schemes dropped", "https://example.org/a.mov\nsmb://nas/share/a.mov\nfile:///b", {"/b"}},
        {"other host dropped", "file://nas/share/a.mov", {}},
        {"NUL and bad escapes dropped", "file:///a%00b\nfile:///c%zz\nfile:///d%4", {}},
        {"quote, dollar and parentheses kept literally", "file:///t/%24(touch%20x)%22.wav", {"/t/$(touch x)\".wav"}},
    };
    for (const auto& c : cases) EXPECT_EQ(paths_from_uri_list(c.list), c.paths) << c.name;
    // 10.5*2 and 20*2 are exact in double, so EXPECT_EQ compares them directly.
    const auto p = to_physical({10.5, 20}, 2);
    EXPECT_EQ(p.x, 21);
    EXPECT_EQ(p.y, 40);
    EXPECT_EQ(to_physical({3, 4}, 0).x, 3) << "an unknown scale counts as 1";
}

TEST(drop, chooser_globs_match_either_case) {
    EXPECT_EQ(case_insensitive_glob("mov"), "*.[mM][oO][vV]");
    EXPECT_EQ(case_insensitive_glob("mp4"), "*.[mM][pP]4");
    EXPECT_EQ(case_insensitive_glob("a*b"), "*.[aA][*][bB]");
    const std::string g = case_insensitive_glob("mov");
    // fnmatch with flags 0 is case-sensitive, so only the brackets let "A001.MOV" and "x.Mov"
    // match; "a001.mov.txt" fails because the pattern must match up to the end of the name.
    for (const char* name : {"A001.MOV", "a001.mov", "x.Mov"}) EXPECT_EQ(fnmatch(g.c_str(), name, 0), 0) << name;
    for (const char* name : {"a001.mp4", "a001.mov.txt"}) EXPECT_NE(fnmatch(g.c_str(), name, 0), 0) << name;
}

TEST(opener, only_web_mail_and_phone_links) {
    for (const char* ok :
         {"https://quillet.dev/help", "HTTP://example.org", "mailto:support@quillet.dev", "tel:+4930123"})
        EXPECT_TRUE(is_openable_url(ok)) << ok;
    // The bad entries fail at different checks: no colon ("http//x", a bare path), a scheme other
    // than the four, no host after "https:", or a control character.
    for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "https:", "https:///x", "smb://nas",
                            "", "http//x", "https://x\ny", "quillet://x", "data:text/html,x", "/usr/bin/xterm"})
        EXPECT_FALSE(is_openable_url(bad)) << bad;
    EXPECT_EQ(open_url("file:///etc/passwd").error(), "refused URL");
    // Quotes, '$' and parentheses are escaped along with the space.
    EXPECT_EQ(file_uri("/a b/$(x)\"'.wav"), "file:///a%20b/%24%28x%29%22%27.wav");
}

// A session bus of our own with a stand-in file manager that records what it is asked to show.
TEST(opener, reveal_asks_the_file_manager_over_dbus) {
    testing::TempDir dir;
    int out[2];
    // The spawn action duplicates the write end onto the daemon's stdout; the parent then closes
    // its copy so the read loop sees end-of-file if the daemon exits without printing.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t daemon = -1;
    ASSERT_EQ(::posix_spawnp(&daemon, "dbus-daemon", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string address;
    char ch;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') address += ch;
    ::close(out[0]);
    // The address is the first line the daemon prints; setting the variable makes g_bus_get_sync,
    // in this test and in reveal_item, connect to this daemon.
    ASSERT_FALSE(address.empty());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    // The stand-in service runs its own main context on a thread.
    GMainContext* ctx = g_main_context_new();
    // The loop runs on its own context, which the thread pushes as its default so the service
    // connection's method calls are dispatched there.
    GMainLoop* loop = g_main_loop_new(ctx, FALSE);
    std::vector<std::string> shown;
    std::mutex shown_mutex;
    std::thread service([&] {
        g_main_context_push_thread_default(ctx);
        GError* err = nullptr;
        // A connection opened by address, apart from the shared session connection that the probe
        // and reveal_item use.
        GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
        static const char xml[] =
            "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
            "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup' direction='in'/>"
            "</method></interface></node>";
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
        static GDBusInterfaceVTable vtable{};
        // A lambda without captures converts to the C function pointer GDBus expects, so the list
        // and mutex reach it through the user pointer; each "&s" string is copied into the vector
        // before the iterator is freed.
        vtable.method_call = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                GVariant* params, GDBusMethodInvocation* inv, gpointer user) {
            auto* record = static_cast<std::pair<std::vector<std::string>*, std::mutex*>*>(user);
            GVariantIter* iter = nullptr;
            const gchar* startup = nullptr;
            g_variant_get(params, "(as&s)", &iter, &startup);
            const gchar* uri = nullptr;
            std::lock_guard lock(*record->second);
            while (g_variant_iter_next(iter, "&s", &uri)) record->first->push_back(uri);
            g_variant_iter_free(iter);
            // Returning an empty value completes the call, so reveal_item's synchronous call gets
            // a reply.
            g_dbus_method_invocation_return_value(inv, nullptr);
        };
        // The pair lives on the heap until the loop stops and is deleted after g_main_loop_run
        // returns.
        auto* record = new std::pair<std::vector<std::string>*, std::mutex*>(&shown, &shown_mutex);
        g_dbus_connection_register_object(conn, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, record,
                                          nullptr, nullptr);
        // Claims the file manager's name so calls to it reach this connection; the reply is
        // discarded, and ownership is confirmed by the polling below.
        GVariant* r =
            g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                        nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (r) g_variant_unref(r);
        g_main_loop_run(loop);
        g_object_unref(conn);
        g_dbus_node_info_unref(info);
        delete record;
        g_main_context_pop_thread_default(ctx);
    });
    // Wait until the name is owned (the service thread may not have asked yet).
    GDBusConnection* probe = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(probe, nullptr);
    bool owned = false;
    // Polls NameHasOwner up to 500 times, yielding between tries, until the service thread holds
    // the name.
    for (int i = 0; i < 500 && !owned; ++i) {
        GVariant* r =
            g_dbus_connection_call_sync(probe, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "NameHasOwner", g_variant_new("(s)", "org.freedesktop.FileManager1"),
                                        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
        if (r) {
            gboolean has = FALSE;
            g_variant_get(r, "(b)", &has);
            g_variant_unref(r);
            owned = has;
        }
        if (!owned) std::this_thread::yield();
    }
    ASSERT_TRUE(owned);

    // The name holds quotes and shell syntax; it must arrive intact, and no "pwned" file may
    // appear, which shows it travelled only as data.
    const fs::path file = dir.path() / "it's $(touch pwned) \"x\".wav";
    testing::write_file(file, 4);
    auto r = reveal_item(file);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    {
        std::lock_guard lock(shown_mutex);
        ASSERT_EQ(shown.size(), 1u);
        // The service received exactly the URI that file_uri builds, and GLib's own decoding turns
        // it back into the same path.
        EXPECT_EQ(shown[0], file_uri(file));
        gchar* back = g_filename_from_uri(shown[0].c_str(), nullptr, nullptr);
        EXPECT_EQ(std::string(back ? back : ""), file.string());
        g_free(back);
    }
    EXPECT_FALSE(fs::exists(dir.path() / "pwned")) << "nothing ran";
    EXPECT_FALSE(fs::exists("pwned"));
    // A relative path is refused before the bus is contacted.
    EXPECT_FALSE(reveal_item("relative.wav"));

    // The wakeup makes the thread's blocked iteration return so run sees the quit; the join comes
    // before the loop and context it uses are released.
    g_main_loop_quit(loop);
    g_main_context_wakeup(ctx);
    service.join();
    g_main_loop_unref(loop);
    g_main_context_unref(ctx);
    g_object_unref(probe);
    ::kill(daemon, SIGTERM);
    ::waitpid(daemon, nullptr, 0);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST(opener, restart_runs_the_program_again_with_its_arguments) {
    testing::TempDir dir;
    const fs::path stand_in = dir.path() / "stand-in";
    const fs::path record = dir.path() / "args";
    {
        // The script writes each argument on its own line into the record, then lists its own open
        // descriptors from /proc into a second file.
        std::ofstream s(stand_in);
        s << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << record.string() << "\"\n"
          << "ls /proc/$$/fd > \"" << record.string() << ".fds\"\n";
    }
    // owner_all gives the execute bit that execv needs.
    fs::permissions(stand_in, fs::perms::owner_all);
    char a0[] = "quillet", a1[] = "--data", a2[] = "two words";
    char* argv[] = {a0, a1, a2};
    save_arguments(3, argv);
    // restart replaces the calling process, so it runs in a forked child; exit code 126 marks a
    // failed setup and 127 a restart that returned, apart from the script's 0.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A descriptor some library opened without close-on-exec: the new program must not hold it.
        if (::dup2(::open("/dev/null", O_RDONLY), 57) != 57) ::_exit(126);
        restart(saved_arguments(), stand_in);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::ifstream in(record);
    std::stringstream text;
    text << in.rdbuf();
    // argv[0] does not appear in "$@", and "two words" arriving as one line shows the arguments
    // are passed without word splitting.
    EXPECT_EQ(text.str(), "--data\ntwo words\n");
    std::ifstream fds(record.string() + ".fds");
    std::vector<std::string> open;
    for (std::string fd; std::getline(fds, fd);) open.push_back(fd);
    // Descriptor 0 stays open while 57 is gone, so only descriptors from 3 up were closed by the
    // exec.
    EXPECT_THAT(open, ::testing::Contains("0"));
    EXPECT_THAT(open, ::testing::Not(::testing::Contains("57")));
    // An exec of a missing file fails and returns, so restart gives an error text in this process.
    EXPECT_NE(restart({"x"}, dir.path() / "missing"), "");
}

}  // namespace
}  // namespace quillet::platform
