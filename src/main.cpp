#include "build_info.hpp"

#include <cstdio>

int main() {
    std::printf("zolt %s\n", zolt::build_info::VERSION);
    return 0;
}
