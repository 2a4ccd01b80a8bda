#include "shell.hpp"

#include "app_config.hpp"
#include "assets.hpp"
#include "bridge.hpp"
#include "display_gl.hpp"
#include "main_loop.hpp"
#include "media_server.hpp"
#include "permissions.hpp"
#include "rendering.hpp"
#include "single_instance.hpp"
#include "worker_pool.hpp"

#include "quillet/commands/handler.hpp"
#include "quillet/database/db.hpp"
#include "quillet/file_io.hpp"
#include "quillet/log_file.hpp"
#include "quillet/platform/drop.hpp"
#include "quillet/platform/opener.hpp"
#include "quillet/startup.hpp"
#include "quillet/state/paths.hpp"
#include "quillet/update/updater.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <pthread.h>
#include <spdlog/spdlog.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <memory>
#include <thread>

namespace quillet::shell {

namespace {

// Threads that run the page's commands; each blocks for the length of one command.
constexpr unsigned command_threads = 4;

// GLib, GDK and WebKit objects owned by a scope: each is released by its own function when its
// owner ends, on every path out.
template <class T>
struct ObjectUnref {
    void operator()(T* p) const { g_object_unref(p); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, ObjectUnref<T>>;
struct BytesUnref {
    void operator()(GBytes* b) const { g_bytes_unref(b); }
};
struct GFree {
    void operator()(void* p) const { g_free(p); }
};
struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct EventFree {
    void operator()(GdkEvent* e) const { gdk_event_free(e); }
};
struct UserScriptUnref {
    void operator()(WebKitUserScript* s) const { webkit_user_script_unref(s); }
};
using EventPtr = std::unique_ptr<GdkEvent, EventFree>;
using UserScriptPtr = std::unique_ptr<WebKitUserScript, UserScriptUnref>;

[[noreturn]] void fatal(const std::string& message) {
    log_line(message);
    std::cerr << message << std::endl;
    std::exit(1);
}

// A modal error message, for a user who may have started the program from a menu and sees no
// standard error.
void error_dialog(const char* title, const std::string& text) {
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", title);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

using Answer = std::expected<nlohmann::ordered_json, std::string>;

struct Shell {
    ShellOptions options;
    AppConfig config;
    std::shared_ptr<AppState> state;
    std::unique_ptr<MediaServer> media;
    std::shared_ptr<MainLoopEventSink> sink;
    std::unique_ptr<CommandHandler> handler;
    std::unique_ptr<WorkerPool> pool;
    std::string csp;
    GMainContext* main_context = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    int exit_code = 0;
    // The folder the last file dialog ended in; the next one opens there.
    std::string last_dialog_folder;
    // Files being dragged over the window: paths as GTK delivered them, and whether the page
    // has been told the drag entered.
    std::vector<std::string> drag_paths;
    bool drag_inside = false;
    guint pending_leave = 0;
    // The update last offered to the page, by its id; touched only on the main thread.
    std::optional<update::UpdateOffer> offer;
    int offer_rid = 0;
    // Counts the page loads; an answer is delivered only to the load that asked.
    unsigned page_load = 0;
    // The start's placeholder is drawn until the page first calls; its arc turns with the frames.
    bool starting = true;
    guint spinner_tick = 0;
    GdkRectangle spinner_area{};  // where the arc was last drawn

    void quit(int code) {
        exit_code = code;
        gtk_main_quit();
    }
};

void end_placeholder(Shell& shell);

// ---- The page's files under quillet://app ----

void finish_request(WebKitURISchemeRequest* request, guint status, const std::string& mime, std::string bytes,
                    const std::string& csp) {
    auto* held = new std::string(std::move(bytes));
    const std::unique_ptr<GBytes, BytesUnref> b(g_bytes_new_with_free_func(
        held->data(), held->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, held));
    const GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(b.get()));
    const GObjectPtr<WebKitURISchemeResponse> resp(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(b.get()))));
    webkit_uri_scheme_response_set_status(resp.get(), status, nullptr);
    webkit_uri_scheme_response_set_content_type(resp.get(), mime.c_str());
    // The response takes the headers over.
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(h, "Content-Security-Policy", csp.c_str());
    soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(h, "Content-Type", mime.c_str());
    webkit_uri_scheme_response_set_http_headers(resp.get(), h);
    webkit_uri_scheme_request_finish_with_response(request, resp.get());
}

// The test page's file for a request path, read from its folder; plain names only.
std::optional<ServedAsset> test_page_file(const std::filesystem::path& dir, std::string_view request_path) {
    std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
    if (path.empty() || path == "/") path = "/index.html";
    if (path.find("..") != std::string_view::npos) return std::nullopt;
    auto text = file_io::read_text_file(dir / std::filesystem::path(std::string(path.substr(1))));
    if (!text) return std::nullopt;
    return ServedAsset{mime_for_path(path), std::move(*text)};
}

void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<ServedAsset> asset;
    if (is_app_origin(uri)) {
        if (shell.options.test_page_dir)
            asset = test_page_file(*shell.options.test_page_dir, path ? path : "/");
        else
            asset = find_page_file(*shell.config.page_files, path ? path : "/");
    }
    if (!asset) {
        finish_request(request, 404, "text/plain; charset=utf-8", "not found", shell.csp);
        return;
    }
    finish_request(request, 200, asset->mime, std::move(asset->bytes), shell.csp);
}

// ---- Commands ----

// Opens the native file dialog for "plugin:dialog|open" {options: {multiple, directory, title,
// filters: [{name, extensions}]}}; answers null, a path, or a list of paths.
void dialog_open(Shell& shell, const nlohmann::json& args, std::function<void(Answer)> done) {
    const auto opts = args.value("options", nlohmann::json::object());
    const bool directory = opts.value("directory", false);
    const bool multiple = opts.value("multiple", false);
    const std::string title =
        opts.contains("title") && opts["title"].is_string() ? opts["title"].get<std::string>() : "";
    GtkFileChooserNative* dlg = gtk_file_chooser_native_new(
        title.c_str(), GTK_WINDOW(shell.window),
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dlg), multiple);
    // The last folder used, else the videos folder, else home: GTK's default, "Recent", takes no
    // typed path.
    const gchar* videos = g_get_user_special_dir(G_USER_DIRECTORY_VIDEOS);
    const std::string start = !shell.last_dialog_folder.empty()                   ? shell.last_dialog_folder
                              : videos && g_file_test(videos, G_FILE_TEST_IS_DIR) ? std::string(videos)
                                                                                  : std::string(g_get_home_dir());
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dlg), start.c_str());
    if (opts.contains("filters") && opts["filters"].is_array()) {
        for (const auto& f : opts["filters"]) {
            if (!f.is_object()) continue;
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.value("name", std::string()).c_str());
            for (const auto& e : f.value("extensions", nlohmann::json::array())) {
                if (!e.is_string()) continue;
                const std::string pattern = platform::case_insensitive_glob(e.get<std::string>());
                gtk_file_filter_add_pattern(filter, pattern.c_str());
            }
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dlg), filter);
        }
    }
    auto* cb = new std::function<void(Answer)>([&shell, done = std::move(done)](Answer a) {
        // The next dialog starts where this one ended: in the folder holding what was chosen.
        const nlohmann::ordered_json first = a && a->is_array() && !a->empty() ? (*a)[0] : a ? *a : nullptr;
        if (first.is_string())
            shell.last_dialog_folder = std::filesystem::path(first.get<std::string>()).parent_path().string();
        done(std::move(a));
    });
    g_object_set_data_full(G_OBJECT(dlg), "quillet-done", cb,
                           [](gpointer p) { delete static_cast<std::function<void(Answer)>*>(p); });
    g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer) {
                         auto* done =
                             static_cast<std::function<void(Answer)>*>(g_object_get_data(G_OBJECT(d), "quillet-done"));
                         nlohmann::ordered_json out = nullptr;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                             nlohmann::ordered_json list = nlohmann::ordered_json::array();
                             for (GSList* l = files; l; l = l->next) list.push_back(static_cast<char*>(l->data));
                             g_slist_free_full(files, g_free);
                             const bool many = gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(d));
                             out = many ? list : (list.empty() ? nlohmann::ordered_json(nullptr) : list[0]);
                         }
                         (*done)(out);
                         g_object_unref(d);
                     }),
                     nullptr);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
}

