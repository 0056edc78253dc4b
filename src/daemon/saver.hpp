#pragma once
// `Saver`: where the daemon's saves of its configuration and history run. A
// save may wait long for the history lock another writer holds (a probe, a
// one-shot pick, a hand edit under flock), and the daemon loop must answer the
// user, its signals and the bus meanwhile: once started, saves run on a thread
// of their own, one at a time and in order. A save asked for while another
// still waits is merged into the one to come, which carries the newest
// settings and every color not saved yet. Colors whose save failed stay in the
// live configuration's pushes, so that the next save writes them.
//
// Before start() (and so in tests of the color service) every save runs at
// once on the caller's thread, through the same steps.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/config/config.hpp"

namespace zolt::daemon::saver {

// What one save writes: history.toml alone, or config.toml too.
enum class What { History, Everything };

class Saver {
  public:
    Saver() = default;
    // Stops a save still waiting for the lock and joins the thread.
    ~Saver();
    Saver(const Saver&) = delete;
    Saver& operator=(const Saver&) = delete;

    // From now on saves run on the saver's thread; `done` is called there
    // after each one (it wakes the loop, which then calls apply()).
    void start(std::function<void()> done);

    // Saves a copy of `live` (first brought up to date with the saves
    // finished); `success` is logged once it is written.
    void save(What what, core::config::Config& live, std::string success);

    // Brings `live` up to date with the saves finished since the last call:
    // the colors they wrote leave its pushes, and its history is the list
    // written. True when there was any.
    bool apply(core::config::Config& live);

    // Gives the saves asked for up to `bound` to finish, then stops the one
    // still waiting for the lock and joins the thread; saves asked for later
    // run at once. `live` is brought up to date: the colors still in its
    // pushes were not saved.
    void finish(std::chrono::milliseconds bound, core::config::Config& live);

  private:
    struct Job {
        What what = What::History;
        core::config::Config config;
        std::string success;
    };
    // What a save that wrote the history leaves for the loop.
    struct Written {
        std::size_t pushes = 0;
        std::vector<std::string> colors;
    };

    void run(const std::stop_token& stop);
    // Runs one job, logging what went wrong or `success`; true when the history was written.
    static bool execute(Job& job);
    // Says which colors a save that failed leaves for the next one.
    static void report_kept(const Job& job);
    // Records a written history; the job still to come no longer replays those colors.
    void record(std::size_t pushes, std::vector<std::string> colors);
    bool apply_locked(core::config::Config& live);

    std::mutex m_;
    std::condition_variable_any wake_;  // a job waits, or the thread is stopped
    std::condition_variable idle_;      // no job runs or waits
    std::optional<Job> pending_;
    bool running_ = false;
    std::vector<Written> written_;
    std::function<void()> done_;
    std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace zolt::daemon::saver

namespace zolt::daemon {
using saver::Saver;
}
