// The import's path checks over hostile texts: NUL bytes, bytes that are not UTF-8, names far
// beyond the system's length limits, and paths into a small tree of folders, files, a FIFO, a
// link back to the top and a dangling link. Each input is a list of texts separated by '\n'
// (one starting with 0xFF is repeated to thousands of bytes); the checks must end without
// blocking and keep their promises about what they take and what they leave out.
#include "commands/import_paths.hpp"

#include "fuzz_file.hpp"

#include <media/types.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void broken(const char* what, const std::string& text) {
    std::fprintf(stderr, "import path promise broken: %s (%zu bytes)\n", what, text.size());
    std::abort();
}

// The tree the texts point into, made once per process.
fs::path tree() {
    const fs::path root = media_fuzz::scratch_file(nullptr, 0, ".paths").replace_extension(".tree");
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(root / "folder" / "sub");
    std::ofstream(root / "a.wav") << "x";
    std::ofstream(root / "folder" / "b.MOV") << "x";
    ::mkfifo((root / "fifo.wav").c_str(), 0600);
    fs::create_directory_symlink(root, root / "folder" / "up", ec);
    fs::create_symlink(root / "nowhere", root / "dangling.wav", ec);
    return root;
}

bool is_file_or_folder(const std::string& text) {
    struct stat st {};
    return ::stat(text.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fs::path root = tree();
    std::vector<std::string> texts;
    std::string piece;
    auto finish = [&] {
        if (!piece.empty() && static_cast<uint8_t>(piece.front()) == 0xFF) {
            std::string long_piece;
            for (int i = 0; i < 600; ++i) long_piece += piece.substr(1);
            piece = std::move(long_piece);
        }
        texts.push_back(root.string() + "/" + piece);
        piece.clear();
    };
    for (size_t i = 0; i < size && texts.size() < 32; ++i) {
        if (data[i] == '\n') {
            finish();
        } else {
            piece.push_back(static_cast<char>(data[i]));
        }
    }
    if (texts.size() < 32) finish();

    std::vector<std::string> clean;
    for (const auto& t : texts) {
        const bool has_nul = t.find('\0') != std::string::npos;
        if (quillet::check_path(t).has_value() == has_nul) broken("NUL check disagrees", t);
        if (!has_nul) clean.push_back(t);
    }
    if (quillet::check_paths(texts).has_value() != (clean.size() == texts.size())) broken("list check", "");

    const auto sorted = quillet::sort_import_paths(clean);
    if (sorted.usable.size() + sorted.unusable.size() + sorted.not_utf8.size() != clean.size())
        broken("a path neither taken nor left out", "");
    for (const auto& t : sorted.usable) {
        if (media::utf8_lossy(t) != t) broken("took a path that is not UTF-8", t);
        if (!is_file_or_folder(t)) broken("took a path that is neither file nor folder", t);
    }
    for (const auto& u : sorted.unusable) {
        if (media::utf8_lossy(u.text) != u.text) broken("named a path as text that is not UTF-8", u.text);
        if (u.why.empty()) broken("left a path out without a reason", u.text);
    }
    for (const auto& s : sorted.not_utf8) {
        if (media::utf8_lossy(s.path.native()) == s.path.native()) broken("refused a UTF-8 path", s.path.native());
    }
    return 0;
}
