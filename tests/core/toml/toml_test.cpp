/*
 * Pins down the TOML reader, editor and printer by fixed input texts and exact expected results.
 * Most tests parse a literal, then look values up by path or edit the document, and compare values
 * or the whole printed text. Error tests use two entry points: `parse_located` hands back
 * position, message and report apart, while `parse` puts the full report into its message. Several
 * edit tests apply one edit after another to the same document, so each edit works on the text and
 * tree that the previous one left.
 */
#include "core/toml/toml.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace toml = zolt::core::toml;
using toml::Value;

namespace {

// An ASSERT macro cannot be used in a function that returns a value, so a failed parse is recorded
// with EXPECT and an empty document is returned. The calling test then goes on. The conditional in
// the message keeps `error()` from being called on a successful result.
toml::Document parse_ok(std::string_view text) {
    auto r = toml::parse(text);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? std::move(*r) : toml::Document{};
}

// ---------------------------------------------------------------- errors

struct ErrorCase {
    const char* text;
    // Both count from 1, and the column counts characters rather than bytes.
    std::uint32_t line, column;
    // Only a part of the expected message: the test searches for it, so the full wording may say
    // more.
    const char* message;
};

TEST(TomlErrors, PointAtTheOffendingPlace) {
    const ErrorCase cases[] = {
        {"a = 1\nb = = 2\n", 2, 5, "expected a value"},
        {"a = 1\na = 2\n", 2, 1, "duplicate key `a`"},
        {"x.y = 1\n\"x\" . y = 2\n", 2, 1, "duplicate key `x.y`"},
        {"[x]\nk = 1\n[x]\n", 3, 2, "table `x` is defined more than once"},
        // Columns count characters: the two-byte é is one column.
        {"s = \"é\" x\n", 1, 9, "expected a comment or a line end"},
        {"t = 1979-02-29\n", 1, 5, "date out of range"},
        // Divisible by 100 but not by 400: no leap year.
        {"t = 1900-02-29\n", 1, 5, "date out of range"},
        {"t = 2100-02-29T00:00:00\n", 1, 5, "date out of range"},
        {"t = 07:32:61\n", 1, 5, "time out of range"},
        {"s = \"\\uD800\"\n", 1, 6, "no Unicode scalar value"},
        {"s = \"\\x41\"\n", 1, 6, "invalid escape"},
        {"n = 0123\n", 1, 5, "leading zeros"},
        {"n = 1__0\n", 1, 5, "invalid number"},
        {"n = 9223372036854775808\n", 1, 5, "integer out of range"},
        {"n = +0x10\n", 1, 5, "sign is not allowed"},
        {"f = 1.\n", 1, 5, "invalid float"},
        {"a = { b = 1, }\n", 1, 14, "trailing comma"},
        {"a = { b = 1 }\na.c = 2\n", 2, 1, "cannot be extended"},
        {"a = { b = 1 }\n[a.c]\n", 2, 2, "inline table `a` cannot be extended"},
        {"a = [1]\n[[a]]\n", 2, 3, "no array of tables"},
        {"[a.b]\nx = 1\n[a]\nb.y = 2\n", 4, 1, "cannot be extended by dotted keys"},
        {"x = 1\r\ny = 2\rz = 3\n", 2, 6, "carriage return without line feed"},
        {"# bell \x07\n", 1, 8, "control character in comment"},
        {"ok = 1\nbad = \"\xC3\x28\"\n", 2, 8, "invalid UTF-8"},
        {"a = [1, 2\n", 2, 1, "expected `,` or `]`"},
        {"a = 1\n[a]\n", 2, 2, "already defined and is no table"},
        {"s = '''abc\n", 1, 5, "unterminated multi-line string"},
    };
    for (const auto& c : cases) {
        auto r = toml::parse_located(c.text);
        // Stops the test at the first text that parses, because `error()` below may only be read
        // on a failed result.
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().pos, (toml::Position{c.line, c.column})) << c.text << "\n" << r.error().report;
        EXPECT_NE(r.error().message.find(c.message), std::string::npos) << c.text << "\n"
                                                                        << r.error().message;
        // The line end is part of the compared prefix. Without it an expected column 1 would also
        // accept a report that says column 14.
        EXPECT_TRUE(r.error().report.starts_with("TOML parse error at line " + std::to_string(c.line) +
                                                 ", column " + std::to_string(c.column) + "\n"))
            << r.error().report;
    }
}

