// quillet_cmd: runs the core's commands without a window, for tests of whole flows.
//
//   quillet_cmd DATA_DIR COMMAND [JSON]   one command; exit 0 when answered, 1 when refused
//   quillet_cmd DATA_DIR                   commands from standard input, one per line
//
// Every output line on standard output is one JSON object: {"command", "answer"} or
// {"command", "error"} for each command, {"event", "payload"} for each event as it is sent.
// The data folder holds the database, the log file, "documents" and "cache". Logging goes to
// standard error.
//
// Input lines are "COMMAND [JSON]"; empty lines and lines starting with "#" are skipped; "wait"
// waits for every job started so far. "${N/json/pointer}" in a line is replaced by that part of
// the answer of the N-th command (from 0): a string without its quotes, anything else as JSON.
// "app_quit" ends the reading.
#include "quillet/commands/handler.hpp"
#include "quillet/startup.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

using ojson = nlohmann::ordered_json;

std::mutex out_mutex;

void print_line(const ojson& line) {
    std::lock_guard lock(out_mutex);
    std::fputs((line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n").c_str(), stdout);
    std::fflush(stdout);
}

class PrintingSink final : public quillet::EventSink {
  public:
    void emit(std::string_view name, const ojson& payload) noexcept override {
        try {
            ojson line;
            line["event"] = name;
            line["payload"] = payload;
            print_line(line);
        } catch (...) {
        }
    }
};

// Runs one command and prints its line; false when it was refused.
bool run(quillet::CommandHandler& handler, const std::string& name, const std::string& args_text,
         std::vector<ojson>& answers) {
    ojson line;
    line["command"] = name;
    nlohmann::json args = nlohmann::json::object();
    if (!args_text.empty()) {
        args = nlohmann::json::parse(args_text, nullptr, false);
        if (args.is_discarded()) {
            line["error"] = "the arguments are not JSON: " + args_text;
            print_line(line);
            answers.emplace_back(nullptr);
            return false;
        }
    }
    auto answer = handler.dispatch(name, args);
    if (answer) {
        line["answer"] = *answer;
        answers.push_back(*answer);
    } else {
        line["error"] = answer.error();
        answers.emplace_back(nullptr);
    }
    print_line(line);
    return answer.has_value();
}

// Replaces every "${N/pointer}" by the part of the N-th answer it names.
std::optional<std::string> substitute(const std::string& text, const std::vector<ojson>& answers) {
    static const std::regex ref(R"(\$\{(\d+)(/[^}]*)?\})");
    std::string out;
    auto last = text.cbegin();
    for (std::sregex_iterator it(text.begin(), text.end(), ref), end; it != end; ++it) {
        const auto& m = *it;
        out.append(last, m[0].first);
        const size_t n = std::stoul(m[1].str());
        if (n >= answers.size()) return std::nullopt;
        const ojson::json_pointer pointer(m[2].str());
        if (!answers[n].contains(pointer)) return std::nullopt;
        const ojson& v = answers[n].at(pointer);
        out += v.is_string() ? v.get<std::string>() : v.dump();
        last = m[0].second;
    }
    out.append(last, text.cend());
    return out;
}

int run_lines(quillet::CommandHandler& handler, const bool& quit) {
    std::vector<ojson> answers;
    bool all_answered = true;
    std::string raw;
    while (!quit && std::getline(std::cin, raw)) {
        if (raw.empty() || raw[0] == '#') continue;
        if (raw == "wait") {
            handler.wait_for_jobs();
            continue;
        }
        auto text = substitute(raw, answers);
        if (!text) {
            print_line(ojson{{"command", raw}, {"error", "a reference names no earlier answer"}});
            answers.emplace_back(nullptr);
            all_answered = false;
            continue;
        }
        const auto space = text->find(' ');
        const std::string name = text->substr(0, space);
        const std::string args = space == std::string::npos ? std::string() : text->substr(space + 1);
        all_answered = run(handler, name, args, answers) && all_answered;
    }
    handler.wait_for_jobs();
    return all_answered ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: quillet_cmd DATA_DIR [COMMAND [JSON]]\n");
        return 2;
    }
    spdlog::set_default_logger(std::make_shared<spdlog::logger>(std::string(quillet::logger_name),
                                                                std::make_shared<spdlog::sinks::stderr_sink_mt>()));
    quillet::install_panic_hook();

    const std::filesystem::path data = argv[1];
    quillet::UserDirs dirs{data, data / "documents", data / "cache"};
    auto state = quillet::setup_app(dirs);
    if (!state) {
        std::fprintf(stderr, "quillet_cmd: %s\n", state.error().c_str());
        return 2;
    }
    bool quit = false;
    quillet::CommandHandler handler(*state, std::make_shared<PrintingSink>(), [&quit] { quit = true; });
    if (argc == 2) return run_lines(handler, quit);

    std::vector<ojson> answers;
    const bool answered = run(handler, argv[2], argc == 4 ? argv[3] : "", answers);
    handler.wait_for_jobs();
    return answered ? 0 : 1;
}
