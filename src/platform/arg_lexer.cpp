#include "platform/arg_lexer.hpp"

#include <fmt/format.h>

namespace zolt::platform {
namespace {

// Length of the UTF-8 sequence at s[i], or 0 when it is malformed.
size_t utf8_len(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    size_t n;
    uint32_t cp;
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) {
        n = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        cp = c & 0x07;
    } else
        return 0;
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return 0;
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
    return n;
}

}  // namespace

bool is_utf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        size_t n = utf8_len(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string quote(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        size_t n = utf8_len(text, i);
        if (n == 0) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (n == 1) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                default:
                    if (c < 0x20 || c == 0x7F)
                        out += fmt::format("\\u{{{:x}}}", c);
                    else
                        out += static_cast<char>(c);
            }
        } else {
            out.append(text.substr(i, n));
        }
        i += n;
    }
    out += '"';
    return out;
}

std::string ArgLexer::Arg::display() const {
    switch (kind) {
        case Kind::Short:
            return "-" + text;
        case Kind::Long:
            return "--" + text;
        case Kind::Positional:
            return text;
    }
    return text;
}

Result<std::optional<ArgLexer::Arg>> ArgLexer::next() {
    if (attached_) {
        std::string v = std::move(*attached_);
        attached_.reset();
        return fail("unexpected argument for option '{}': {}", last_->display(), quote(v));
    }
    if (!cluster_.empty()) {
        size_t n = utf8_len(cluster_, 0);
        if (n == 0) n = 1;
        Arg a{Kind::Short, cluster_.substr(0, n)};
        cluster_.erase(0, n);
        last_ = a;
        return a;
    }
    if (index_ >= args_.size()) return std::nullopt;
    std::string arg = args_[index_++];
    if (options_done_ || arg == "-" || !arg.starts_with('-')) {
        last_ = Arg{Kind::Positional, arg};
        return last_;
    }
    if (arg == "--") {
        options_done_ = true;
        return next();
    }
    if (arg.starts_with("--")) {
        std::string name = arg.substr(2);
        if (auto eq = name.find('='); eq != std::string::npos) {
            attached_ = name.substr(eq + 1);
            name.resize(eq);
        }
        last_ = Arg{Kind::Long, name};
        return last_;
    }
    cluster_ = arg.substr(1);
    return next();
}

Result<std::string> ArgLexer::value() {
    std::string v;
    if (attached_) {
        v = std::move(*attached_);
        attached_.reset();
    } else if (!cluster_.empty()) {
        v = std::move(cluster_);
        cluster_.clear();
        if (v.starts_with('=')) v.erase(0, 1);
    } else if (index_ < args_.size()) {
        v = args_[index_++];
    } else {
        return fail("missing argument for option '{}'", last_ ? last_->display() : std::string());
    }
    if (!is_utf8(v)) return fail("argument is invalid unicode: {}", quote(v));
    return v;
}

}  // namespace zolt::platform