// Runs a blocking shell command (D-Bus, network) on a worker and answers on the main loop.
void on_worker(Shell& shell, std::function<Answer()> work, std::function<void(Answer)> done) {
    shell.pool->submit([&shell, work = std::move(work), done = std::move(done)] {
        Answer a = std::unexpected(std::string("failed"));
        try {
            a = work();
        } catch (const std::exception& e) {
            a = std::unexpected(std::string(e.what()));
        }
        post_to(shell.main_context, [done, a = std::move(a)] { done(a); });
    });
}

Answer null_or_error(const std::expected<void, std::string>& r) {
    if (!r) return std::unexpected(r.error());
    return nlohmann::ordered_json(nullptr);
}

// "plugin:updater|check": null, or the offer as the page reads it.
void updater_check(Shell& shell, std::function<void(Answer)> done) {
    shell.pool->submit([&shell, done = std::move(done)] {
        auto r = update::check(update::configured());
        post_to(shell.main_context, [&shell, done, r = std::move(r)] {
            if (!r) return done(std::unexpected(r.error()));
            if (!*r) return done(nlohmann::ordered_json(nullptr));
            shell.offer = **r;
            const auto& o = **r;
            done(nlohmann::ordered_json{{"rid", ++shell.offer_rid},
                                        {"currentVersion", std::string(shell.config.version)},
                                        {"version", o.version},
                                        {"date", o.date},
                                        {"body", o.body},
                                        {"rawJson", o.raw}});
        });
    });
}

void updater_install(Shell& shell, std::function<void(Answer)> done) {
    if (!shell.offer) return done(std::unexpected(std::string("no update to install")));
    on_worker(
        shell,
        [offer = *shell.offer]() -> Answer {
            auto target = update::install_target(process_env());
            if (!target) return std::unexpected(target.error());
            return null_or_error(update::download_and_install(update::configured(), offer, *target));
        },
        std::move(done));
}

