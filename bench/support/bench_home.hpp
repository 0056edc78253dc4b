#pragma once
// A private home for benchmarks that read and write the configuration and
// history files: XDG folders in a fresh temporary folder (removed at the end),
// and only warnings logged, so step lines stay out of the figures.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/terminal.hpp"

namespace zolt::bench {

struct BenchHome {
    std::filesystem::path dir;
    BenchHome() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "zolt-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
        zolt::core::terminal::VERBOSITY = 1;
    }
    ~BenchHome() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    BenchHome(const BenchHome&) = delete;
    BenchHome& operator=(const BenchHome&) = delete;
};

}  // namespace zolt::bench
