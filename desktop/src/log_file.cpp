#include "quillet/log_file.hpp"

#include "quillet/file_io.hpp"
#include "quillet/version.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <system_error>

namespace quillet {

void LogFile::init(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::call_once(once_, [&] {
        storage_ = dir / "quillet.log";
        path_.store(&storage_, std::memory_order_release);
    });
}

void LogFile::line(std::string_view msg) const {
    const std::filesystem::path* p = path();
    if (p == nullptr) return;
    try {
        // Never through a link, and without waiting: a FIFO at the name would hold the failing
        // thread until something read it.
        constexpr int flags = O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY;
        file_io::Fd fd = file_io::open_file(*p, flags, 0666);
        if (!fd) return;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        // A full log starts again as a new file: its name is unlinked and made anew, never emptied
        // in place, so that a second name of the same file (a hard link elsewhere) keeps its bytes.
        if (st.st_size > static_cast<off_t>(log_size_limit) || st.st_nlink > 1) {
            fd.close();
            if (::unlink(p->c_str()) != 0 && errno != ENOENT) return;
            fd = file_io::open_file(*p, flags | O_EXCL, 0666);
            // Another thread's line made the new file first.
            if (!fd && errno == EEXIST) fd = file_io::open_file(*p, flags, 0666);
            if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) return;
        }
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
        const std::string text =
            fmt::format("[{}] v{} {}\n", secs < 0 ? 0ULL : static_cast<unsigned long long>(secs), app_version, msg);
        // One write, so lines from several threads do not interleave.
        (void)file_io::write_all(fd.get(), text.data(), text.size());
    } catch (...) {
    }
}

LogFile& process_log() {
    static LogFile log;
    return log;
}

void init_log(const std::filesystem::path& dir) {
    process_log().init(dir);
}

void log_line(std::string_view msg) {
    process_log().line(msg);
}

std::string panic_message(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s != nullptr ? std::string(s) : std::string("unknown panic");
    } catch (...) {
        return "unknown panic";
    }
}

}  // namespace quillet