void save_snapshot(Shell& shell, const std::string& path, std::function<void(Answer)> done) {
    auto* cb = new std::pair<std::string, std::function<void(Answer)>>(path, std::move(done));
    webkit_web_view_get_snapshot(
        shell.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer data) {
            std::unique_ptr<std::pair<std::string, std::function<void(Answer)>>> cb(
                static_cast<std::pair<std::string, std::function<void(Answer)>>*>(data));
            GError* raw_err = nullptr;
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &raw_err);
            const std::unique_ptr<GError, ErrorFree> err(raw_err);
            if (!surface) {
                cb->second(std::unexpected(std::string(err ? err->message : "snapshot failed")));
                return;
            }
            const auto status = cairo_surface_write_to_png(surface, cb->first.c_str());
            const int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
            cairo_surface_destroy(surface);
            if (status != CAIRO_STATUS_SUCCESS)
                cb->second(std::unexpected(std::string("cannot write the snapshot")));
            else
                cb->second(nlohmann::ordered_json{{"width", w}, {"height", h}});
        },
        cb);
}

// The shell's own commands ("plugin:..."), on the main thread; permission already checked.
void shell_command(Shell& shell, const Call& call, std::function<void(Answer)> done) {
    const std::string& n = call.name;
    if (n == "plugin:app|version") return done(nlohmann::ordered_json(std::string(shell.config.version)));
    if (n == "plugin:app|name") return done(nlohmann::ordered_json(std::string(shell.config.product_name)));
    if (n == "plugin:app|identifier") return done(nlohmann::ordered_json(std::string(shell.config.identifier)));
    if (n == "plugin:app|shell_version")
        return done(nlohmann::ordered_json(fmt::format("{}.{}.{}", webkit_get_major_version(),
                                                       webkit_get_minor_version(), webkit_get_micro_version())));
    if (n == "plugin:dialog|open") return dialog_open(shell, call.args, std::move(done));
    if (n == "plugin:opener|reveal_item_in_dir") {
        const auto paths = call.args.value("paths", nlohmann::json::array());
        if (!paths.is_array() || paths.empty() || !paths[0].is_string())
            return done(std::unexpected(std::string("no path to reveal")));
        const std::filesystem::path path = paths[0].get<std::string>();
        return on_worker(
            shell, [path] { return null_or_error(platform::reveal_item(path)); }, std::move(done));
    }
    if (n == "plugin:opener|open_url")
        return done(null_or_error(platform::open_url(call.args.value("url", std::string()))));
    if (n == "plugin:updater|check") return updater_check(shell, std::move(done));
    if (n == "plugin:updater|download_and_install" || n == "plugin:updater|install")
        return updater_install(shell, std::move(done));
    // Subscriptions live in the page's bridge; these only acknowledge.
    if (n == "plugin:event|listen" || n == "plugin:event|unlisten") return done(nlohmann::ordered_json(nullptr));
    // The system title bar moves the window.
    if (n == "plugin:window|start_dragging") return done(nlohmann::ordered_json(nullptr));
    if (n == "plugin:window|internal_toggle_maximize") {
        if (gtk_window_is_maximized(GTK_WINDOW(shell.window)))
            gtk_window_unmaximize(GTK_WINDOW(shell.window));
        else
            gtk_window_maximize(GTK_WINDOW(shell.window));
        return done(nlohmann::ordered_json(nullptr));
    }
    if (n == "plugin:process|restart") {
        spdlog::info("restarting");
        return done(std::unexpected(platform::restart(platform::saved_arguments())));
    }
    done(std::unexpected(fmt::format("{} is not available on this platform", n)));
}

// Presses and releases one key (an X keysym name: "r", "period") on the web view, optionally
// with Control held, through GTK's own event dispatch, so the page sees the keyboard's events.
Answer press_key(Shell& shell, const std::string& name, bool control) {
    const guint keyval = gdk_keyval_from_name(name.c_str());
    if (keyval == 0 || keyval == GDK_KEY_VoidSymbol) return std::unexpected(fmt::format("unknown key {}", name));
    GtkWidget* view = GTK_WIDGET(shell.view);
    if (!gtk_widget_get_realized(view)) return std::unexpected(std::string("the window is not shown"));
    gtk_widget_grab_focus(view);
    GdkDisplay* display = gtk_widget_get_display(view);
    GdkKeymapKey* raw_keys = nullptr;
    gint n = 0;
    gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &raw_keys, &n);
    const std::unique_ptr<GdkKeymapKey, GFree> keys(raw_keys);
    const guint16 keycode = n > 0 ? static_cast<guint16>(keys.get()[0].keycode) : 0;
    for (const GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        const EventPtr owned(gdk_event_new(type));
        GdkEvent* event = owned.get();
        event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
        event->key.time = GDK_CURRENT_TIME;
        event->key.state = control ? GDK_CONTROL_MASK : 0;
        event->key.keyval = keyval;
        event->key.hardware_keycode = keycode;
        gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
        gtk_main_do_event(event);
    }
    return nlohmann::ordered_json(nullptr);
}

