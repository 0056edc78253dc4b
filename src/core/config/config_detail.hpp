#pragma once
// Pieces of the configuration module shared by its source files (reading,
// loading, saving) and exposed to the tests. Not for other modules.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/config.hpp"
#include "core/toml/toml.hpp"
#include "platform/fd.hpp"

namespace zolt::core::config::detail {

// Where a file lives and whether that folder is the shared /tmp fallback, in
// which folders must be our own and files of other users are never read.
struct Location {
    std::filesystem::path path;
    bool shared = false;
    // Named with --config: the user's own file, which is never repaired.
    bool user_named = false;
};

Location config_location();
Location history_location();

// A path as a quoted text: double quotes, with backslash escapes for quotes,
// backslashes, control characters and bytes that are not UTF-8.
std::string quote_path(const std::filesystem::path& p);

struct ReadFailure {
    bool not_found = false;
    // Something that is no file of the user's stands at the path (a dangling
    // link, a folder, a FIFO or device): it is reported, never moved or replaced.
    bool refused = false;
    std::string message;  // the system's error text
};

// Reads a whole file as UTF-8 text. In a shared folder the folders below /tmp
// must be ours, and the file must be ours and no symbolic link.
std::expected<std::string, ReadFailure> read_text(const Location& loc);

// Creates the file's folder (0700 in the shared folder, which must then be
// ours); returns the system error text on failure.
std::expected<void, std::string> ensure_folder(const Location& loc);

// Writes a whole file atomically; returns the system error text on failure. In
// a folder of the user's own, a symbolic link at the path is written through,
// so that a configuration kept elsewhere and linked in stays linked.
std::expected<void, std::string> write_text(const Location& loc, std::string_view text);

// An advisory lock (flock) on a file in the state folder, held while a
// history or configuration save reads, merges and writes, so that the daemon
// and probes saving at the same time never lose each other's changes. The
// holder writes its pid into the file. A save waits while the holder is a live
// process that runs (a long save of a huge history included), within bounds;
// it gives up sooner behind a holder that is stopped, has ended or is unknown.
// A save whose lock was not had must write nothing: refusal() says why. (A
// folder that cannot be made holds no lock to wait for: the save goes on.)
// Nested locks on one thread share the outer one.
class SaveLock {
  public:
    SaveLock();
    SaveLock(const SaveLock&) = delete;
    SaveLock& operator=(const SaveLock&) = delete;
    ~SaveLock();

    [[nodiscard]] explicit operator bool() const noexcept { return refusal_.empty(); }
    // Why the lock was not had ("the lock \"...\" was held by ..."); empty when held.
    [[nodiscard]] const std::string& refusal() const noexcept { return refusal_; }

  private:
    platform::UniqueFd fd_;
    bool outer_ = false;
    std::string refusal_;
};

// The rule of every addition to the history: `color` moves to the front of
// `list` (earlier copies dropped), which is then cut to `size` entries.
void push_color(std::vector<std::string>& list, std::string color, std::size_t size);

// `list` (the history file's list) with the colors of `pushed`, oldest push
// first, added by push_color in turn.
std::vector<std::string> replay_pushes(std::vector<std::string> list, const std::vector<std::string>& pushed,
                                       std::size_t size);

// The text of history.toml for a list of colors.
std::string history_text(const std::vector<std::string>& colors);

// The configuration as a TOML tree: nine inline tables in declaration order.
// Fails when an unsigned value does not fit a TOML integer.
std::expected<toml::Value, std::string> to_toml(const Config& cfg);

// Orders the sections and keys of a tree as the built-in template writes
// them (keys it lacks follow in their own order), so that what a save adds to
// the user's file comes in that order.
void in_template_order(toml::Value& tree);

// Merges the new item `n` into the user's item at `path` of `doc`, keeping the
// user's layout, comments and unknown keys.
void update_toml_item(toml::Document& doc, const toml::Path& path, const toml::Value& n);

}  // namespace zolt::core::config::detail