// Four ways to nest: arrays, inline tables, a long header, and header, dotted key and inline table
// combined.
TEST(TomlErrors, NestingIsBounded) {
    // Deep nesting of any kind is refused instead of exhausting the stack.
    const std::string deep[] = {
        "a = " + std::string(200, '[') + std::string(200, ']') + "\n",
        [] {
            // The 200 inline tables are never closed and the last one has no value, so the depth
            // must be noticed on the way in, before the missing value is.
            std::string v = "a = ";
            for (int n = 0; n < 200; ++n) v += "{ b = ";
            return v + "\n";
        }(),
        [] {
            // A header with 201 key parts: nesting can come from dotted names alone, without a
            // single bracketed value.
            std::string k = "k";
            for (int n = 0; n < 200; ++n) k += ".k";
            return "[" + k + "]\n";
        }(),
        [] {
            // Header, dotted key and the key inside the inline table have 101 parts each, which
            // would put the number 303 keys below the root.
            std::string k = "k";
            for (int n = 0; n < 100; ++n) k += ".k";
            return "[" + k + "]\n" + k + " = { " + k + " = 1 }\n";
        }(),
    };
    for (const auto& d : deep) {
        // Each text may have other faults besides its depth, so the message is checked too and not
        // just the failure.
        auto r = toml::parse_located(d);
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().message.find("nested too deeply"), std::string::npos) << r.error().message;
    }
    // Within the bound it reads.
    EXPECT_TRUE(toml::parse("a = " + std::string(100, '[') + std::string(100, ']') + "\n").has_value());
}

TEST(TomlErrors, ReportQuotesTheLineAndMarksTheFault) {
    // The value is a digit two followed by the letter O. It starts at column 11, and the marker
    // covers both characters because the whole word is the invalid number.
    auto r = toml::parse("[physics]\nstiffness = 300.0\ndamping = 2O\n");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message,
              "TOML parse error at line 3, column 11\n"
              "  |\n"
              "3 | damping = 2O\n"
              "  |           ^^\n"
              "invalid number\n");
    // The gutter widens with the line number; a CR of the line is not quoted.
    std::string text(9, '\n');
    text += "bad = \r\n";
    auto r2 = toml::parse(text);
    ASSERT_FALSE(r2.has_value());
    EXPECT_EQ(r2.error().message,
              "TOML parse error at line 10, column 7\n"
              "   |\n"
              "10 | bad = \n"
              "   |       ^\n"
              "unexpected `\\x0d`, expected a value\n");
}

// ---------------------------------------------------------------- values