// Moves the pointer to (x, y) of the web view and presses and releases its first button there,
// through GTK's own event dispatch, so the page sees a user's click (focus included).
Answer click_at(Shell& shell, double x, double y) {
    GtkWidget* view = GTK_WIDGET(shell.view);
    if (!gtk_widget_get_realized(view)) return std::unexpected(std::string("the window is not shown"));
    GdkWindow* window = gtk_widget_get_window(view);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(view)));
    for (const GdkEventType type : {GDK_MOTION_NOTIFY, GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        const EventPtr owned(gdk_event_new(type));
        GdkEvent* event = owned.get();
        if (type == GDK_MOTION_NOTIFY) {
            event->motion.window = GDK_WINDOW(g_object_ref(window));
            event->motion.time = GDK_CURRENT_TIME;
            event->motion.x = x;
            event->motion.y = y;
        } else {
            event->button.window = GDK_WINDOW(g_object_ref(window));
            event->button.time = GDK_CURRENT_TIME;
            event->button.x = x;
            event->button.y = y;
            event->button.button = 1;
            event->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
        }
        gdk_event_set_device(event, pointer);
        gtk_main_do_event(event);
    }
    return nlohmann::ordered_json(nullptr);
}

// Test-only commands, present only with --test-page or --test-driver.
bool test_command(Shell& shell, const Call& call, std::function<void(Answer)> done) {
    const bool testing = shell.options.test_page_dir || shell.options.test_driver;
    if (!testing || !call.name.starts_with("test:")) return false;
    if (call.name == "test:emit") {
        // Through the real sink from a worker thread, as the core's jobs send events.
        const std::string name = call.args.value("name", std::string());
        const nlohmann::ordered_json payload = call.args.value("payload", nlohmann::ordered_json());
        shell.pool->submit([&shell, name, payload] { shell.sink->emit(name, payload); });
        done(nlohmann::ordered_json(nullptr));
    } else if (call.name == "test:key") {
        done(press_key(shell, call.args.value("key", std::string()), call.args.value("control", false)));
    } else if (call.name == "test:click") {
        done(click_at(shell, call.args.value("x", 0.0), call.args.value("y", 0.0)));
    } else if (call.name == "test:hold") {
        // A command that stays open as a chooser does: answered with the given answer after the
        // given time, on the main loop, with the page free to stay quiet meanwhile.
        const guint ms = static_cast<guint>(std::clamp(call.args.value("ms", 0), 0, 600000));
        using Held = std::pair<nlohmann::ordered_json, std::function<void(Answer)>>;
        auto* held = new Held(call.args.value("answer", nlohmann::ordered_json()), std::move(done));
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, ms,
            [](gpointer p) -> gboolean {
                auto& h = *static_cast<Held*>(p);
                h.second(h.first);
                return G_SOURCE_REMOVE;
            },
            held, [](gpointer p) { delete static_cast<Held*>(p); });
    } else if (call.name == "test:resize") {
        gtk_window_resize(GTK_WINDOW(shell.window), std::max(1, call.args.value("width", 1280)),
                          std::max(1, call.args.value("height", 800)));
        done(nlohmann::ordered_json(nullptr));
    } else if (call.name == "test:snapshot") {
        save_snapshot(shell, call.args.value("path", std::string()), std::move(done));
    } else if (call.name == "test:finish") {
        std::cout << "test report: " << call.args.value("report", nlohmann::json()).dump() << std::endl;
        done(nlohmann::ordered_json(nullptr));
        shell.quit(call.args.value("status", 1));
    } else {
        done(std::unexpected(fmt::format("unknown test command {}", call.name)));
    }
    return true;
}

// One call from the page on its way to an answer. Its message's reply and JavaScript context are
// WebKit's and valid only while the message handler runs: WebKit lets an idle context go after a
// few seconds, and an answer made in a context it let go corrupts its next one. So an answer
// ready before the handler returns goes back through the reply; any later one goes to the page
// as a function call naming the call's id, and nothing of JavaScript's is kept meanwhile.
struct PendingCall {
    int64_t id = 0;
    unsigned page = 0;  // the page load the call came from
    bool answered = false;
    // Set only while the handler runs.
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* js = nullptr;
};

