// The TOML reader: checks and parses a text into the tree of a Document,
// keeping where each value was written, and reports faults with the line
// quoted.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <unordered_map>
#include <utility>

#include "core/toml/detail.hpp"
#include "core/toml/toml.hpp"
#include "platform/escape.hpp"
#include "platform/unicode.hpp"

namespace zolt::core::toml {

namespace {

using detail::is_bare_key_char;
using detail::npos;

// Headers, dotted keys, arrays and inline tables all nest the tree; deeper than
// this is no configuration and would only exhaust the stack of the recursive
// walks (printing, copying, freeing).
constexpr std::size_t kMaxDepth = 128;

// Thrown by the Parser at the first fault and turned into a ParseError by parse_located. `at` is a
// byte offset into the text, and `width` is the number of characters to mark, which parse_located
// cuts to the line.
struct Failure {
    std::size_t at;
    std::string message;
    std::size_t width = 1;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

Position position_of(std::string_view text, std::size_t at) {
    // An offset past the end means the end of the text. Columns count code points from 1 by
    // passing over continuation bytes: in `aé!` the `!` is at byte 3 and in column 3.
    at = std::min(at, text.size());
    Position p{1, 1};
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < at; ++i) {
        if (text[i] == '\n') {
            ++p.line;
            line_start = i + 1;
        }
    }
    std::uint32_t col = 1;
    for (std::size_t i = line_start; i < at; ++i) {
        if (!platform::is_continuation_byte(static_cast<unsigned char>(text[i]))) ++col;
    }
    p.column = col;
    return p;
}

bool days_valid(int y, int m, int d) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before it indexes the table. February has 29 days in 2000 and 2024 but
    // 28 in 1900, which divides by 100 and not by 400.
    if (m < 1 || m > 12 || d < 1) return false;
    int max = kDays[m - 1];
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) max = 29;
    return d <= max;
}

// One part of a dotted key, with quotes and escapes resolved in `name`; `at` is where the part
// starts in the text, opening quote included, and is what the dotted prefixes and error marks are
// measured from.
struct KeyPart {
    std::string name;
    std::size_t at;
    Position pos;
};

// Recursive descent over one text with a single cursor, i_: a reading method starts with the
// cursor on the first character of its construct and leaves it just past the last. Faults are
// thrown as Failure, so counters such as depth_ are not put back on the way out and a Parser is
// good for one run. The tree keeps byte offsets, not views, so it stays valid against a copy of
// the same text.
class Parser {
  public:
    explicit Parser(std::string_view s) : s_(s) {}

    Value run() {
        Value root;
        root.type = Type::Table;
        root.style = TableStyle::Root;
        // Checked for the whole text up front, so that the code after it can step over characters
        // by their continuation bytes without testing them.
        if (auto bad = platform::find_bad_utf8(s_); bad != npos) throw Failure{bad, "invalid UTF-8"};
        // The byte-order mark is skipped, and insert_at starts behind it so that a key added to an
        // otherwise empty document does not land in front of it.
        if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;
        root.insert_at = i_;
        root.begin = 0;
        root.end = s_.size();
        Value* cur = &root;
        Value* section = nullptr;  // the header table whose section is open
        while (i_ < s_.size()) {
            std::size_t line_begin = i_;
            skip_ws();
            if (at_eol_or_comment()) {
                finish_line();
                continue;
            }
            if (peek() == '[') {
                // The open section has to be closed before header() runs: adding an element to an
                // array of tables can move the tables already in it, which would leave `section`
                // dangling.
                if (section) section->end = line_begin;
                cur = header(root, line_begin);
                section = cur;
                continue;
            }
            keyval_line(*cur, line_begin);
        }
        if (section) section->end = s_.size();
        return root;
    }

  private:
    std::string_view s_;
    std::size_t i_ = 0;
    std::size_t depth_ = 0;         // nesting of the value being read
    std::size_t header_depth_ = 0;  // key parts of the open section's header

