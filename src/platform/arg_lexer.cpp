/*
 * Splits the command line into short options, long options and positionals, one per call of
 * next(). When an option takes a value, value() must be called before next() is called again.
 * Between calls the object keeps the text after an =, the rest of a short cluster, and the last
 * argument for error messages.
 */
#include "platform/arg_lexer.hpp"

#include "platform/unicode.hpp"

namespace zolt::platform {
std::string ArgLexer::Arg::display() const {
    switch (kind) {
        case Kind::Short:
            return "-" + escape_controls(text);
        case Kind::Long:
            return "--" + escape_controls(text);
        case Kind::Positional:
            return escape_controls(text);
    }
    return escape_controls(text);
}

Result<std::optional<ArgLexer::Arg>> ArgLexer::next() {
    // A value nobody fetched is an error: --quiet=1 fails here if value() was not called.
    if (attached_) {
        std::string v = std::move(*attached_);
        attached_.reset();
        return fail("unexpected argument for option '{}': {}", last_->display(), debug_quote(v));
    }
    if (!cluster_.empty()) {
        // One character: a lead byte and its continuation bytes.
        size_t n = 1;
        while (n < cluster_.size() && is_continuation_byte(static_cast<unsigned char>(cluster_[n]))) ++n;
        Arg a{Kind::Short, cluster_.substr(0, n)};
        cluster_.erase(0, n);
        last_ = a;
        return a;
    }
    if (index_ >= args_.size()) return std::nullopt;
    std::string arg = args_[index_++];
    // A lone - is positional, as is everything after --.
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
        // Only the first = splits, so --x=a=b gives a=b.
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
        // Both -p3 and -p=3 give 3.
        if (v.starts_with('=')) v.erase(0, 1);
    } else if (index_ < args_.size()) {
        // Taken even when it starts with a dash, so -5 can be a value.
        v = args_[index_++];
    } else {
        return fail("missing argument for option '{}'", last_ ? last_->display() : std::string());
    }
    if (!is_utf8(v)) return fail("argument is invalid unicode: {}", debug_quote(v));
    return v;
}

}  // namespace zolt::platform