void answer_later(Shell& shell, const PendingCall& call, const std::string& text) {
    // A call of a page since replaced (a reload) has no one waiting.
    if (!shell.view || call.page != shell.page_load) return;
    const std::string_view body = answer_function_body();
    webkit_web_view_call_async_javascript_function(shell.view, body.data(), static_cast<gssize>(body.size()),
                                                   answer_arguments(call.id, text), nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
}

void reply_now(WebKitScriptMessageReply* reply, JSCContext* js, const char* text) {
    const GObjectPtr<JSCValue> v(text ? jsc_value_new_string(js, text) : jsc_value_new_null(js));
    webkit_script_message_reply_return_value(reply, v.get());
}

// The posted message as a call; read while its handler runs.
std::expected<Call, std::string> read_call(JSCValue* value) {
    if (!jsc_value_is_string(value)) return std::unexpected(std::string("malformed command message"));
    const std::unique_ptr<gchar, GFree> text(jsc_value_to_string(value));
    return parse_call(text ? text.get() : "");
}

void dispatch_call(Shell& shell, std::expected<Call, std::string> call, const std::function<void(Answer)>& done) {
    if (!call) return done(std::unexpected(call.error()));
    const char* uri = webkit_web_view_get_uri(shell.view);
    if (auto ok = check_call(call->name, Caller{shell.config.window.label, uri ? uri : ""}); !ok)
        return done(std::unexpected(ok.error()));
    if (test_command(shell, *call, done)) return;
    if (call->name.starts_with("plugin:")) return shell_command(shell, *call, done);
    // The core's commands block: run them on a worker, answer on the main loop.
    shell.pool->submit([&shell, c = std::move(*call), done] {
        Answer a = shell.handler->dispatch(c.name, c.args);
        post_to(shell.main_context, [done, a = std::move(a)] { done(a); });
    });
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* r, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    end_placeholder(shell);
    auto call = std::make_shared<PendingCall>();
    call->page = shell.page_load;
    call->reply = r;
    call->js = jsc_value_get_context(value);
    auto parsed = read_call(value);
    if (parsed) call->id = parsed->id;
    // Answers arrive on the main thread: at once, or later from a worker, a dialog or a timer.
    auto done = [&shell, call](const Answer& a) {
        if (call->answered) return;
        call->answered = true;
        const std::string text = reply_text(a);
        if (call->reply)
            reply_now(call->reply, call->js, text.c_str());
        else
            answer_later(shell, *call, text);
    };
    try {
        dispatch_call(shell, std::move(parsed), done);
    } catch (const std::exception& e) {
        done(std::unexpected(std::string(e.what())));
    }
    // Not answered yet: null tells the page that the answer follows by id.
    if (!call->answered) reply_now(r, call->js, nullptr);
    call->reply = nullptr;
    call->js = nullptr;
    return TRUE;
}

// ---- Events ----

void deliver_event(Shell& shell, const std::string& name, const std::string& payload, int64_t emitted_us) {
    if (!shell.view) return;
    const std::string_view body = event_function_body();
    webkit_web_view_call_async_javascript_function(shell.view, body.data(), static_cast<gssize>(body.size()),
                                                   event_arguments(name, payload, emitted_us), nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
}

// ---- Files dragged onto the window ----
// WebKit asks for the drag data while the pointer moves; the paths are read from that answer and
// handed to the page as events. GTK sends "leave" just before "drop", so a leave is reported
// only when no drop follows at once.

nlohmann::ordered_json drag_position(Shell& shell, gint x, gint y) {
    const auto p = platform::to_physical({double(x), double(y)}, gtk_widget_get_scale_factor(GTK_WIDGET(shell.view)));
    return {{"x", p.x}, {"y", p.y}};
}

void emit_drag(Shell& shell, std::string_view name, nlohmann::ordered_json payload) {
    shell.sink->emit(name, payload);
}

void on_drag_data(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* data, guint, guint, gpointer p) {
    auto& shell = *static_cast<Shell*>(p);
    const guchar* bytes = gtk_selection_data_get_data(data);
    const gint length = gtk_selection_data_get_length(data);
    if (!bytes || length <= 0) return;
    shell.drag_paths.clear();
    for (const auto& path : platform::paths_from_uri_list(
             std::string_view(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length))))
        shell.drag_paths.push_back(path.string());
    if (!shell.drag_inside) {
        shell.drag_inside = true;
        emit_drag(shell, "drag:enter", {{"paths", shell.drag_paths}, {"position", drag_position(shell, x, y)}});
    }
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer p) {
    auto& shell = *static_cast<Shell*>(p);
    if (shell.pending_leave) {
        g_source_remove(shell.pending_leave);
        shell.pending_leave = 0;
    }
    if (shell.drag_inside) emit_drag(shell, "drag:over", {{"position", drag_position(shell, x, y)}});
    return FALSE;  // WebKit goes on with its own handling
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer p) {
    auto& shell = *static_cast<Shell*>(p);
    if (shell.pending_leave) g_source_remove(shell.pending_leave);
    shell.pending_leave = g_idle_add(
        [](gpointer data) -> gboolean {
            auto& s = *static_cast<Shell*>(data);
            s.pending_leave = 0;
            if (s.drag_inside) emit_drag(s, "drag:leave", nlohmann::ordered_json::object());
            s.drag_inside = false;
            s.drag_paths.clear();
            return G_SOURCE_REMOVE;
        },
        &shell);
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer p) {
    auto& shell = *static_cast<Shell*>(p);
    if (shell.pending_leave) {
        g_source_remove(shell.pending_leave);
        shell.pending_leave = 0;
    }
    emit_drag(shell, "drag:drop", {{"paths", shell.drag_paths}, {"position", drag_position(shell, x, y)}});
    shell.drag_inside = false;
    shell.drag_paths.clear();
    return FALSE;
}

// ---- Navigation and windows ----

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const std::string uri = webkit_uri_request_get_uri(req);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_origin(uri)) return FALSE;
    // Away from the app, or a new window: refused; a link the user followed goes to the system.
    if (webkit_navigation_action_is_user_gesture(action) && platform::is_openable_url(uri))
        (void)platform::open_url(uri);
    else
        spdlog::warn("navigation refused: {}", uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

// The default menu's Reload would start a new project without asking.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;
}

