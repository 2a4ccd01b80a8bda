// The `quillet` executable: the GTK shell around the core.
#include "shell.hpp"

#include <cstring>
#include <iostream>
#include <string_view>

int main(int argc, char** argv) {
    quillet::shell::ShellOptions options;
    // Only --test-page and --test-driver followed by a value are read. Unknown arguments, or a
    // flag with no value after it, are skipped, and run_shell still receives all of argv.
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--test-page" && i + 1 < argc)
            options.test_page_dir = argv[++i];
        else if (a == "--test-driver" && i + 1 < argc)
            options.test_driver = argv[++i];
    }
    return quillet::shell::run_shell(argc, argv, options);
}
