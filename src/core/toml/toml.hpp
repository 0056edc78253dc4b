#pragma once
// A TOML 1.0 reader and writer that keeps every byte of the user's layout.
//
// A `Document` owns the exact text it was parsed from and a tree of values
// built from it. Printing an untouched document gives the text back byte for
// byte. Edits splice new text into the document at the place of the value or
// line they touch and parse the result again, so comments, blank lines,
// spacing and unknown keys around an edit are never disturbed and the tree
// always describes the current text. An edit that would leave an invalid
// document is refused and changes nothing.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace zolt::core::toml {

// 1-based line and column; the column counts characters (code points), not bytes.
struct Position {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    friend bool operator==(const Position&, const Position&) = default;
};

enum class Type : std::uint8_t {
    String,
    Integer,
    Float,
    Boolean,
    OffsetDateTime,
    LocalDateTime,
    LocalDate,
    LocalTime,
    Array,
    Table,
};

// How a table came to be written.
enum class TableStyle : std::uint8_t {
    Root,      // the document itself
    Header,    // [a.b] or one element of [[a.b]]
    Implicit,  // a parent named only by a deeper header ([a] of [a.b]), not (yet) defined itself
    Dotted,    // made by dotted keys (a.b = 1 makes a)
    Inline,    // { ... }
};

// All four date-time kinds; which fields mean something depends on the value's
// Type. Every Value carries one, so the fields are as narrow as TOML allows.
struct Datetime {
    std::uint32_t nanosecond = 0;                  // fraction, truncated to nanoseconds
    std::int16_t year = 0;                         // 0..9999; not for LocalTime
    std::int8_t month = 0, day = 0;                // not for LocalTime
    std::int8_t hour = 0, minute = 0, second = 0;  // not for LocalDate
    std::int8_t fraction_digits = 0;               // digits written after '.', 0 for none (max 9)
    std::optional<std::int16_t> offset_minutes;    // OffsetDateTime only, -1439..1439
    bool offset_z = false;                         // offset written as Z (0 minutes)
    friend bool operator==(const Datetime&, const Datetime&) = default;
};

// A stretch of the document's text, by byte offset.
struct TextSpan {
    std::size_t at = 0, size = 0;
};

struct Entry;

// One TOML value. Parsed values keep their written form in `raw` and where they
// were written in `pos`; values made in code have an empty `raw` and print in
// the canonical form (see print_value).
struct Value {
    // Defined after Entry, which must be complete for the table's vector.
    Value();
    Value(const Value&);
    Value(Value&&) noexcept;
    Value& operator=(const Value&);
    Value& operator=(Value&&) noexcept;
    ~Value();

    // The narrow fields come first and together, and the reader's layout notes
    // are spans of the text: a parse moves every Value at least once, so its
    // size is reading time.
    Type type = Type::Boolean;
    TableStyle style = TableStyle::Inline;  // Table only
    bool boolean = false;                   // Boolean
    bool array_of_tables = false;           // Array written as [[...]] headers
    // Fresh arrays only: print one element per line, each indented by four
    // blanks and followed by a comma, the closing bracket on a line of its own.
    bool multiline = false;
    // Fresh floats only: the number is a 32-bit float and prints in the
    // shortest form that reads back to the same 32-bit value (0.7, not
    // 0.699999988079071).
    bool single = false;

    // The parser's key index of this table (0: none); meaningless outside a parse.
    std::uint32_t parse_index = 0;

    std::string string;        // String
    std::int64_t integer = 0;  // Integer
    double floating = 0.0;     // Float (inf and nan included)
    Datetime datetime;         // the four date-time types
    std::vector<Value> array;  // Array (also an array of tables)
    std::vector<Entry> table;  // Table: entries in the order they were written

    std::string raw;  // written form as it stands in the text ("" for fresh values and non-inline tables)
    Position pos;     // where the value (or the table's header) starts; {0,0} for fresh values

    // Byte offsets into the document text; the edits use them.
    // The written value; for header tables (and elements of arrays of tables) the
    // whole section, from the start of the header line to the next header or the end.
    std::size_t begin = 0, end = 0;
    std::size_t insert_at = 0;  // where a new key line of this table goes (std::string::npos: none)
    TextSpan indent;            // leading blanks of the table's last key line
    TextSpan dotted_prefix;     // for Dotted tables: the written key path up to and including '.'

    // ---- construction of fresh values
    static Value of_string(std::string s);
    static Value of_integer(std::int64_t i);
    static Value of_float(double d);
    static Value of_float32(float f);
    static Value of_bool(bool b);
    static Value of_array(std::vector<Value> items = {}, bool multiline = false);
    static Value of_inline_table();
    // Appends (or replaces) a key of a fresh table; returns *this for chaining.
    Value& set(std::string key, Value v);
    // Drops the written form of this value and everything inside it, so that it
    // prints in the canonical form (print_value uses `raw` when there is one).
    void clear_written_form();

