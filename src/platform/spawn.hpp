#pragma once
namespace zolt::platform {
void ignore_sigpipe();
}