    // Past the end this gives '\0', which matches none of the characters compared for, so
    // lookahead needs no bounds check; where a NUL byte and the end must differ, eof() is asked.
    char peek(std::size_t k = 0) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }
    bool eof() const { return i_ >= s_.size(); }
    // The default npos stands for the cursor; callers that have moved on pass the start of the
    // construct instead.
    [[noreturn]] void fail(std::string msg, std::size_t at = npos, std::size_t width = 1) const {
        throw Failure{at == npos ? i_ : at, std::move(msg), width};
    }

    void skip_ws() {
        while (!eof() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
    }
    bool at_newline() const { return peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }
    // A lone carriage return counts as a line end here so that it reaches finish_line, which
    // reports it by name.
    bool at_eol_or_comment() const { return eof() || at_newline() || peek() == '#' || peek() == '\r'; }

    void comment() {
        // '#' up to the line end; control characters other than tab are not allowed.
        for (++i_; i_ < s_.size(); ++i_) {
            const auto c = static_cast<unsigned char>(s_[i_]);
            if ((c >= 0x20 && c != 0x7F) || c == '\t') continue;
            // The line end is left unread for the caller. A carriage return without a line feed is
            // not a stop and falls through to the error.
            if (c == '\n' || (c == '\r' && peek(1) == '\n')) break;
            fail("control character in comment");
        }
    }
    // Optional comment, then a line end or the end of the text.
    void finish_line() {
        skip_ws();
        if (peek() == '#') comment();
        if (eof()) return;
        if (s_[i_] == '\n') {
            ++i_;
            return;
        }
        if (s_[i_] == '\r' && peek(1) == '\n') {
            i_ += 2;
            return;
        }
        if (s_[i_] == '\r') fail("carriage return without line feed");
        fail(fmt::format("unexpected `{}`, expected a comment or a line end", char_text()));
    }
    std::string char_text() const {
        if (eof()) return "end of input";
        auto c = static_cast<unsigned char>(s_[i_]);
        if (c < 0x20 || c == 0x7F) return fmt::format("\\x{:02x}", c);
        std::size_t len = 1;
        while (i_ + len < s_.size() &&
               platform::is_continuation_byte(static_cast<unsigned char>(s_[i_ + len])))
            ++len;
        return std::string(s_.substr(i_, len));
    }
    // Blanks, comments and line ends inside arrays.
    void skip_ws_comments_newlines() {
        for (;;) {
            skip_ws();
            if (peek() == '#') {
                comment();
            } else if (at_newline()) {
                i_ += s_[i_] == '\r' ? 2u : 1u;
            } else if (peek() == '\r') {
                fail("carriage return without line feed");
            } else {
                return;
            }
        }
    }

    // ---- keys
    // Key part lists are kept and reused, one for each level of inline tables
    // (keys nest there), so that reading a key allocates nothing once the first
    // lines are read. A deque keeps the outer lists in place as inner ones are added.
    std::deque<std::vector<KeyPart>> key_lists_;
    std::size_t inline_depth_ = 0;

    const std::vector<KeyPart>& key() {
        // The returned list stays as it is while the value after the key is read, since keys
        // inside that value belong to a deeper level; the next key on the same level overwrites
        // it.
        if (key_lists_.size() <= inline_depth_) key_lists_.emplace_back();
        std::vector<KeyPart>& parts = key_lists_[inline_depth_];
        parts.clear();
        for (;;) {
            skip_ws();
            std::size_t at = i_;
            char c = peek();
            if (c == '"') {
                // Two quotes alone are the empty key and go through; a third one would open a
                // multi-line string.
                if (peek(1) == '"' && peek(2) == '"') fail("multi-line strings are not allowed as keys");
                parts.push_back({basic_string(), at, pos(at)});
            } else if (c == '\'') {
                if (peek(1) == '\'' && peek(2) == '\'') fail("multi-line strings are not allowed as keys");
                parts.push_back({literal_string(), at, pos(at)});
            } else if (is_bare_key_char(c)) {
                while (!eof() && is_bare_key_char(s_[i_])) ++i_;
                parts.push_back({std::string(s_.substr(at, i_ - at)), at, pos(at)});
            } else {
                fail(fmt::format("unexpected `{}`, expected a key", char_text()));
            }
            skip_ws();
            // Blanks around dots are allowed, and dots inside quotes do not split: `a . "b.c"`
            // gives the parts a and b.c.
            if (peek() != '.') return parts;
            ++i_;
        }
    }

    // ---- tables
    // Small tables are searched in place; larger ones get a hash index, so that
    // a table of many keys is read in linear time.
    static constexpr std::size_t kIndexFrom = 16;
    Entry* find_entry(Value& t, std::string_view k) {
        if (t.table.size() < kIndexFrom) {
            for (auto& e : t.table)
                if (e.key == k) return &e;
            return nullptr;
        }
        // Reaching kIndexFrom entries builds the index on first use; from then on add_entry keeps
        // it up to date.
        auto& index = index_of(t);
        auto it = index.find(k);
        return it == index.end() ? nullptr : &t.table[it->second];
    }
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view k) const noexcept { return std::hash<std::string_view>{}(k); }
    };
    using KeyIndex = std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>>;
    std::vector<KeyIndex> indexes_;
    KeyIndex& index_of(Value& t) {
        // parse_index is the place in indexes_ plus one, 0 meaning that there is no index yet. The
        // index maps keys to positions rather than pointers, because the table's entries move when
        // it grows.
        if (t.parse_index == 0) {
            KeyIndex& index = indexes_.emplace_back();
            t.parse_index = static_cast<std::uint32_t>(indexes_.size());
            for (std::size_t n = 0; n < t.table.size(); ++n) index.emplace(t.table[n].key, n);
        }
        return indexes_[t.parse_index - 1];
    }
    // The value is moved straight into its place: a Value is large, and each
    // extra move of one costs as much as reading it.
    Entry& add_entry(Value& t, const std::string& k, Value&& v, Position kp) {
        // Done before the entry is appended, while the table's size is still the new entry's
        // position. The caller has made sure that the key is absent.
        if (t.parse_index != 0) indexes_[t.parse_index - 1].emplace(k, t.table.size());
        Entry& e = t.table.emplace_back();
        e.key = k;
        e.value = std::move(v);
        e.key_pos = kp;
        return e;
    }
    // Positions are asked for in text order, so line and column are carried
    // forward from the previous answer instead of being counted from the line
    // start each time (which made one very long line quadratic).
    Position pos(std::size_t at) {
        at = std::min(at, s_.size());
        if (at < pos_at_ && at >= pos_line_start_) {
            // A step back within the line: count back from the cursor.
            std::uint32_t col = pos_col_;
            // The cursor itself stays put: at column 10, a question about 4 ASCII bytes earlier
            // gives column 6.
            for (std::size_t k = at; k < pos_at_; ++k)
                if (!platform::is_continuation_byte(static_cast<unsigned char>(s_[k]))) --col;
            return Position{pos_line_, col};
        }
        if (at < pos_at_) {
            pos_at_ = pos_line_start_ = 0;
            pos_line_ = 1;
            pos_col_ = 1;
        }
        // Line ends are found with memchr and the columns after the last one
        // counted in bulk: both are far cheaper than a walk byte by byte.
        const char* const text = s_.data();
        while (const void* nl = std::memchr(text + pos_at_, '\n', at - pos_at_)) {
            pos_at_ = static_cast<std::size_t>(static_cast<const char*>(nl) - text) + 1;
            pos_line_start_ = pos_at_;
            ++pos_line_;
            pos_col_ = 1;
        }
        pos_col_ += static_cast<std::uint32_t>(platform::count_chars(s_.substr(pos_at_, at - pos_at_)));
        pos_at_ = at;
        return Position{pos_line_, pos_col_};
    }
    std::size_t pos_at_ = 0, pos_line_start_ = 0;
    std::uint32_t pos_line_ = 1, pos_col_ = 1;

    static std::string joined(const std::vector<KeyPart>& parts, std::size_t n) {
        std::string out;
        for (std::size_t k = 0; k < n; ++k) {
            if (k) out += '.';
            out += print_key(parts[k].name);
        }
        return out;
    }

    // Opens the table that a `[a.b]` or `[[a.b]]` line names and returns it for the key lines that
    // follow. The returned pointer goes into the tree and holds until the next header, since key
    // lines just add below it.
    Value* header(Value& root, std::size_t line_begin) {
        std::size_t start = i_;
        Position start_pos = pos(start);
        bool aot = peek(1) == '[';
        i_ += aot ? 2 : 1;
        const auto& parts = key();
        if (aot) {
            if (peek() != ']' || peek(1) != ']') fail("expected `]]` to close the array-of-tables header");
            i_ += 2;
        } else {
            if (peek() != ']') fail(fmt::format("unexpected `{}`, expected `.` or `]`", char_text()));
            ++i_;
        }
        std::size_t header_end = i_;
        // The array and its element are two levels, hence one more for `[[...]]`. header_depth_
        // then serves as the starting depth of the values in this section.
        if (parts.size() + (aot ? 1 : 0) > kMaxDepth) fail("keys nested too deeply", parts.front().at);
        header_depth_ = parts.size() + (aot ? 1 : 0);
        finish_line();
        std::size_t line_end = i_;

        Value* t = &root;
        for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
            Entry* e = find_entry(*t, parts[k].name);
            if (!e) {
                Value v;
                v.type = Type::Table;
                v.style = TableStyle::Implicit;
                // Made up for `a` when only `[a.b]` is written: no line belongs to it yet, so
                // there is no place to add keys at.
                v.insert_at = npos;
                v.pos = parts[k].pos;
                t = &add_entry(*t, parts[k].name, std::move(v), parts[k].pos).value;
                continue;
            }
            Value& v = e->value;
            if (v.type == Type::Table && v.style != TableStyle::Inline) {
                t = &v;
            } else if (v.type == Type::Array && v.array_of_tables) {
                // `[a.b]` after `[[a]]` goes into the element opened last; there is at least one,
                // as the array is created together with its first.
                t = &v.array.back();
            } else if (v.type == Type::Table) {
                fail(fmt::format("inline table `{}` cannot be extended", joined(parts, k + 1)), parts[k].at);
            } else {
                fail(fmt::format("key `{}` is not a table", joined(parts, k + 1)), parts[k].at);
            }
        }
        const KeyPart& last = parts.back();
        Entry* e = find_entry(*t, last.name);
        Value fresh;
        fresh.type = Type::Table;
        fresh.style = TableStyle::Header;
        fresh.pos = start_pos;
        fresh.begin = line_begin;
        // Provisional: run() moves the end back to the next header line if there is one. insert_at
        // starts right behind the header and moves on with each key line.
        fresh.end = s_.size();
        fresh.insert_at = line_end;
        (void)header_end;
        if (aot) {
            if (!e) {
                Value arr;
                arr.type = Type::Array;
                arr.array_of_tables = true;
                arr.pos = start_pos;
                arr.begin = line_begin;
                arr.array.push_back(std::move(fresh));
                return &add_entry(*t, last.name, std::move(arr), last.pos).value.array.back();
            }
            // A further `[[a]]` adds an element; an array written as a value, `a = [...]`, is not
            // open to this and ends in the error.
            if (e->value.type == Type::Array && e->value.array_of_tables) {
                e->value.array.push_back(std::move(fresh));
                return &e->value.array.back();
            }
            fail(fmt::format("key `{}` is already defined and is no array of tables",
                             joined(parts, parts.size())),
                 last.at);
        }
        if (!e) return &add_entry(*t, last.name, std::move(fresh), last.pos).value;
        Value& v = e->value;
        if (v.type == Type::Table && v.style == TableStyle::Implicit) {
            // A parent named by an earlier deeper header is now defined itself; its
            // sub-tables stay.
            auto children = std::move(v.table);
            // `[a.b]` followed by `[a]`: the children are taken out first because the assignment
            // replaces the whole value, then put back under the new header.
            v = std::move(fresh);
            v.table = std::move(children);
            e->key_pos = last.pos;
            return &v;
        }
        if (v.type != Type::Table)
            fail(fmt::format("key `{}` is already defined and is no table", joined(parts, parts.size())),
                 last.at);
        // What remains is a table already opened by a header, made by dotted keys or written
        // inline.
        fail(fmt::format("table `{}` is defined more than once", joined(parts, parts.size())), last.at);
    }

    void keyval_line(Value& table, std::size_t line_begin) {
        std::size_t indent_end = i_;
        const auto& parts = key();
        std::size_t key_end = i_;
        if (peek() != '=') fail(fmt::format("unexpected `{}`, expected `=`", char_text()));
        ++i_;
        skip_ws();
        // Levels count from the root: under `[a.b]`, the line `c.d = [1]` starts at 2, adds 2 for
        // its key and 1 for the array, so 5 of kMaxDepth.
        depth_ = header_depth_;
        enter_key(parts);
        Value v = value();
        depth_ = 0;
        // The line is read to its end before the value is stored, so i_ is then the start of the
        // next line, which serves as the entry's end and as the spot for a next key.
        finish_line();
        // The dotted tables on the way to the key. They take on the same spot and indent, so a key
        // added to `a` after `a.b = 1` goes right below that line. The pointers hold, as
        // insert_key grows a table before it lists anything inside it.
        std::vector<Value*> chain;
        Entry& e = insert_key(table, parts, std::move(v), &chain, key_end);
        e.line_begin = line_begin;
        e.line_end = i_;
        const TextSpan indent{line_begin, indent_end - line_begin};
        table.insert_at = i_;
        table.indent = indent;
        for (Value* t : chain) {
            t->insert_at = i_;
            t->indent = indent;
        }
    }

    // Puts a parsed value under a (possibly dotted) key of `table`, making the
    // intermediate dotted tables.
    Entry& insert_key(Value& table, const std::vector<KeyPart>& parts, Value&& v, std::vector<Value*>* chain,
                      std::size_t key_end) {
        Value* t = &table;
        for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
            Entry* e = find_entry(*t, parts[k].name);
            if (!e) {
                Value d;
                d.type = Type::Table;
                d.style = TableStyle::Dotted;
                d.pos = parts[k].pos;
                d.begin = parts[0].at;
                // Inside braces there is no line to add at, and Document::insert refuses npos;
                // elsewhere the 0 is overwritten by keyval_line through the chain.
                d.insert_at = table.style == TableStyle::Inline ? npos : 0;
                // From the first part up to the next one: for `a.b.c = 1` the prefix of a is `a.`
                // and that of b is `a.b.`.
                d.dotted_prefix = TextSpan{parts[0].at, parts[k + 1].at - parts[0].at};
                t = &add_entry(*t, parts[k].name, std::move(d), parts[k].pos).value;
            } else if (e->value.type == Type::Table &&
                       (e->value.style == TableStyle::Dotted || e->value.style == TableStyle::Implicit)) {
                t = &e->value;
                if (t->style == TableStyle::Implicit) {
                    // A table known just as a parent, such as a.b from `[a.b.c]`, is now defined
                    // by dotted keys, so a later `[a.b]` is reported as a second definition.
                    t->style = TableStyle::Dotted;
                    t->dotted_prefix = TextSpan{parts[0].at, parts[k + 1].at - parts[0].at};
                    if (table.style == TableStyle::Inline) t->insert_at = npos;
                }
            } else {
                fail(fmt::format("key `{}` is already defined and cannot be extended by dotted keys",
                                 joined(parts, k + 1)),
                     parts[k].at);
            }
            if (chain) chain->push_back(t);
        }
        const KeyPart& last = parts.back();
        if (find_entry(*t, last.name)) {
            // key() has skipped the blanks after the key; they are taken off again so that the
            // marks cover the key text alone, five characters for `a . b  = 1`.
            std::size_t stop = key_end;
            while (stop > parts[0].at && (s_[stop - 1] == ' ' || s_[stop - 1] == '\t')) --stop;
            fail(fmt::format("duplicate key `{}`", joined(parts, parts.size())), parts[0].at,
                 std::max<std::size_t>(stop - parts[0].at, 1));
        }
        Entry& e = add_entry(*t, last.name, std::move(v), last.pos);
        // Marks an entry that has text of its own, in contrast to the tables made on the way to
        // it.
        e.written = true;
        return e;
    }

    // ---- values
    Value value() {
        Value v;
        value_into(v);
        return v;
    }
    // Reads a value into `v`, a fresh Value already in its place (an array
    // element), so that it need not be moved there.
    void value_into(Value& v) {
        std::size_t start = i_;
        v.pos = pos(start);  // before the value: positions are taken in text order
        char c = peek();
        if (c == '"') {
            bool ml = peek(1) == '"' && peek(2) == '"';
            v.type = Type::String;
            v.string = ml ? ml_string('"') : basic_string();
        } else if (c == '\'') {
            bool ml = peek(1) == '\'' && peek(2) == '\'';
            v.type = Type::String;
            v.string = ml ? ml_string('\'') : literal_string();
        } else if (c == 't' && s_.substr(i_).starts_with("true")) {
            v.type = Type::Boolean;
            v.boolean = true;
            // What follows the word is not looked at: in `truex` the x is left over and refused by
            // finish_line or the enclosing array or table.
            i_ += 4;
        } else if (c == 'f' && s_.substr(i_).starts_with("false")) {
            v.type = Type::Boolean;
            i_ += 5;
        } else if (c == '[') {
            array(v);
        } else if (c == '{') {
            inline_table(v);
        } else if (is_digit(c) || c == '+' || c == '-' || c == 'i' || c == 'n') {
            number_or_datetime(v);
        } else {
            fail(fmt::format("unexpected `{}`, expected a value", char_text()));
        }
        v.begin = start;
        v.end = i_;
        // Containers keep their whole text as well, beside the raw of their items, so print_value
        // gives a value back exactly as written.
        v.raw.assign(s_.substr(start, i_ - start));
    }

    void enter() {
        if (++depth_ > kMaxDepth) fail("values nested too deeply");
    }
    void enter_key(const std::vector<KeyPart>& parts) {
        // Each part of a dotted key is a level in the tree, so `a.b.c = 1` costs three; the
        // callers undo this after the value.
        if (depth_ + parts.size() > kMaxDepth) fail("keys nested too deeply", parts.front().at);
        depth_ += parts.size();
    }

    void array(Value& v) {
        enter();
        v.type = Type::Array;
        ++i_;
        for (;;) {
            skip_ws_comments_newlines();
            // Reached after a comma too, so a trailing comma is accepted, while `[,]` fails in
            // value_into.
            if (peek() == ']') {
                ++i_;
                break;
            }
            // The element is built in place; while it is read just its own contents grow, so the
            // reference to it holds.
            value_into(v.array.emplace_back());
            skip_ws_comments_newlines();
            if (peek() == ',') {
                ++i_;
                continue;
            }
            if (peek() == ']') {
                ++i_;
                break;
            }
            fail(fmt::format("unexpected `{}`, expected `,` or `]`", char_text()));
        }
        --depth_;
    }

    void inline_table(Value& v) {
        enter();
        v.type = Type::Table;
        v.style = TableStyle::Inline;
        v.insert_at = npos;
        ++i_;
        // Only blanks are skipped between braces, so a line end or comment there is a fault,
        // though an array inside may span lines.
        skip_ws();
        if (peek() == '}') {
            ++i_;
            --depth_;
            return;
        }
        // Moves key() to the next list, as the caller still needs the parts of the key that this
        // table is the value of.
        ++inline_depth_;
        for (;;) {
            skip_ws();
            std::size_t kv_begin = i_;
            const auto& parts = key();
            std::size_t key_end = i_;
            if (peek() != '=') fail(fmt::format("unexpected `{}`, expected `=`", char_text()));
            ++i_;
            skip_ws();
            enter_key(parts);
            Value item = value();
            depth_ -= parts.size();
            Entry& e = insert_key(v, parts, std::move(item), nullptr, key_end);
            // Inside braces these mark just `key = value`, without the blanks after it; Document
            // edits around the commas with them.
            e.line_begin = kv_begin;
            e.line_end = i_;
            skip_ws();
            if (peek() == ',') {
                ++i_;
                skip_ws();
                if (peek() == '}') fail("trailing comma in inline table");
                continue;
            }
            if (peek() == '}') {
                ++i_;
                break;
            }
            fail(fmt::format("unexpected `{}`, expected `,` or `}}`", char_text()));
        }
        --inline_depth_;
        --depth_;
    }

    std::uint32_t hex_escape(int n) {
        std::uint32_t cp = 0;
        std::size_t at = i_ - 2;
        for (int k = 0; k < n; ++k) {
            char c = peek();
            if (!is_hex(c)) fail("invalid unicode escape", at);
            cp = cp * 16 + static_cast<std::uint32_t>(is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
            ++i_;
        }
        // Surrogate halves are refused and not paired up, so a character above U+FFFF needs the
        // `\U` form.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            fail("unicode escape is no Unicode scalar value", at, static_cast<std::size_t>(n) + 2);
        return cp;
    }

    void escape(std::string& out) {
        std::size_t at = i_;
        ++i_;
        char c = peek();
        // Steps past the letter before knowing it; at the end of the text c is '\0' and the
        // default branch reports it.
        ++i_;
        switch (c) {
            case 'b':
                out += '\b';
                break;
            case 't':
                out += '\t';
                break;
            case 'n':
                out += '\n';
                break;
            case 'f':
                out += '\f';
                break;
            case 'r':
                out += '\r';
                break;
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case 'u':
                platform::append_utf8(out, hex_escape(4));
                break;
            case 'U':
                platform::append_utf8(out, hex_escape(8));
                break;
            default:
                fail("invalid escape sequence", at, 2);
        }
    }

    void check_string_char(bool allow_newline) {
        auto c = static_cast<unsigned char>(s_[i_]);
        // Returning without a fault means that the caller may append the character. Both halves of
        // a line end pass in multi-line strings; a lone carriage return does not.
        if (c == '\n' && allow_newline) return;
        if (c == '\r' && allow_newline && peek(1) == '\n') return;
        if (c == '\n' || c == '\r') fail("unterminated string");
        if ((c < 0x20 && c != '\t') || c == 0x7F) fail("control character in string");
    }

    // The end of the run of characters from i_ that a string takes as they
    // stand (no quote `q`, backslash or control character), copied in one go.
    std::size_t plain_run(char q) const {
        std::size_t j = i_;
        while (j < s_.size()) {
            const auto c = static_cast<unsigned char>(s_[j]);
            // Also stops at tabs, which the callers then let through one at a time by
            // check_string_char.
            if (c == static_cast<unsigned char>(q) || c == '\\' || c < 0x20 || c == 0x7F) break;
            ++j;
        }
        return j;
    }

    std::string basic_string() {
        std::size_t start = i_;
        ++i_;
        std::string out;
        for (;;) {
            // Copies the plain run, then deals with the one character that stopped it: the closing
            // quote, an escape, a tab, or a fault.
            std::size_t run = plain_run('"');
            out.append(s_.substr(i_, run - i_));
            i_ = run;
            if (eof()) fail("unterminated string", start);
            char c = s_[i_];
            if (c == '"') {
                ++i_;
                return out;
            }
            if (c == '\\') {
                escape(out);
                continue;
            }
            check_string_char(false);
            out += c;
            ++i_;
        }
    }

    void skip_first_newline() {
        // A line end directly after the opening quotes is no part of the string.
        if (peek() == '\n')
            ++i_;
        else if (peek() == '\r' && peek(1) == '\n')
            i_ += 2;
    }

    // Counts the closing run of quotes: 3 closes, 4 or 5 put 1 or 2 quotes into the text.
    bool closing_quotes(char q, std::string& out) {
        std::size_t n = 0;
        while (peek(n) == q) ++n;
        // One or two quotes are plain text: ml_string then appends a single quote and asks again
        // at the next. With four quotes after the text, one of them joins it and the other three
        // close the string.
        if (n < 3) return false;
        if (n > 5) fail("too many quotes at the end of a multi-line string", i_ + 5);
        out.append(n - 3, q);
        i_ += n;
        return true;
    }

    // A backslash ending a line eats the line end and the blanks and line ends
    // after it; returns false, moving nothing, when the backslash starts an escape.
    bool line_ending_backslash() {
        std::size_t j = i_ + 1;
        while (j < s_.size() && (s_[j] == ' ' || s_[j] == '\t')) ++j;
        if (j == s_.size() || !(s_[j] == '\n' || (s_[j] == '\r' && j + 1 < s_.size() && s_[j + 1] == '\n')))
            return false;
        i_ = j;
        for (;;) {
            if (peek() == ' ' || peek() == '\t' || peek() == '\n')
                ++i_;
            else if (peek() == '\r' && peek(1) == '\n')
                i_ += 2;
            else
                return true;
        }
    }

    // Multi-line string quoted by three of `q`; only the double-quoted kind
    // takes escapes.
    std::string ml_string(char q) {
        std::size_t start = i_;
        i_ += 3;
        skip_first_newline();
        std::string out;
        for (;;) {
            if (eof()) fail("unterminated multi-line string", start, 3);
            char c = s_[i_];
            if (c == q) {
                if (closing_quotes(q, out)) return out;
                out += c;
                ++i_;
                continue;
            }
            if (c == '\\' && q == '"') {
                // The order matters: escape() would refuse a backslash followed by a line end.
                if (!line_ending_backslash()) escape(out);
                continue;
            }
            // Line ends are appended as written, so CRLF in the text stays CRLF in the string.
            check_string_char(true);
            out += c;
            ++i_;
        }
    }

    std::string literal_string() {
        std::size_t start = i_;
        ++i_;
        std::string out;
        for (;;) {
            std::size_t run = plain_run('\'');
            out.append(s_.substr(i_, run - i_));
            i_ = run;
            if (eof()) fail("unterminated string", start);
            char c = s_[i_];
            if (c == '\'') {
                ++i_;
                return out;
            }
            // A backslash stops plain_run here too but passes this check, and so is kept as an
            // ordinary character.
            check_string_char(false);
            out += c;
            ++i_;
        }
    }

    // ---- numbers and date-times
    int digits(int n, std::size_t at) {
        int v = 0;
        for (int k = 0; k < n; ++k) {
            if (!is_digit(peek())) fail("malformed date-time", at);
            v = v * 10 + (s_[i_] - '0');
            ++i_;
        }
        return v;
    }
    std::int8_t two_digits(std::size_t at) { return static_cast<std::int8_t>(digits(2, at)); }
    void expect(char c, std::size_t at) {
        if (peek() != c) fail("malformed date-time", at);
        ++i_;
    }

    void time_part(Datetime& dt, std::size_t start) {
        dt.hour = two_digits(start);
        expect(':', start);
        dt.minute = two_digits(start);
        expect(':', start);
        dt.second = two_digits(start);
        if (dt.hour > 23 || dt.minute > 59 || dt.second > 60) fail("time out of range", start, i_ - start);
        if (peek() == '.') {
            ++i_;
            if (!is_digit(peek())) fail("malformed date-time fraction", start);
            std::uint32_t ns = 0;
            int n = 0;
            while (is_digit(peek())) {
                // Digits past the ninth are read and dropped. `.5` gives ns = 5 and n = 1, and the
                // eight multiplications after the loop make it 500000000; n is kept so that
                // printing gives back `.5`.
                if (n < 9) {
                    ns = ns * 10 + static_cast<std::uint32_t>(s_[i_] - '0');
                    ++n;
                }
                ++i_;
            }
            dt.fraction_digits = static_cast<std::int8_t>(n);
            for (int k = n; k < 9; ++k) ns *= 10;
            dt.nanosecond = ns;
        }
    }

    void datetime(Value& v, std::size_t start) {
        Datetime dt;
        // number_or_datetime has seen two digits and then a colon, or four and a dash, so the
        // third character tells a time from a date.
        if (peek(2) == ':') {
            time_part(dt, start);
            v.type = Type::LocalTime;
            v.datetime = dt;
            return;
        }
        dt.year = static_cast<std::int16_t>(digits(4, start));
        expect('-', start);
        dt.month = two_digits(start);
        expect('-', start);
        dt.day = two_digits(start);
        if (!days_valid(dt.year, dt.month, dt.day)) fail("date out of range", start, i_ - start);
        char c = peek();
        // A blank counts as the separator only before two digits and a colon, so `1979-05-27 #
        // note` stays a plain date.
        bool has_time =
            c == 'T' || c == 't' || (c == ' ' && is_digit(peek(1)) && is_digit(peek(2)) && peek(3) == ':');
        if (!has_time) {
            v.type = Type::LocalDate;
            v.datetime = dt;
            return;
        }
        ++i_;
        time_part(dt, start);
        c = peek();
        if (c == 'Z' || c == 'z') {
            ++i_;
            dt.offset_minutes = 0;
            dt.offset_z = true;
            v.type = Type::OffsetDateTime;
        } else if (c == '+' || c == '-') {
            ++i_;
            int h = digits(2, start);
            expect(':', start);
            int m = digits(2, start);
            if (h > 23 || m > 59) fail("time offset out of range", start, i_ - start);
            // The sign covers hours and minutes together: `-05:30` gives -330.
            dt.offset_minutes = static_cast<std::int16_t>((c == '-' ? -1 : 1) * (h * 60 + m));
            v.type = Type::OffsetDateTime;
        } else {
            v.type = Type::LocalDateTime;
        }
        v.datetime = dt;
    }

    // Digits with single underscores between them: `first` tells the allowed digits.
    static bool digit_run(std::string_view t, bool (*ok)(char)) {
        // Checking both ends first keeps the look at t[k + 1] and t[k - 1] inside the text; `1__0`
        // fails as the neighbour of the first underscore is no digit.
        if (t.empty() || !ok(t.front()) || !ok(t.back())) return false;
        for (std::size_t k = 0; k < t.size(); ++k) {
            if (t[k] == '_') {
                if (!ok(t[k + 1]) || !ok(t[k - 1])) return false;
            } else if (!ok(t[k])) {
                return false;
            }
        }
        return true;
    }
    static std::string strip(std::string_view t) {
        std::string out;
        for (char c : t)
            if (c != '_') out += c;
        return out;
    }

    void number_or_datetime(Value& v) {
        std::size_t start = i_;
        if (is_digit(peek()) && is_digit(peek(1)) &&
            ((peek(2) == ':') || (is_digit(peek(2)) && is_digit(peek(3)) && peek(4) == '-'))) {
            datetime(v, start);
            return;
        }
        // Takes the whole run of characters that could belong to a number, including `-` by way of
        // the bare key characters, so that a fault marks the full token.
        std::size_t j = i_;
        while (j < s_.size() && (is_bare_key_char(s_[j]) || s_[j] == '.' || s_[j] == '+')) ++j;
        std::string_view tok = s_.substr(i_, j - i_);
        std::size_t width = std::max<std::size_t>(tok.size(), 1);
        auto bad = [&](std::string_view what) { fail(std::string(what), start, width); };
        i_ = j;
        std::string_view body = tok;
        bool neg = false, sign = false;
        if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
            neg = body[0] == '-';
            sign = true;
            body.remove_prefix(1);
        }
        if (body == "inf" || body == "nan") {
            v.type = Type::Float;
            v.floating = body == "inf" ? std::numeric_limits<double>::infinity()
                                       : std::numeric_limits<double>::quiet_NaN();
            if (neg) v.floating = -v.floating;
            return;
        }
        if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
            if (sign) bad("a sign is not allowed on hexadecimal, octal or binary integers");
            int base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
            auto ok = base == 16  ? +[](char c) { return is_hex(c); }
                      : base == 8 ? +[](char c) { return c >= '0' && c <= '7'; }
                                  : +[](char c) { return c == '0' || c == '1'; };
            std::string_view digs = body.substr(2);
            if (!digit_run(digs, ok)) bad("invalid integer");
            std::string d = strip(digs);
            std::uint64_t u = 0;
            // from_chars takes neither the prefix nor underscores, hence the cut and strip before
            // it. Values that fit 64 unsigned bits but not int64 are refused too:
            // 0x7FFFFFFFFFFFFFFF is the largest accepted.
            auto r = std::from_chars(d.data(), d.data() + d.size(), u, base);
            if (r.ec != std::errc{} ||
                u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                bad("integer out of range");
            v.type = Type::Integer;
            v.integer = static_cast<std::int64_t>(u);
            return;
        }
        // Decimal integer or float: int part, optional fraction, optional exponent.
        std::size_t k = 0;
        while (k < body.size() && (is_digit(body[k]) || body[k] == '_')) ++k;
        std::string_view int_part = body.substr(0, k);
        if (!digit_run(int_part, is_digit)) bad("invalid number");
        // `0` alone passes; `007` and `0_1` do not.
        if (int_part.size() > 1 && int_part[0] == '0') bad("leading zeros are not allowed");
        bool is_float = false;
        if (k < body.size() && body[k] == '.') {
            is_float = true;
            // A digit is needed on both sides of the dot: `1.` leaves an empty run, which
            // digit_run refuses.
            std::size_t f = ++k;
            while (k < body.size() && (is_digit(body[k]) || body[k] == '_')) ++k;
            if (!digit_run(body.substr(f, k - f), is_digit)) bad("invalid float");
        }
        if (k < body.size() && (body[k] == 'e' || body[k] == 'E')) {
            is_float = true;
            ++k;
            if (k < body.size() && (body[k] == '+' || body[k] == '-')) ++k;
            std::size_t f = k;
            while (k < body.size() && (is_digit(body[k]) || body[k] == '_')) ++k;
            if (!digit_run(body.substr(f, k - f), is_digit)) bad("invalid float exponent");
        }
        if (k != body.size()) bad("invalid number");
        std::string d = strip(tok);
        // from_chars refuses a leading plus. A minus stays in, so the lowest int64,
        // -9223372036854775808, can be read without first holding its positive.
        if (!d.empty() && d[0] == '+') d.erase(0, 1);
        if (is_float) {
            double x = 0;
            auto r = std::from_chars(d.data(), d.data() + d.size(), x);
            if (r.ec == std::errc::result_out_of_range) {
                // Too small underflows to zero; too large is no finite float.
                bool huge = false;
                auto e = d.find_first_of("eE");
                if (e != npos && d.find('-', e) == npos) huge = true;
                if (huge) bad("float out of range");
                x = neg ? -0.0 : 0.0;
            } else if (r.ec != std::errc{} || r.ptr != d.data() + d.size()) {
                bad("invalid float");
            }
            v.type = Type::Float;
            v.floating = x;
            return;
        }
        std::int64_t x = 0;
        auto r = std::from_chars(d.data(), d.data() + d.size(), x);
        if (r.ec != std::errc{} || r.ptr != d.data() + d.size()) bad("integer out of range");
        v.type = Type::Integer;
        v.integer = x;
    }
};

}  // namespace