// ---- Start-up ----

// The configuration, built on a thread with an 8 MiB stack while GTK starts on this one.
class ConfigBuild {
  public:
    ConfigBuild() {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 8u << 20);
        const int rc = pthread_create(
            &thread_, &attr,
            [](void* p) -> void* {
                auto& self = *static_cast<ConfigBuild*>(p);
                try {
                    self.config_ = build_app_config();
                } catch (const std::exception& e) {
                    self.failed_ = true;
                    self.error_ = e.what();
                } catch (...) {
                    self.failed_ = true;
                }
                return nullptr;
            },
            this);
        pthread_attr_destroy(&attr);
        if (rc != 0) fatal("unable to create thread with 8MiB stack");
    }
    ConfigBuild(const ConfigBuild&) = delete;
    ConfigBuild& operator=(const ConfigBuild&) = delete;

    // Waits for the thread; the program ends when the configuration could not be built.
    AppConfig get() {
        wait();
        if (failed_) {
            std::cerr << "error while creating the application configuration: " << error_ << std::endl;
            std::_Exit(101);
        }
        return config_;
    }
    void wait() {
        if (joined_) return;
        pthread_join(thread_, nullptr);
        joined_ = true;
    }

  private:
    pthread_t thread_{};
    bool joined_ = false;
    AppConfig config_;
    bool failed_ = false;
    std::string error_;
};

std::filesystem::path webview_cache_dir(const UserDirs& dirs) {
    return (dirs.cache ? *dirs.cache / std::string(app_identifier) : dirs.data_dir / "cache") / "webview";
}

// GTK on this thread, or a clear message without a display; fatal texts shown in a dialog.
void start_gtk(int& argc, char**& argv, Shell& shell, ConfigBuild& config) {
    if (!gtk_init_check(&argc, &argv)) {
        config.wait();  // nothing it reads may end under it
        fatal(
            "error while running Quillet: cannot open the display. Quillet needs a graphical session (X11 or "
            "Wayland): start it from a desktop session, with DISPLAY or WAYLAND_DISPLAY set");
    }
    shell.main_context = g_main_context_default();
    // A user who started the program from a menu sees no standard error: show the fatal text.
    // GTK may only be used on the main thread; failures elsewhere reach the log and stderr only.
    set_fatal_dialog([main = std::this_thread::get_id()](const std::string& text) {
        if (std::this_thread::get_id() != main) return;
        error_dialog("Quillet stopped because of an internal error.", text);
    });
}

// Setup: data folder, log file, the one state. A second launch on the same data folder brings
// the first window forward and ends.
void open_state(Shell& shell, const UserDirs& dirs) {
    auto state = setup_app(dirs);
    if (!state) {
        if (state.error() == already_running_error && ask_to_present(dirs.data_dir)) std::_Exit(0);
        error_dialog("Quillet cannot start", startup_failure_text(dirs.data_dir, state.error()));
        fatal(state.error());
    }
    shell.state = *state;
}

// The media server, the page's security policy, the event sink, the command handler and its
// worker threads.
void start_services(Shell& shell) {
    auto media = MediaServer::start(
        [st = shell.state](const std::string& path) { return db::is_media_path(st->db(), path).value_or(false); });
    if (!media) fatal(fmt::format("error while running Quillet: {}", media.error()));
    shell.media = std::move(*media);
    shell.csp = content_security_policy(*shell.config.script_hashes, shell.media->origin());

    shell.sink = std::make_shared<MainLoopEventSink>(
        shell.main_context, [&shell](const std::string& n, const std::string& p, int64_t emitted_us) {
            deliver_event(shell, n, p, emitted_us);
        });
    shell.handler = std::make_unique<CommandHandler>(
        shell.state, shell.sink, [&shell] { post_to(shell.main_context, [&shell] { shell.quit(0); }); });
    shell.pool = std::make_unique<WorkerPool>(command_threads);
}

// The web view's own data (local storage) persists in the data folder; the app's scheme serves
// the page.
GObjectPtr<WebKitWebContext> make_web_context(Shell& shell, const UserDirs& dirs) {
    const std::string data = (dirs.data_dir / "webview").string(), cache = webview_cache_dir(dirs).string();
    const GObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    GObjectPtr<WebKitWebContext> context(webkit_web_context_new_with_website_data_manager(manager.get()));
    const std::string scheme(app_scheme);
    webkit_web_context_register_uri_scheme(context.get(), scheme.c_str(), on_app_scheme, &shell, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    return context;
}

// A script run at the start of every app page (never of another origin).
void add_page_script(WebKitUserContentManager* content, const std::string& source) {
    const std::string allow = fmt::format("{}/*", app_origin);
    const gchar* allow_list[] = {allow.c_str(), nullptr};
    const UserScriptPtr script(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list,
                                                      nullptr));
    webkit_user_content_manager_add_script(content, script.get());
}

