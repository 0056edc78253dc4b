#pragma once
// Libraries that only some roads need, opened on their first use instead of
// at start-up. Every library linked into the executable is mapped and
// relocated on every start, `--version` included, so a library used through a
// handful of functions (ICU, sd-bus, FreeType, fontconfig, xcb-cursor) is
// resolved here once, by name, into a table of function pointers:
//
//   #define ZOLT_FOO_FUNCTIONS(X) X(foo_open) X(foo_close)
//   ZOLT_DYNLIB_TABLE(Foo, "libfoo.so.1", ZOLT_FOO_FUNCTIONS)
//   ...
//   const Result<Foo>& foo = dynlib::table<Foo>(dynlib::Missing::Report);
//   if (foo) foo->foo_open(...);
//
// Names that a header renames with a macro (ICU's version suffix) are looked
// up by their renamed spelling.

#include <string>

#include "platform/error.hpp"

namespace zolt::platform::dynlib {

// An opened shared library. It is never closed: the pointers bound from it
// live as long as the process.
class Library {
  public:
    // Opens `soname`; the error names the library and the loader's reason.
    [[nodiscard]] static Result<Library> open(const char* soname);

    // Points `fn` at the library's function `name`; the error names both.
    template <class F>
    [[nodiscard]] Result<void> bind(F*& fn, const char* name) const {
        auto found = symbol(name);
        if (!found) return std::unexpected(std::move(found.error()));
        fn = reinterpret_cast<F*>(*found);
        return {};
    }

  private:
    Library(void* handle, const char* soname) : handle_(handle), soname_(soname) {}
    [[nodiscard]] Result<void*> symbol(const char* name) const;

    void* handle_;
    const char* soname_;
};

// Opens the table's library and binds every function in it.
template <class Table>
[[nodiscard]] Result<Table> load() {
    auto lib = Library::open(Table::soname);
    if (!lib) return std::unexpected(std::move(lib.error()));
    Table table{};
    if (auto bound = Table::bind_all(*lib, table); !bound) return std::unexpected(std::move(bound.error()));
    return table;
}

// Writes "zolt: <error>" to stderr.
void report(const Error& error);

enum class Missing {
    Return,  // the caller passes the error on
    Report,  // the caller goes on without the library: the error is written to stderr
};

// The table, loaded by the first call (which alone decides `missing`).
template <class Table>
[[nodiscard]] const Result<Table>& table(Missing missing) {
    static const Result<Table> loaded = [missing] {
        Result<Table> t = load<Table>();
        if (!t && missing == Missing::Report) report(t.error());
        return t;
    }();
    return loaded;
}

}  // namespace zolt::platform::dynlib

#define ZOLT_DYNLIB_STRING_(name) #name
#define ZOLT_DYNLIB_STRING(name) ZOLT_DYNLIB_STRING_(name)
#define ZOLT_DYNLIB_MEMBER(fn) decltype(&::fn) fn = nullptr;
#define ZOLT_DYNLIB_BIND(fn) \
    if (auto bound = lib.bind(t.fn, ZOLT_DYNLIB_STRING(fn)); !bound) return bound;

// A struct `Name` with one function pointer per entry of `FUNCTIONS` (an
// X-macro list) and what dynlib::load needs to fill it from `SONAME`.
#define ZOLT_DYNLIB_TABLE(Name, SONAME, FUNCTIONS)                                                    \
    struct Name {                                                                                     \
        static constexpr const char* soname = SONAME;                                                 \
        FUNCTIONS(ZOLT_DYNLIB_MEMBER)                                                                 \
        static ::zolt::Result<void> bind_all(const ::zolt::platform::dynlib::Library& lib, Name& t) { \
            FUNCTIONS(ZOLT_DYNLIB_BIND)                                                               \
            return {};                                                                                \
        }                                                                                             \
    };