TEST(TomlValues, ScalarsReadAsWritten) {
    auto doc = parse_ok(
        "i1 = -9223372036854775808\n"
        "i2 = 0x7FFF_FFFF_FFFF_FFFF\n"
        "i3 = 0o755\n"
        "i4 = 0b1101\n"
        "i5 = 1_000\n"
        "f1 = 6.626e-34\n"
        "f2 = -inf\n"
        "f3 = nan\n"
        "f4 = 1e1_0\n"
        "s1 = \"tab\\tq\\\"\\u00E9\\U0001F600\"\n"
        "s2 = 'C:\\path'\n"
        "s3 = \"\"\"\nline \\\n   joined\"\"\"\"\n"
        "s4 = '''\r\nraw\r\n'''''\n"
        "d1 = 2000-02-29T23:59:60.123456789123-07:30\n"
        "d2 = 1979-05-27 07:32:00\n"
        "d3 = 1979-05-27\n"
        "d4 = 00:32:00.5\n"
        "s5 = '''a \\\n  b\\t'''\n");
    const auto& r = doc.root();
    // The digits without their sign exceed the largest 64-bit integer by one, so the sign has to
    // be taken into account before the range is checked.
    EXPECT_EQ(r.find("i1")->integer, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(r.find("i2")->integer, std::numeric_limits<std::int64_t>::max());
    // The C++ literal is octal as well: both sides are 493.
    EXPECT_EQ(r.find("i3")->integer, 0755);
    EXPECT_EQ(r.find("i4")->integer, 13);
    EXPECT_EQ(r.find("i5")->integer, 1000);
    EXPECT_DOUBLE_EQ(r.find("f1")->floating, 6.626e-34);
    // `isinf` is true for either infinity, so the sign needs its own comparison.
    EXPECT_TRUE(std::isinf(r.find("f2")->floating) && r.find("f2")->floating < 0);
    // A NaN is not equal to itself, so comparing it with an expected value would fail even for a
    // correct reading.
    EXPECT_TRUE(std::isnan(r.find("f3")->floating));
    EXPECT_EQ(r.find("f4")->floating, 1e10);
    // The four-digit escape becomes two UTF-8 bytes, the eight-digit one four.
    EXPECT_EQ(r.find("s1")->string, "tab\tq\"\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(r.find("s2")->string, "C:\\path");
    EXPECT_EQ(r.find("s3")->string, "line joined\"");
    EXPECT_EQ(r.find("s4")->string, "raw\r\n''");
    // A backslash in a literal string is text, even at a line end.
    EXPECT_EQ(r.find("s5")->string, "a \\\n  b\\t");
    const auto* d1 = r.find("d1");
    EXPECT_EQ(d1->type, toml::Type::OffsetDateTime);
    // Second 60 is accepted as a leap second, whereas 61 is among the errors above.
    EXPECT_EQ(d1->datetime.second, 60);
    // Twelve fraction digits are written and nine are kept. The last three, 123, are cut off.
    EXPECT_EQ(d1->datetime.nanosecond, 123456789u);
    // The sign covers hours and minutes together: -(7 * 60 + 30) = -450, not -390.
    EXPECT_EQ(d1->datetime.offset_minutes, -450);
    EXPECT_EQ(r.find("d2")->type, toml::Type::LocalDateTime);
    EXPECT_EQ(r.find("d3")->type, toml::Type::LocalDate);
    EXPECT_EQ(r.find("d4")->type, toml::Type::LocalTime);
    // The fraction is scaled to nanoseconds: a single digit 5 means half a second, 500000000, not
    // 5.
    EXPECT_EQ(r.find("d4")->datetime.nanosecond, 500000000u);
    // Positions are those of the values.
    EXPECT_EQ(r.find("d3")->pos, (toml::Position{20, 6}));
}

TEST(TomlValues, SameTreeFromHeadersDottedKeysAndInlineTables) {
    // The last form names the inner table before its parent, so the parent already exists
    // implicitly when its own header arrives and has to be filled in, not replaced.
    const char* forms[] = {
        "[magnifier]\naperture = 21\n[magnifier.inner]\nx = 1\n",
        "magnifier.aperture = 21\nmagnifier.inner.x = 1\n",
        "magnifier = { aperture = 21, inner = { x = 1 } }\n",
        "[magnifier.inner]\nx = 1\n[magnifier]\naperture = 21\n",
    };
    for (const char* f : forms) {
        auto doc = parse_ok(f);
        const Value* a = doc.find({"magnifier", "aperture"});
        const Value* x = doc.find({"magnifier", "inner", "x"});
        // Both pointers must be set before they are read below. The streamed text tells which form
        // failed.
        ASSERT_TRUE(a && x) << f;
        EXPECT_EQ(a->integer, 21) << f;
        EXPECT_EQ(x->integer, 1) << f;
    }
}

TEST(TomlValues, RedefinitionRules) {
    struct Case {
        const char* text;
        bool valid;
    };
    // Only acceptance is compared, not the reason for a refusal. The fruit pair shows a fine line:
    // a table made by a dotted key may get a sub-table from a header, but its own header may not
    // open it again. A byte-order mark is accepted at the very start of the text and nowhere else.
    const Case cases[] = {
        {"[a.b]\n[a]\n", true},        // a parent defined after its child
        {"[a]\n[a.b]\n[a]\n", false},  // but only once
        {"[fruit]\napple.color = 1\n[fruit.apple.texture]\n", true},
        {"[fruit]\napple.color = 1\n[fruit.apple]\n", false},
        {"[[a]]\n[a.b]\n[[a]]\n[a.b]\n", true},  // each element has its own sub-tables
        {"[[a]]\n[a]\n", false},
        {"a = []\n[[a]]\n", false},
        {"a.b = 1\na.c = 2\n", true},
        {"a.b = 1\n[a]\n", false},
        {"a = {}\na.b = 1\n", false},
        {"a = [{ b = 1 }]\n[a.c]\n", false},
        {"a = { b.c = 1, b.d = 2 }\n", true},
        {"a = { b = 1, b = 2 }\n", false},
        {"a = [1, 'x', 2.0, [], {}]\n", true},  // mixed arrays are TOML 1.0
        {"a = { b = 1,\n c = 2 }\n", false},
        {"a = { b = [\n1,\n] }\n", true},  // a line end inside a value of an inline table
        {"\"\" = 1\n", true},
        {"a . b = 1\n", true},
        {"[ a . 'b c' ]\n", true},
        {"[[a] ]\n", false},
        {"\xEF\xBB\xBFk = 1\n", true},
        {"k = 1 \xEF\xBB\xBF\n", false},
    };
    // EXPECT lets the loop go on after a wrong case, so one run lists all the rules that broke.
    for (const auto& c : cases) EXPECT_EQ(toml::parse(c.text).has_value(), c.valid) << c.text;
}

// ---------------------------------------------------------------- round trip

TEST(TomlRoundTrip, OddLayoutsPrintBackByteForByte) {
    // These layouts hold details that the value tree alone cannot give back: tabs, CRLF, a missing
    // last line end, quoting style, digit underscores and explicit signs. The empty text counts as
    // a valid document.
    const char* docs[] = {
        "",
        "\xEF\xBB\xBF# bom\r\nk = 1\r\n",
        "   # indented comment\n\n\n\tkey\t=\t\"v\"\t# tab\n",
        "no_newline_at_end = 1",
        "a.\"b.c\" . d = 1 # dotted\n[ x . y ]  # header comment\n  z = 2\n",
        "[[products]]\nname = \"Hammer\"\n\n[[products]]  # empty element\n\n[[products]]\nname = 'Nail'\n",
        "arr = [ # open\n  1, # one\n\n  2 , # two\n  # alone\n] # close\n",
        "t = { a = 1,b = {c=2} , d.e = 'x' }\n",
        "s = \"\"\"\n  keeps \\\n  ws\"\"\"\nl = '''\n''' # after\n",
        "f = [ +1.0e+09, -0.0, inf, +nan, 1_000.000_1 ]\n",
        "dt = 1979-05-27t07:32:00z\nd = 1979-05-27 # space then comment\n",
    };
    for (const char* d : docs) EXPECT_EQ(parse_ok(d).print(), d);
}

// ---------------------------------------------------------------- editing

TEST(TomlEdit, SetValueKeepsSpacingAndTrailingComment) {
    auto doc = parse_ok("[font]\nsize          = 48.0   # base size of the text\nfamily = 'x'\n");
    // 52 is a whole number but prints as `52.0`, because a plain `52` would be read back as an
    // integer. The padding before the equals sign and the comment lie outside the replaced bytes.
    ASSERT_TRUE(doc.set_value({"font", "size"}, Value::of_float(52)));
    ASSERT_TRUE(doc.set_value({"font", "family"}, Value::of_string("Mono \"Nerd\"\t\\")));
    EXPECT_EQ(
        doc.print(),
        "[font]\nsize          = 52.0   # base size of the text\nfamily = \"Mono \\\"Nerd\\\"\\t\\\\\"\n");
    // Looking the values up again shows that the tree follows the edited text, with the escapes of
    // the new string undone.
    EXPECT_EQ(doc.find({"font", "size"})->floating, 52.0);
    EXPECT_EQ(doc.find({"font", "family"})->string, "Mono \"Nerd\"\t\\");
}

TEST(TomlEdit, ArrayBecomesOneElementPerLine) {
    auto doc = parse_ok("[templates]\nkeys = [\"hex\", \"rgb\"]  # order\n");
    std::vector<Value> items{Value::of_string("hex"), Value::of_string("rgb"), Value::of_string("hsl")};
    // The second argument asks for one element per line: four spaces of indentation and a comma
    // after each element, also after the last. The comment behind the closing bracket stays.
    ASSERT_TRUE(doc.set_value({"templates", "keys"}, Value::of_array(items, true)));
    EXPECT_EQ(doc.print(), "[templates]\nkeys = [\n    \"hex\",\n    \"rgb\",\n    \"hsl\",\n]  # order\n");
    // An empty array in this form still breaks the line between its brackets, unlike a default
    // one, which prints as `[]`.
    ASSERT_TRUE(doc.set_value({"templates", "keys"}, Value::of_array({}, true)));
    EXPECT_EQ(doc.print(), "[templates]\nkeys = [\n]  # order\n");
}

TEST(TomlEdit, SetValueInsideAnInlineTable) {
    auto doc = parse_ok("[templates.meta]\nhex = { label = \"Hex\", precision = 2 } # note\n");
    ASSERT_TRUE(doc.set_value({"templates", "meta", "hex", "precision"}, Value::of_integer(4)));
    // The new inline table replaces the old one whole instead of being merged into it, so
    // `precision`, set to 4 just before, is gone from the printed text.
    ASSERT_TRUE(doc.set_value({"templates", "meta", "hex"},
                              Value::of_inline_table().set("label", Value::of_string("HEX"))));
    EXPECT_EQ(doc.print(), "[templates.meta]\nhex = { label = \"HEX\" } # note\n");
}

TEST(TomlEdit, InsertKeyAfterLastKeyWithItsIndentation) {
    auto doc = parse_ok(
        "# magnifier\n[magnifier]\n    aperture = 15 # grid\n    size = 141\n\n# next table\n[colors]\n");
    // The new line copies the four spaces of the last key and goes directly below it, before the
    // blank line and the comment that belong to the next table.
    ASSERT_TRUE(doc.insert({"magnifier"}, "offset_y", Value::of_integer(0)));
    // This table has no key to imitate, so the line follows its header without indentation.
    ASSERT_TRUE(doc.insert({"colors"}, "frame", Value::of_string("#3D367E")));
    EXPECT_EQ(doc.print(),
              "# magnifier\n[magnifier]\n    aperture = 15 # grid\n    size = 141\n    offset_y = 0\n\n"
              "# next table\n[colors]\nframe = \"#3D367E\"\n");
}

TEST(TomlEdit, InsertIntoRootGoesAboveTheFirstTable) {
    auto doc = parse_ok("# Banner\n\n# about pick\n[pick]\nenabled = true\n");
    // The order of the `set` calls is the order in which the keys are printed.
    Value history = Value::of_inline_table()
                        .set("size", Value::of_integer(100))
                        .set("show", Value::of_integer(10))
                        .set("reverse_order", Value::of_bool(true));
    // The root has no keys yet, and a line below `[pick]` would belong to that table. The new key
    // therefore goes to the very start, even above the banner.
    ASSERT_TRUE(doc.insert({}, "history", history));
    EXPECT_EQ(doc.print(),
              "history = { size = 100, show = 10, reverse_order = true }\n# Banner\n\n# about pick\n[pick]\n"
              "enabled = true\n");
    // With root keys present, the next one follows them.
    ASSERT_TRUE(doc.insert({}, "zz", Value::of_bool(false)));
    // 72 bytes cover the first line with 58, the second with 11 and the three characters `# B`,
    // enough to show that the banner comes right after the new key.
    EXPECT_EQ(doc.print().substr(0, 72),
              "history = { size = 100, show = 10, reverse_order = true }\nzz = false\n# B");
}

TEST(TomlEdit, InsertIntoInlineDottedImplicitAndUnterminatedTables) {
    // Each of the four tables was written in a different way, and each needs its own way of adding
    // a key.
    auto doc = parse_ok("a = { x = 1 }\ne = {}\n[fruit]\napple.color = 'red'  # c\nname = 1\n[deep.er]\n");
    ASSERT_TRUE(doc.insert({"a"}, "y", Value::of_integer(2)));
    ASSERT_TRUE(doc.insert({"e"}, "z", Value::of_integer(3)));
    // `apple` has no header, so the key is written with its dotted prefix. It goes below the last
    // `apple` line and before `name`, still inside `[fruit]`.
    ASSERT_TRUE(doc.insert({"fruit", "apple"}, "taste", Value::of_string("sweet")));
    // `deep` exists only through `[deep.er]`. It gets a header of its own at the end of the text,
    // which is allowed because a parent may be defined after its child.
    ASSERT_TRUE(doc.insert({"deep"}, "k", Value::of_integer(4)));
    EXPECT_EQ(doc.print(),
              "a = { x = 1, y = 2 }\ne = { z = 3 }\n[fruit]\napple.color = 'red'  # c\n"
              "apple.taste = \"sweet\"\nname = 1\n[deep.er]\n\n[deep]\nk = 4\n");

    // A byte-order mark stays first.
    auto bom = parse_ok("\xEF\xBB\xBF[a]\n");
    // A key placed before the mark would leave the mark in the middle of the text, where the
    // parser refuses it.
    ASSERT_TRUE(bom.insert({}, "k", Value::of_integer(1)));
    EXPECT_EQ(bom.print(), "\xEF\xBB\xBFk = 1\n[a]\n");

    auto tail = parse_ok("[t]\nk = 1");
    // The last line has no line end, so one must be added before the new key, or both would run
    // together.
    ASSERT_TRUE(tail.insert({"t"}, "j", Value::of_integer(2)));
    EXPECT_EQ(tail.print(), "[t]\nk = 1\nj = 2\n");
}

TEST(TomlEdit, CrlfDocumentsGetCrlfLines) {
    auto doc = parse_ok("[a]\r\nk = 1\r\n");
    // The line end after the new entry is CRLF like the rest of the document, while the breaks
    // inside the printed array are plain line feeds.
    ASSERT_TRUE(doc.insert({"a"}, "j", Value::of_array({Value::of_integer(1)}, true)));
    EXPECT_EQ(doc.print(), "[a]\r\nk = 1\r\nj = [\n    1,\n]\r\n");
    // The entries of the inline table become ordinary key lines under the new header, and a blank
    // line sets the table apart.
    ASSERT_TRUE(doc.append_table({"b"}, Value::of_inline_table().set("x", Value::of_integer(1))));
    EXPECT_EQ(doc.print(), "[a]\r\nk = 1\r\nj = [\n    1,\n]\r\n\r\n[b]\r\nx = 1\r\n");
}

TEST(TomlEdit, RemoveKeepsTheRest) {
    auto doc = parse_ok(
        "[history]\nsize = 100\n# older list\ncolors = [\n  \"#FFFFFF\",\n]  # gone\nshow = 10\n"
        "[inline]\nt = { a = 1, b = 2, c = 3 }\n");
    // All lines of the array go, together with the comment behind its closing bracket. The comment
    // line above it stays.
    ASSERT_TRUE(doc.remove({"history", "colors"}));
    EXPECT_EQ(doc.print(),
              "[history]\nsize = 100\n# older list\nshow = 10\n[inline]\nt = { a = 1, b = 2, c = 3 }\n");
    // The separating comma has to go with the key: first b from the middle, then c from the end,
    // which leaves `{ a = 1 }`.
    ASSERT_TRUE(doc.remove({"inline", "t", "b"}));
    ASSERT_TRUE(doc.remove({"inline", "t", "c"}));
    EXPECT_EQ(doc.find({"inline", "t"})->raw, "{ a = 1 }");
    ASSERT_TRUE(doc.remove({"inline", "t", "a"}));
    EXPECT_EQ(doc.find({"inline", "t"})->raw, "{}");

    auto tables = parse_ok("top = 1\n[a]\nk = 1\n[a.b]\nj = 2\n[c]\nx.y = 1\nx.z = 2\nw = 3\n");
    // Removing a table also removes the tables below it, here `[a.b]`, though they have headers of
    // their own.
    ASSERT_TRUE(tables.remove({"a"}));
    // `x` is spread over two dotted lines, and both are removed.
    ASSERT_TRUE(tables.remove({"c", "x"}));
    EXPECT_EQ(tables.print(), "top = 1\n[c]\nw = 3\n");
}

TEST(TomlEdit, RefusedEditsChangeNothing) {
    const char* text = "[a]\nk = 1\n[a.b]\nj = 2\n";
    // All five refusals run on one document, so the final comparison also catches an edit that
    // reports failure but has already changed the text.
    auto doc = parse_ok(text);
    EXPECT_FALSE(doc.insert({"a"}, "k", Value::of_integer(2)));     // exists
    EXPECT_FALSE(doc.set_value({"a", "b"}, Value::of_integer(2)));  // a table, not a value
    EXPECT_FALSE(doc.set_value({"a", "nope"}, Value::of_integer(2)));
    EXPECT_FALSE(doc.insert({"missing"}, "x", Value::of_integer(2)));
    EXPECT_FALSE(doc.set_value({"a", "k"}, Value::of_string("\xC3")));  // no UTF-8: would not read back
    EXPECT_EQ(doc.print(), text);
}

// ---------------------------------------------------------------- printing fresh values

TEST(TomlPrint, CanonicalForms) {
    struct Case {
        Value v;
        const char* text;
    };
    // A `float` widened to `double` prints the digits of the double, hence 0.699999988079071 and
    // not 0.7. Whole floats get `.0` to stay floats, and control characters without a short escape
    // are written with four hex digits.
    const Case cases[] = {
        {Value::of_float(static_cast<double>(0.7f)), "0.699999988079071"},
        {Value::of_float(0.7), "0.7"},
        {Value::of_float(48), "48.0"},
        {Value::of_float(300), "300.0"},
        {Value::of_float(-0.0), "-0.0"},
        {Value::of_float(1e20), "1e+20"},
        {Value::of_float(std::numeric_limits<double>::infinity()), "inf"},
        {Value::of_float(-std::numeric_limits<double>::infinity()), "-inf"},
        {Value::of_float(std::numeric_limits<double>::quiet_NaN()), "nan"},
        {Value::of_integer(-42), "-42"},
        {Value::of_string("q\"b\\\x01\x7F\n\xC3\xA9"), "\"q\\\"b\\\\\\u0001\\u007F\\n\xC3\xA9\""},
        {Value::of_array({Value::of_integer(1), Value::of_string("x")}), "[1, \"x\"]"},
        {Value::of_inline_table(), "{}"},
        {Value::of_inline_table().set("a b", Value::of_bool(true)).set("c", Value::of_array()),
         "{ \"a b\" = true, c = [] }"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toml::print_value(c.v), c.text);
        // Every canonical form reads back to the same value.
        auto doc = toml::parse(std::string("v = ") + toml::print_value(c.v) + "\n");
        ASSERT_TRUE(doc.has_value()) << c.text;
        // A copy, so that the written form can be cleared without touching the document.
        toml::Value back = *doc->find({"v"});
        // A parsed value prints as it was written. Without this call the comparison below would
        // only return the input text and prove nothing about the value. Comparing printed text
        // rather than numbers also lets NaN pass.
        back.clear_written_form();
        EXPECT_EQ(toml::print_value(back), c.text);
    }
}

TEST(TomlPrint, ParsedValuesKeepTheirWrittenFormUntilCleared) {
    auto doc = parse_ok("f = 1_000.50\n");
    Value v = *doc.find({"f"});
    EXPECT_EQ(toml::print_value(v), "1_000.50");
    // Once cleared, the value is printed from its number, so the underscore and the trailing zero
    // disappear.
    v.clear_written_form();
    EXPECT_EQ(toml::print_value(v), "1000.5");
}

// ---------------------------------------------------------------- typed reading

TEST(TomlRead, TypeErrorsNameWhatWasFound) {
    auto doc =
        parse_ok("i = 5\nf = 0.5\nb = true\ns = \"x\"\nt = {}\na = [1]\nd = 1979-05-27\nss = ['a', 2]\n");
    // Returns a copy of the value. The key must exist, since the result of `find` is dereferenced
    // unchecked.
    auto at = [&](const char* k) { return *doc.find({k}); };
    EXPECT_EQ(toml::read_bool(at("i")).error().message, "invalid type: integer `5`, expected a boolean");
    // The second argument is the type name used in the message. It lets the caller state which
    // number type it wanted.
    EXPECT_EQ(toml::read_integer(at("f"), "u32").error().message,
              "invalid type: floating point `0.5`, expected u32");
    EXPECT_EQ(toml::read_string(at("b")).error().message, "invalid type: boolean `true`, expected a string");
    EXPECT_EQ(toml::read_bool(at("s")).error().message, "invalid type: string \"x\", expected a boolean");
    EXPECT_EQ(toml::read_bool(at("t")).error().message, "invalid type: map, expected a boolean");
    EXPECT_EQ(toml::read_string(at("a")).error().message, "invalid type: sequence, expected a string");
    EXPECT_EQ(toml::read_string_array(at("s")).error().message,
              "invalid type: string \"x\", expected a sequence");
    auto bad = toml::read_string_array(at("ss"));
    EXPECT_EQ(bad.error().message, "invalid type: integer `2`, expected a string");
    EXPECT_EQ(bad.error().pos, (toml::Position{8, 12}));
    // An integer is accepted where a float is wanted, so `5` reads as 5.0. The reverse is refused,
    // as `0.5` shows above.
    EXPECT_EQ(toml::read_float(at("i"), "f32").value(), 5.0);
    EXPECT_EQ(toml::read_integer(at("i"), "u32").value(), 5);
}

}  // namespace
