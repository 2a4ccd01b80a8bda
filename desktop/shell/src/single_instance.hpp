// A second launch on the same data folder brings the first window forward: the first process
// listens on <data dir>/instance.sock while it holds the folder's instance lock, and the second,
// refused the lock, asks through it and exits.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include <glib.h>

namespace quillet::shell {

class PresentListener {
  public:
    // Listens on the data folder's socket, served on the default main context: each request runs
    // on_present there. None when the socket cannot be made; a second launch then shows why it
    // cannot start instead.
    static std::unique_ptr<PresentListener> start(const std::filesystem::path& data_dir,
                                                  std::function<void()> on_present);
    ~PresentListener();
    PresentListener(const PresentListener&) = delete;
    PresentListener& operator=(const PresentListener&) = delete;

  private:
    PresentListener(int fd, std::filesystem::path path, std::function<void()> on_present);
    static gboolean on_readable(gint fd, GIOCondition condition, gpointer self);

    int fd_;
    guint source_ = 0;
    std::filesystem::path path_;
    std::function<void()> on_present_;
};

// Asks the process holding the data folder to bring its window forward; true when it took the
// request. Waits at most a few seconds for the answer.
bool ask_to_present(const std::filesystem::path& data_dir);

}  // namespace quillet::shell