// The page's message handler for commands, its bootstrap script and, for tests, the driver.
GObjectPtr<WebKitUserContentManager> make_content_manager(Shell& shell) {
    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content.get(), std::string(message_handler_name).c_str(), nullptr);
    g_signal_connect(content.get(), fmt::format("script-message-with-reply-received::{}", message_handler_name).c_str(),
                     G_CALLBACK(on_script_message), &shell);
    add_page_script(content.get(), bootstrap_script({std::string(shell.config.version), shell.media->base_url()}));
    if (const auto& driver_path = shell.options.test_driver) {
        const auto driver = file_io::read_text_file(*driver_path);
        if (!driver) fatal(fmt::format("cannot read the test driver {}", driver_path->string()));
        add_page_script(content.get(), *driver);
    }
    return content;
}

// The web view: its settings (the rendering path apart, set before the page loads), the skin's
// background before the page paints, and the handlers of navigation, menus and drags.
void make_web_view(Shell& shell, WebKitWebContext* context, WebKitUserContentManager* content) {
    const GObjectPtr<WebKitWebsitePolicies> policies(
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));
    shell.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, "website-policies", policies.get(), nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(shell.view);
#ifdef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    GdkRGBA background{};
    if (gdk_rgba_parse(&background, std::string(shell.config.window.background).c_str()))
        webkit_web_view_set_background_color(shell.view, &background);
    g_signal_connect(shell.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         if (event == WEBKIT_LOAD_COMMITTED) ++static_cast<Shell*>(data)->page_load;
                     }),
                     &shell);
    // A page that failed to load shows WebKit's message instead of a start that never ends.
    g_signal_connect(shell.view, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) -> gboolean {
                         end_placeholder(*static_cast<Shell*>(data));
                         return FALSE;
                     }),
                     &shell);
    g_signal_connect(shell.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(shell.view, "create", G_CALLBACK(on_create), &shell);
    g_signal_connect(shell.view, "context-menu", G_CALLBACK(on_context_menu), &shell);
    g_signal_connect(shell.view, "drag-data-received", G_CALLBACK(on_drag_data), &shell);
    g_signal_connect(shell.view, "drag-motion", G_CALLBACK(on_drag_motion), &shell);
    g_signal_connect(shell.view, "drag-leave", G_CALLBACK(on_drag_leave), &shell);
    g_signal_connect(shell.view, "drag-drop", G_CALLBACK(on_drag_drop), &shell);
}

// The page, once the rendering path is chosen: its web process starts with it. Composited through
// software GL, every frame reaches the screen seconds late on a busy machine; WebKit's own
// software painting keeps up. With a GPU, WebKit's default stands.
void load_page(Shell& shell, const RenderingChoice& rendering) {
    if (!shell.view) return;  // the window was closed first
    if (rendering.software)
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(shell.view),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_web_view_load_uri(shell.view, fmt::format("{}/index.html", app_origin).c_str());
}

// ---- The start's placeholder ----
// From the window's first frame until the page runs (seconds on a busy machine), the window shows
// the program's name and a turning arc, drawn on its own background under the web view, which
// draws nothing before the page's first frame. ui/index.html shows the same at the same place
// until the interface's first render. Colours of the standard skin.

constexpr double name_px = 20, gap_px = 12, spinner_px = 20, spinner_line_px = 2, turn_us = 800000;
constexpr const char* name_colour = "#e9ecf0";  // --color-text
constexpr const char* ring_colour = "#2b3038";  // --color-border
constexpr const char* arc_colour = "#5b9cff";   // --color-accent

void set_colour(cairo_t* cr, const char* colour) {
    GdkRGBA c{};
    if (gdk_rgba_parse(&c, colour)) gdk_cairo_set_source_rgba(cr, &c);
}

// The name centred, the arc below it: where they are drawn in a window of the given size.
struct PlaceholderLayout {
    double name_x, name_y, spinner_x, spinner_y;
};
PlaceholderLayout placeholder_layout(int width, int height, int name_width, int name_height) {
    const double top = (height - (name_height + gap_px + spinner_px)) / 2;
    return {(width - name_width) / 2.0, top, width / 2.0, top + name_height + gap_px + spinner_px / 2};
}

void draw_placeholder(Shell& shell, GtkWidget* window, cairo_t* cr) {
    const GObjectPtr<PangoLayout> layout(pango_cairo_create_layout(cr));
    const std::string name(shell.config.product_name);
    pango_layout_set_text(layout.get(), name.c_str(), -1);
    PangoFontDescription* font = pango_font_description_from_string("Sans Semi-Bold");
    pango_font_description_set_absolute_size(font, name_px * PANGO_SCALE);
    pango_layout_set_font_description(layout.get(), font);
    pango_font_description_free(font);
    int name_w = 0, name_h = 0;
    pango_layout_get_pixel_size(layout.get(), &name_w, &name_h);
    const auto at = placeholder_layout(gtk_widget_get_allocated_width(window), gtk_widget_get_allocated_height(window),
                                       name_w, name_h);
    set_colour(cr, name_colour);
    cairo_move_to(cr, at.name_x, at.name_y);
    pango_cairo_show_layout(cr, layout.get());

    const double radius = (spinner_px - spinner_line_px) / 2;
    cairo_set_line_width(cr, spinner_line_px);
    set_colour(cr, ring_colour);
    cairo_new_path(cr);
    cairo_arc(cr, at.spinner_x, at.spinner_y, radius, 0, 2 * G_PI);
    cairo_stroke(cr);
    const double turned = double(g_get_monotonic_time() % gint64(turn_us)) / turn_us * 2 * G_PI;
    set_colour(cr, arc_colour);
    cairo_arc(cr, at.spinner_x, at.spinner_y, radius, turned - G_PI / 2, turned);
    cairo_stroke(cr);
    const int side = int(spinner_px) + 2;
    shell.spinner_area = {int(at.spinner_x) - side / 2, int(at.spinner_y) - side / 2, side, side};
}

