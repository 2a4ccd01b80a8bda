/*
 * Tests the bridge between the page and the core. It covers how a posted call is parsed or
 * refused, and how answers and events become JSON text and GVariant arguments rather than script
 * source. It also checks what the start-up script embeds. With real threads, it checks that
 * MainLoopEventSink hands events to the thread iterating its context, in submission order and
 * stamped with send times, and that WorkerPool runs every task even after one throws.
 */
#include "bridge.hpp"
#include "main_loop.hpp"
#include "worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quillet::shell {
namespace {

TEST(bridge, calls_are_read_from_the_posted_text) {
    // args arrives as a JSON string holding an object and is parsed in turn; a missing id reads as
    // 0.
    auto c = parse_call(R"({"name":"media_add","args":"{\"projectId\":\"p\",\"paths\":[\"/a\"]}"})");
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->name, "media_add");
    EXPECT_EQ(c->args["paths"][0], "/a");
    EXPECT_EQ(c->id, 0);
    auto no_args = parse_call(R"({"id":42,"name":"app_info"})");
    ASSERT_TRUE(no_args);
    EXPECT_EQ(no_args->id, 42);
    EXPECT_TRUE(no_args->args.is_object() && no_args->args.empty());
    // Refused in turn: an empty text, a non-object, a missing or non-string name, args given as an
    // object or as broken JSON, and an id that is a string or not a whole number.
    for (const char* bad : {"", "[]", "{}", R"({"name":5})", R"({"name":"x","args":{}})", R"({"name":"x","args":"{"})",
                            R"({"id":"7","name":"x"})", R"({"id":1.5,"name":"x"})"})
        EXPECT_FALSE(parse_call(bad)) << bad;
}

TEST(bridge, answers_carry_a_value_or_the_refusal_text) {
    EXPECT_EQ(reply_text(nlohmann::ordered_json{{"a", 1}}), R"({"ok":true,"value":{"a":1}})");
    EXPECT_EQ(reply_text(std::unexpected(std::string("err.job_running"))), R"({"ok":false,"error":"err.job_running"})");
    // Invalid UTF-8 from a path still gives an answer.
    EXPECT_EQ(reply_text(nlohmann::ordered_json("a\xff")), "{\"ok\":true,\"value\":\"a\xEF\xBF\xBD\"}");
}

TEST(bridge, event_payloads_are_arguments_never_script_text) {
    const std::string nasty = R"({"text":"</script><script>alert(1)</script>\"'\\`${x}"})";
    const std::string body(event_function_body());
    // The fixed function text has no script tag in it; the payload reaches the page only as an
    // argument.
    EXPECT_EQ(body.find("script>"), std::string::npos);
    // The ref-sink takes the floating reference, so the single unref below frees it. The time goes
    // in as microseconds and comes out as milliseconds: 1700000000123456 becomes
    // 1700000000123.456.
    GVariant* args = g_variant_ref_sink(event_arguments("job:progress", nasty, 1'700'000'000'123'456));
    const char* payload = nullptr;
    const char* name = nullptr;
    double at_ms = 0;
    ASSERT_TRUE(g_variant_lookup(args, "payload", "&s", &payload));
    ASSERT_TRUE(g_variant_lookup(args, "name", "&s", &name));
    ASSERT_TRUE(g_variant_lookup(args, "at", "d", &at_ms));
    EXPECT_EQ(std::string(payload), nasty);
    EXPECT_EQ(std::string(name), "job:progress");
    EXPECT_DOUBLE_EQ(at_ms, 1'700'000'000'123.456);
    g_variant_unref(args);
    // A later answer travels the same way: its text is an argument beside the call's id.
    const std::string answer_body(answer_function_body());
    EXPECT_EQ(answer_body.find("script>"), std::string::npos);
    // The answer text is a whole reply, so the page parses it and reads value, as the lines below
    // do.
    GVariant* answer = g_variant_ref_sink(answer_arguments(7, reply_text(nlohmann::ordered_json(nasty))));
    gint64 id = 0;
    const char* text = nullptr;
    ASSERT_TRUE(g_variant_lookup(answer, "id", "x", &id));
    ASSERT_TRUE(g_variant_lookup(answer, "answer", "&s", &text));
    EXPECT_EQ(id, 7);
    EXPECT_EQ(nlohmann::json::parse(text)["value"], nasty);
    g_variant_unref(answer);
    // The start-up script carries only this run's fixed values.
    const std::string script = bootstrap_script({"1.1.6", "http://127.0.0.1:1234/abcd"});
    EXPECT_NE(script.find(R"(const config = {"version":"1.1.6","mediaBase":"http://127.0.0.1:1234/abcd"};)"),
              std::string::npos);
    EXPECT_NE(script.find("platform: 'linux'"), std::string::npos);
}

TEST(bridge_threaded, events_from_worker_threads_reach_the_main_context_in_order) {
    // A private context, and the process's default one as the application uses it: the workers
    // post before the loop runs, when the default context is free for any thread to take.
    for (const bool default_context : {false, true}) {
        SCOPED_TRACE(default_context ? "default context" : "private context");
        // The default context is referenced too, so the unref below is balanced in both cases.
        GMainContext* ctx = default_context ? g_main_context_ref(g_main_context_default()) : g_main_context_new();
        // Only the private context is pushed as this thread's default; it is popped again after
        // the loop.
        if (!default_context) g_main_context_push_thread_default(ctx);
        const auto main_thread = std::this_thread::get_id();
        std::vector<std::string> got;  // touched only on this thread
        std::atomic<bool> off_thread = false;
        int64_t last_emitted_us = 0;
        bool times_in_order = true;
        const int64_t before_us = g_get_real_time();
        // The callback drops and flags any call off the test's thread; off_thread is atomic
        // because such a call would come from the worker.
        auto sink =
            std::make_shared<MainLoopEventSink>(ctx, [&](const std::string& n, const std::string& p, int64_t at) {
                if (std::this_thread::get_id() != main_thread) {
                    off_thread = true;
                    return;
                }
                // at is in microseconds, like g_get_real_time: each time must be no earlier than
                // the previous one or than the start of the test.
                times_in_order = times_in_order && at >= last_emitted_us && at >= before_us;
                last_emitted_us = at;
                got.push_back(n + " " + p);
            });
        {
            WorkerPool pool(1);  // one worker keeps the order of submission
            for (int i = 0; i < 50; ++i)
                pool.submit([sink, i] { sink->emit("job:progress", nlohmann::ordered_json{{"i", i}}); });
        }
        // Non-blocking iterations until none dispatches anything deliver the queued events on this
        // thread.
        while (g_main_context_iteration(ctx, FALSE)) {
        }
        if (!default_context) g_main_context_pop_thread_default(ctx);
        g_main_context_unref(ctx);
        EXPECT_FALSE(off_thread);
        ASSERT_EQ(got.size(), 50u);
        EXPECT_EQ(got.front(), R"(job:progress {"i":0})");
        EXPECT_EQ(got.back(), R"(job:progress {"i":49})");
        // Each carries the time it was sent, for the page's event-to-paint measure.
        EXPECT_TRUE(times_in_order);
        EXPECT_LE(last_emitted_us, g_get_real_time());
    }
}

TEST(worker_pool_threaded, runs_every_task_and_survives_a_throwing_one) {
    std::atomic<int> done{0};
    {
        WorkerPool pool(3);
        // Queued ahead of the counted tasks; the worker that runs it logs the failure and keeps
        // taking tasks.
        pool.submit([] { throw std::runtime_error("boom"); });
        // The tasks capture done by reference; the pool's destructor at the closing brace runs
        // every queued task before done is read.
        for (int i = 0; i < 100; ++i) pool.submit([&] { done.fetch_add(1); });
    }
    EXPECT_EQ(done.load(), 100);
}

}  // namespace
}  // namespace quillet::shell