    // ---- reading
    bool is_table() const { return type == Type::Table; }
    bool is_array() const { return type == Type::Array; }
    bool is_datetime() const {
        return type == Type::OffsetDateTime || type == Type::LocalDateTime || type == Type::LocalDate ||
               type == Type::LocalTime;
    }
    // Entry of a table by key, nullptr when absent or when this is no table.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    const Entry* find_entry(std::string_view key) const;
    // Walks tables by keys; an array of tables met on the way resolves to its
    // last element, one at the end of the path is given as the array itself.
    const Value* find_path(std::initializer_list<std::string_view> path) const;
    const Value* find_path(const std::vector<std::string>& path) const;

    // What was found, as type errors name it: "integer `5`", "floating point `0.5`",
    // "boolean `true`", "string \"x\"", "map" (any table), "sequence" (any array),
    // and "datetime `1979-05-27`" (canonical form) for the date-time types.
    std::string describe() const;
};

// One key of a table with its value.
struct Entry {
    std::string key;  // the last segment of the key, unquoted
    Value value;
    Position key_pos;  // where the (first segment of the) key was written
    // Byte range of the whole key = value line(s), from the start of the line to
    // after its line end; for entries of inline tables the range of `key = value`.
    std::size_t line_begin = 0, line_end = 0;
    bool written = false;  // true when the key itself has a key = value line of its own
};

inline Value::Value() = default;
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;

// Error of a parse or of a typed read: where, and what.
struct ParseError {
    Position pos;
    std::string message;  // e.g. "duplicate key `a`"
    std::string report;   // "TOML parse error at line L, column C", gutter, source line, "^" marks, message
};

// The reader's error report for `message` at `pos` of `text`, with `width`
// characters marked by "^":
//   TOML parse error at line 2, column 7
//     |
//   2 | key = "oops
//     |       ^
//   invalid basic string
std::string error_report(std::string_view text, Position pos, std::string_view message,
                         std::size_t width = 1);

using Path = std::vector<std::string>;

class Document {
  public:
    Document();  // an empty document

    // Text exactly as held (after edits); byte for byte the parsed input when unedited.
    const std::string& print() const { return text_; }
    const Value& root() const { return root_; }
    const Value* find(const Path& path) const { return root_.find_path(path); }

    // ---- editing; each keeps all other bytes and re-reads the document.
    // Sets the value of an existing key (in any table kind, inline ones included),
    // keeping the text before and after the value (spacing, trailing comment).
    Result<void> set_value(const Path& key_path, const Value& v);
    // Adds a missing key to an existing table. Header, root and dotted tables get
    // a new line after their last key line with that line's indentation (a root
    // without keys: at the very top); inline tables get ", key = value" before
    // the closing brace; a table only implied by deeper headers gets a header of
    // its own at the end, after a blank line. A table value is written as an
    // inline table.
    Result<void> insert(const Path& table_path, std::string_view key, const Value& v);
    // Removes a key: its line(s) for keys of header, root and dotted tables (the
    // comment lines above it stay), `key = value` and one comma for inline tables.
    // A header table (or array of tables) is removed with all its key lines.
    Result<void> remove(const Path& key_path);
    // Appends "[a.b]" and the table's keys at the end of the document.
    Result<void> append_table(const Path& table_path, const Value& table);

    // Line end used for new lines: "\r\n" when the document's first line ends so.
    std::string_view newline() const { return crlf_ ? "\r\n" : "\n"; }

  private:
    friend std::expected<Document, ParseError> parse_located(std::string_view text);
    Result<void> replace_text(std::size_t begin, std::size_t end, std::string_view with);

    std::string text_;
    Value root_;
    bool crlf_ = false;
};

// Parses a TOML 1.0 document. The error's message is the full error report.
Result<Document> parse(std::string_view text);
std::expected<Document, ParseError> parse_located(std::string_view text);

// Canonical written form of a value: basic strings with escapes, integers in
// decimal, floats in the shortest form that reads back to the same number
// (always with a '.' or exponent: 48.0, 0.7, 1e+20, inf, -inf, nan), inline
// tables as "{ a = 1, b = 2 }" ("{}" when empty), arrays as "[1, 2]" or, when
// `multiline`, one element per line.
std::string print_value(const Value& v);
// A key as written: bare when it can be, else a basic string.
std::string print_key(std::string_view key);
std::string quote_string(std::string_view s);

// Typed reading for building records. The error names what was found and the
// expectation: "invalid type: integer `5`, expected a boolean"; pos is the value's.
struct ReadError {
    Position pos;
    std::string message;
};
std::expected<bool, ReadError> read_bool(const Value& v);
std::expected<std::int64_t, ReadError> read_integer(const Value& v, std::string_view expected);
std::expected<double, ReadError> read_float(const Value& v, std::string_view expected);  // integers convert
std::expected<std::string, ReadError> read_string(const Value& v);
// Arrays of strings; a non-array fails with "a sequence", a non-string element with "a string".
std::expected<std::vector<std::string>, ReadError> read_string_array(const Value& v);

}  // namespace zolt::core::toml
