#pragma once
// Collects what the code under test writes to standard error (fd 2) while
// alive. A file rather than a pipe holds it, so a chatty test never blocks on a
// full pipe.

#include <unistd.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace zolt::test {

class StderrCapture {
  public:
    StderrCapture() {
        std::fflush(stderr);
        file_ = std::tmpfile();
        if (file_ == nullptr) return;
        saved_ = ::dup(2);
        ::dup2(::fileno(file_), 2);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    ~StderrCapture() {
        stop();
        if (file_ != nullptr) std::fclose(file_);
    }

    // Restores fd 2 and returns everything written meanwhile, as written.
    const std::string& stop() {
        if (saved_ < 0) return text_;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
        std::rewind(file_);
        char buf[4096];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text_.append(buf, n);
        return text_;
    }

    // What stop() returns, with the terminal styling removed.
    std::string text() {
        static const std::regex ansi("\x1b\\[[0-9;]*m");
        return std::regex_replace(stop(), ansi, "");
    }

    std::vector<std::string> lines() {
        std::vector<std::string> out;
        std::istringstream in(text());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

  private:
    std::FILE* file_ = nullptr;
    int saved_ = -1;
    std::string text_;
};

}  // namespace zolt::test
