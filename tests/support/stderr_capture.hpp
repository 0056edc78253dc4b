#pragma once
// Collects what the code under test writes to standard error (fd 2).

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace zolt::test {

class StderrCapture {
  public:
    StderrCapture() {
        if (pipe2(pipe_, O_CLOEXEC) != 0) return;
        saved_ = dup(2);
        dup2(pipe_[1], 2);
        close(pipe_[1]);
        reader_ = std::thread([this] {
            char buf[4096];
            ssize_t n;
            while ((n = read(pipe_[0], buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
        });
    }
    ~StderrCapture() { stop(); }

    // Restores fd 2 and returns everything written meanwhile.
    const std::string& stop() {
        if (saved_ >= 0) {
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
            reader_.join();
            close(pipe_[0]);
        }
        return text_;
    }

  private:
    int pipe_[2] = {-1, -1};
    int saved_ = -1;
    std::thread reader_;
    std::string text_;
};

}  // namespace zolt::test
