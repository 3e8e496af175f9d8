#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Keeps the log folder bounded. A host that crash-loops, or one that runs the plug-in in many
// processes, leaves a crash backup or a per-process log behind on every run; without a bound
// they fill the disk. When a log is opened, the older ones are deleted:
//
// - per host name, at most the `crash_backups` newest crash backups and the `process_logs`
//   newest per-process logs ("<log name>_<process id>.log"), live ones included;
// - the whole folder stays within `total_bytes`: every file of the product's logs counts at its
//   size now, a live log too (each log is bounded by its own size limit), and the log being
//   opened at the room it may grow to. Past the total, the oldest files that may go are deleted
//   first (by last write), of whatever kind and host.
//
// Never deleted: the log being opened, any log another live process writes (it holds the log's
// lock; on Windows its open stream also forbids deletion), the crash backup this opening has
// just made, and the newest crash backup of each host name: the log of the crash a user reports
// is the one support needs. When those alone pass the total, they stay and the folder passes it.

namespace velmora::log_folder {

struct Limits {
    std::size_t crash_backups = 5;
    std::size_t process_logs = 5;
    std::uint64_t total_bytes = 128ull * 1024 * 1024;
};

// What a pass deleted.
struct Pruned {
    std::size_t files = 0;
    std::uint64_t bytes = 0;
};

// Which of the logs of one host name a file is, from its name. `stem` is the host's log name
// without ".log" ("Bravuna Lyreon_CLAP_Host"). A host whose own name ends in "_<digits>" cannot be
// told from a per-process log of the host without that ending; it is taken as one.
enum class Kind {
    other,        // not a log of this host name
    log,          // "<stem>.log"
    process_log,  // "<stem>_<digits>.log"
    crash_backup, // "<stem>.log_<time>.log" or "<stem>_<digits>.log_<time>.log"
};
Kind kind_of(std::u16string_view name, std::u16string_view stem);

// Deletes what the limits leave no room for, in the folder of `own_log`, whose lock the caller
// holds. `base_log` is the host's log name the process asked for (`own_log` itself, or the log
// beside which it writes its per-process log); `fresh_backup` is the crash backup this opening
// has just made (empty when none), kept as the newest. `own_room` is the most the opened log may
// grow to. The files counted are those whose names start as `base_log`'s does up to its first
// "_" (the product name) and end in ".log". Nothing is deleted for a log without a folder of its
// own (a path that starts with the separator). Never raises; what cannot be deleted stays.
Pruned prune(const std::u16string& own_log, const std::u16string& base_log,
             const std::u16string& fresh_backup, std::uint64_t own_room, const Limits& limits);

} // namespace velmora::log_folder
