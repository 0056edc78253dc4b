#pragma once
// Changes an environment variable for the length of a test and puts the old
// value (or its absence) back afterwards. Tests that use it run single-threaded.

#include <cstdlib>
#include <optional>
#include <string>

namespace zolt::test {

class ScopedEnv {
  public:
    explicit ScopedEnv(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
    }
    // Sets the variable to `value`, or removes it when there is none.
    ScopedEnv(const char* name, std::optional<std::string> value) : ScopedEnv(name) {
        if (value) {
            set(*value);
        } else {
            unset();
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

    void set(const std::string& value) { ::setenv(name_, value.c_str(), 1); }
    void unset() { ::unsetenv(name_); }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace zolt::test
