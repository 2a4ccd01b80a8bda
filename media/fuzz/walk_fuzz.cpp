// The folder walk over hostile trees: names of any bytes (not UTF-8 included), links to any
// folder above, dangling links, FIFOs under media names and deep chains. Each input builds one
// tree; the walk must end and keep its promises about what it lists and what it names as skipped.
#include "fuzz_file.hpp"
#include "media/files.hpp"
#include "media/types.hpp"

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Reads the input as operations: a byte for the kind, a byte for a length, that many name bytes.
struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool done() const { return at >= size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    std::string name() {
        const size_t n = byte() % 12;
        std::string out;
        for (size_t i = 0; i < n && at < size; ++i) {
            const char c = static_cast<char>(data[at++]);
            if (c != '/' && c != '\0') out.push_back(c);
        }
        if (out.empty() || out == "." || out == "..") out = "n";
        return out;
    }
};

unsigned depth_below(const fs::path& p, const fs::path& root) {
    unsigned d = 0;
    for (const auto& part : p.parent_path().lexically_relative(root)) {
        if (part != ".") ++d;
    }
    return d;
}

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "walk promise broken: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fs::path root = media_fuzz::scratch_file(nullptr, 0, ".walk").replace_extension(".tree");
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(root);
    std::vector<fs::path> stack{root};
    Reader in{data, size};
    for (int ops = 0; !in.done() && ops < 64; ++ops) {
        const uint8_t kind = in.byte();
        const fs::path here = stack.back();
        const std::string name = in.name();
        static const char* exts[] = {".wav", ".MOV", ".mp4", ".txt", ""};
        switch (kind % 7) {
            case 0:  // a folder, entered
                if (fs::create_directory(here / name, ec)) stack.push_back(here / name);
                break;
            case 1: {  // a file; never opened through a FIFO made before under the same name
                const fs::path file = here / (name + exts[in.byte() % 5]);
                const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                if (fd >= 0) {
                    (void)!::write(fd, "x", 1);
                    ::close(fd);
                }
                break;
            }
            case 2:  // a link to a folder above (or this one)
                fs::create_directory_symlink(stack[in.byte() % stack.size()], here / name, ec);
                break;
            case 3:  // a dangling link
                fs::create_symlink(here / "nowhere", here / (name + exts[in.byte() % 5]), ec);
                break;
            case 4:  // a FIFO
                ::mkfifo((here / (name + exts[in.byte() % 5])).c_str(), 0600);
                break;
            case 5:  // back up one level
                if (stack.size() > 1) stack.pop_back();
                break;
            case 6:  // a chain of folders deeper than the limit
                for (unsigned i = 0; i < in.byte() % 12; ++i) {
                    if (!fs::create_directory(stack.back() / name, ec)) break;
                    stack.push_back(stack.back() / name);
                }
                break;
        }
    }

    const auto listing = media::list_media(root);
    for (const auto& f : listing.files) {
        struct stat st {};
        if (::stat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) broken("listed a file that is not regular");
        if (!media::is_media_ext(f)) broken("listed a file without a media extension");
        if (media::utf8_lossy(f.native()) != f.native()) broken("listed a path that is not UTF-8");
        if (depth_below(f, root) > media::max_walk_depth) broken("listed a file below the depth limit");
    }
    for (const auto& s : listing.skipped) {
        struct stat st {};
        const bool regular = ::stat(s.path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        if (s.reason == media::SkipReason::NotRegular && regular) broken("named a regular file as not regular");
        if (s.reason == media::SkipReason::TooDeep && depth_below(s.path, root) <= media::max_walk_depth)
            broken("named a file within the limit as too deep");
    }
    return 0;
}