// The window's background, under the web view, with the placeholder while the page starts.
gboolean on_window_draw(GtkWidget* window, cairo_t* cr, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    set_colour(cr, std::string(shell.config.window.background).c_str());
    cairo_paint(cr);
    if (shell.starting) draw_placeholder(shell, window, cr);
    return FALSE;  // GTK goes on with the web view
}

// Each frame while the page starts redraws the arc's square only.
gboolean on_spinner_tick(GtkWidget* window, GdkFrameClock*, gpointer data) {
    const GdkRectangle& a = static_cast<Shell*>(data)->spinner_area;
    if (a.width > 0) gtk_widget_queue_draw_area(window, a.x, a.y, a.width, a.height);
    return G_SOURCE_CONTINUE;
}

void start_placeholder(Shell& shell) {
    shell.spinner_tick = gtk_widget_add_tick_callback(shell.window, on_spinner_tick, &shell, nullptr);
}

// The page runs: it shows its own state from its next frame, which covers the whole window.
void end_placeholder(Shell& shell) {
    if (!shell.starting) return;
    shell.starting = false;
    if (shell.window && shell.spinner_tick) gtk_widget_remove_tick_callback(shell.window, shell.spinner_tick);
    shell.spinner_tick = 0;
}

// The top-level window around the web view, at its configured and minimum sizes; closing it
// ends the main loop.
void make_window(Shell& shell) {
    const WindowConfig& w = shell.config.window;
    shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(shell.window, std::string(w.label).c_str());
    gtk_window_set_title(GTK_WINDOW(shell.window), std::string(w.title).c_str());
    gtk_window_set_default_size(GTK_WINDOW(shell.window), w.width, w.height);
    GdkGeometry hints{};
    hints.min_width = w.min_width;
    hints.min_height = w.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(shell.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    // The window draws its background itself, in the skin's colour (the theme's would be light),
    // with the start's placeholder on it.
    const GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
    if (gtk_css_provider_load_from_data(css.get(), "window { background: none; }", -1, nullptr))
        gtk_style_context_add_provider(gtk_widget_get_style_context(shell.window), GTK_STYLE_PROVIDER(css.get()),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_signal_connect(shell.window, "draw", G_CALLBACK(on_window_draw), &shell);
    start_placeholder(shell);
    gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));
    g_signal_connect(shell.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto& s = *static_cast<Shell*>(data);
                         s.view = nullptr;
                         s.window = nullptr;
                         if (gtk_main_level() > 0) gtk_main_quit();
                     }),
                     &shell);
}

}  // namespace

int run_shell(int argc, char** argv, const ShellOptions& options) {
    platform::save_arguments(argc, argv);
    install_logging();
    install_panic_hook();
    Shell shell;
    shell.options = options;
    ConfigBuild config;
    start_gtk(argc, argv, shell, config);
    // Asking GL loads the display's driver, on a thread of its own while the rest starts.
    RenderingProbe rendering("/dev/dri", process_env(), display_gl_query(gdk_display_get_default()));
    shell.config = config.get();

    auto dirs = user_dirs(process_env());
    if (!dirs) fatal("app data dir");
    open_state(shell, *dirs);
    const auto present = PresentListener::start(dirs->data_dir, [&shell] {
        if (shell.window) gtk_window_present(GTK_WINDOW(shell.window));
    });
    start_services(shell);

    GObjectPtr<WebKitWebContext> context = make_web_context(shell, *dirs);
    make_web_view(shell, context.get(), make_content_manager(shell).get());
    make_window(shell);

    // The page loads now when the rendering path is chosen already, else once it is; the window
    // appears at once with its placeholder either way, and the choice waits no longer than its
    // limit.
    rendering.when_chosen(shell.main_context, gl_answer_limit,
                          [&shell](const RenderingChoice& c) { load_page(shell, c); });
    gtk_widget_show_all(shell.window);
    gtk_main();

    // Leave the web processes time to write local storage, then end without waiting for jobs:
    // the database is transactional and a job's files are written in place when it finishes.
    if (shell.window) gtk_widget_destroy(shell.window);
    context.reset();  // _Exit below runs no destructors
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    spdlog::shutdown();
    std::fflush(nullptr);
    std::_Exit(shell.exit_code);
}

}  // namespace quillet::shell