std::string error_report(std::string_view text, Position pos, std::string_view message, std::size_t width) {
    // The source line of pos, without its line end.
    std::size_t start = 0;
    // Stops early when pos lies beyond the last line, and an empty line is quoted then.
    for (std::uint32_t l = 1; l < pos.line && start < text.size(); ++l) {
        auto nl = text.find('\n', start);
        if (nl == npos) {
            start = text.size();
            break;
        }
        start = nl + 1;
    }
    auto stop = text.find('\n', start);
    std::string_view line = text.substr(start, stop == npos ? npos : stop - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The quoted line is the user's text: its control characters and stray
    // bytes are shown escaped, and the marks move with the escapes before them.
    const std::size_t column = pos.column > 0 ? pos.column - 1 : 0;
    std::size_t split = 0;
    // Finds the byte where the marked character starts, stepping by whole characters; a column
    // past the end stops at the line end.
    for (std::size_t chars = 0; split < line.size() && chars < column; ++chars) {
        ++split;
        while (split < line.size() && platform::is_continuation_byte(static_cast<unsigned char>(line[split])))
            ++split;
    }
    const std::string before = platform::escape_controls(line.substr(0, split));
    // Columns past the end of the line are kept as blanks, then the printed length of `before` is
    // added. For `a = ?` at column 5 this is 4 - 4 = 0 and then 4, which puts the mark under the
    // `?`.
    std::size_t indent = column - std::min(column, platform::count_chars(line.substr(0, split)));
    indent += platform::count_chars(before);
    std::string num = fmt::format("{}", pos.line);
    std::string pad(num.size(), ' ');
    std::string out = fmt::format("TOML parse error at line {}, column {}\n", pos.line, pos.column);
    out += pad + " |\n";
    out += num + " | " + before + platform::escape_controls(line.substr(split)) + "\n";
    out += pad + " | " + std::string(indent, ' ') + std::string(std::max<std::size_t>(width, 1), '^') + "\n";
    // Messages can quote keys and characters from the text, so they are escaped as well.
    out += platform::escape_controls(message);
    out += "\n";
    return out;
}

// ---------------------------------------------------------------- parsing

std::expected<Document, ParseError> parse_located(std::string_view text) {
    Document doc;
    try {
        Parser p(text);
        // The tree's offsets refer to `text`; doc.text_ gets the same bytes below, so they hold
        // for the stored copy.
        doc.root_ = p.run();
    } catch (const Failure& f) {
        ParseError e;
        e.pos = position_of(text, f.at);
        e.message = f.message;
        // The "^" marks stay on the line of the fault.
        std::size_t width = f.width;
        auto nl = text.find('\n', std::min(f.at, text.size()));
        std::size_t room = (nl == npos ? text.size() : nl) - std::min(f.at, text.size());
        // Marks cover the rest of the line at most, and at least one character where the fault is
        // at a line end.
        width = std::clamp<std::size_t>(width, 1, std::max<std::size_t>(room, 1));
        e.report = error_report(text, e.pos, e.message, width);
        return std::unexpected(std::move(e));
    }
    doc.text_ = std::string(text);
    auto nl = text.find('\n');
    // The first line end decides for the whole document whether it counts as CRLF; a text without
    // one counts as not.
    doc.crlf_ = nl != npos && nl > 0 && text[nl - 1] == '\r';
    return doc;
}

Result<Document> parse(std::string_view text) {
    auto r = parse_located(text);
    if (!r) return std::unexpected(Error(std::move(r.error().report)));
    return std::move(*r);
}

}  // namespace zolt::core::toml
