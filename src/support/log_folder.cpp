#include "support/log_folder.h"

#include "platform/files.h"

#include <algorithm>
#include <vector>

namespace velmora::log_folder {

namespace {

constexpr std::u16string_view kExtension = u".log";
// A crash backup is its log's name followed by this and its time.
constexpr std::u16string_view kBackupMark = u".log_";

bool starts_with(std::u16string_view text, std::u16string_view start) {
    return text.substr(0, start.size()) == start;
}

bool ends_with(std::u16string_view text, std::u16string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The position after "_<digits>" at `at`, or npos when there is none.
std::size_t after_process_id(std::u16string_view name, std::size_t at) {
    if (at >= name.size() || name[at] != u'_') {
        return std::u16string_view::npos;
    }
    std::size_t end = at + 1;
    while (end < name.size() && name[end] >= u'0' && name[end] <= u'9') {
        ++end;
    }
    return end > at + 1 ? end : std::u16string_view::npos;
}

std::u16string_view file_name(std::u16string_view path) {
    const std::size_t cut = path.find_last_of(platform::kPathSeparator);
    return cut == std::u16string_view::npos ? path : path.substr(cut + 1);
}

struct Entry {
    std::u16string path;
    std::u16string name; // without the folder
    std::uint64_t size = 0;
    std::uint64_t modified = 0;
    Kind kind = Kind::other;
    // Pinned as the newest: the log being opened and the backup this opening made.
    bool pinned = false;
    bool own = false;
    // Written by a live process (the own log included); never deleted.
    bool live = false;
    // A crash backup, of any host name.
    bool backup = false;
    // Never deleted: pinned, live, or the newest crash backup of its host name.
    bool kept = false;
    bool gone = false;
};

// The host's log name a crash backup was copied from, without a process id:
// "<stem>[_<digits>].log_<time>.log" gives "<stem>".
std::u16string_view backup_host(std::u16string_view name) {
    std::u16string_view log = name.substr(0, name.find(kBackupMark));
    std::size_t digits = log.size();
    while (digits > 0 && log[digits - 1] >= u'0' && log[digits - 1] <= u'9') {
        --digits;
    }
    if (digits < log.size() && digits > 0 && log[digits - 1] == u'_') {
        log = log.substr(0, digits - 1);
    }
    return log;
}

} // namespace

Kind kind_of(std::u16string_view name, std::u16string_view stem) {
    if (!starts_with(name, stem) || !ends_with(name, kExtension)) {
        return Kind::other;
    }
    std::size_t at = stem.size();
    const std::size_t after_id = after_process_id(name, at);
    const bool per_process = after_id != std::u16string_view::npos;
    if (per_process) {
        at = after_id;
    }
    const std::u16string_view rest = name.substr(at);
    if (rest == kExtension) {
        return per_process ? Kind::process_log : Kind::log;
    }
    if (starts_with(rest, kBackupMark) && rest.size() > kBackupMark.size() + kExtension.size()) {
        return Kind::crash_backup;
    }
    return Kind::other;
}

Pruned prune(const std::u16string& own_log, const std::u16string& base_log,
             const std::u16string& fresh_backup, std::uint64_t own_room, const Limits& limits) {
    Pruned pruned;
    try {
        const std::size_t cut = own_log.find_last_of(platform::kPathSeparator);
        const std::u16string_view base_name = file_name(base_log);
        // Without a folder of its own (no application data folder) the log lies in the root of
        // a drive, among files that are none of this product's business.
        if (cut == std::u16string::npos || cut == 0 || !ends_with(base_name, kExtension)) {
            return pruned;
        }
        const std::u16string folder = own_log.substr(0, cut);
        const std::u16string_view own_name = file_name(own_log);
        const std::u16string_view fresh_name =
            fresh_backup.empty() ? std::u16string_view() : file_name(fresh_backup);
        const std::u16string_view stem = base_name.substr(0, base_name.size() - kExtension.size());
        // The product's name: what every log of the product starts with.
        const std::u16string_view family = base_name.substr(0, base_name.find(u'_'));

        std::vector<Entry> entries;
        for (platform::FolderFile& file : platform::list_files(folder)) {
            if (!starts_with(file.name, family) || !ends_with(file.name, kExtension)) {
                continue;
            }
            Entry entry;
            entry.path = folder + platform::kPathSeparator + file.name;
            entry.name = file.name;
            entry.size = file.size;
            entry.modified = file.modified;
            entry.kind = kind_of(file.name, stem);
            entry.own = file.name == own_name;
            entry.pinned = entry.own || (!fresh_name.empty() && file.name == fresh_name);
            // A crash backup of any host is a copy nobody writes; a log is live while its
            // writer holds its lock.
            entry.backup = file.name.find(kBackupMark) != std::u16string::npos;
            entry.live = entry.own || (!entry.backup && platform::locked_elsewhere(entry.path));
            entry.kept = entry.pinned || entry.live;
            entries.push_back(std::move(entry));
        }
        // Newest first: the pinned ones, then by last write; the name settles ties.
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            if (a.pinned != b.pinned) {
                return a.pinned;
            }
            if (a.own != b.own) {
                return a.own;
            }
            if (a.modified != b.modified) {
                return a.modified > b.modified;
            }
            return a.path < b.path;
        });
        // The newest crash backup of each host name is what support asks for: it stays.
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (!entries[i].backup) {
                continue;
            }
            const std::u16string_view host = backup_host(entries[i].name);
            const bool newer_seen =
                std::any_of(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(i),
                            [host](const Entry& other) {
                                return other.backup && backup_host(other.name) == host;
                            });
            entries[i].kept = entries[i].kept || !newer_seen;
        }

        const auto remove = [&](Entry& entry) {
            if (entry.kept || entry.gone) {
                return false;
            }
            switch (platform::delete_unused_file(entry.path)) {
            case platform::DeleteResult::deleted:
                entry.gone = true;
                ++pruned.files;
                pruned.bytes += entry.size;
                return true;
            case platform::DeleteResult::in_use:
                // Its writer started after the listing.
                entry.live = true;
                entry.kept = true;
                return false;
            case platform::DeleteResult::failed:
                // Another process may have deleted it first.
                entry.gone = !platform::path_exists(entry.path);
                return entry.gone;
            }
            return false;
        };

        // Per host name: live files count but stay; the newest of the others fill the rest.
        const auto keep_newest = [&](Kind kind, std::size_t count) {
            const auto live = static_cast<std::size_t>(
                std::count_if(entries.begin(), entries.end(), [kind](const Entry& entry) {
                    return entry.kind == kind && entry.live;
                }));
            std::size_t room = count > live ? count - live : 0;
            for (Entry& entry : entries) {
                if (entry.kind != kind || entry.live) {
                    continue;
                }
                if (room > 0) {
                    --room;
                } else {
                    remove(entry);
                }
            }
        };
        keep_newest(Kind::crash_backup, limits.crash_backups);
        keep_newest(Kind::process_log, limits.process_logs);

        // The whole folder: every file at its size, but the log being opened, which starts
        // empty now, at the room it may grow to.
        const auto charge = [own_room](const Entry& entry) {
            if (entry.gone) {
                return std::uint64_t{0};
            }
            return entry.own ? own_room : entry.size;
        };
        std::uint64_t total = 0;
        for (const Entry& entry : entries) {
            total += charge(entry);
        }
        for (auto entry = entries.rbegin(); entry != entries.rend() && total > limits.total_bytes;
             ++entry) {
            const std::uint64_t before = charge(*entry);
            remove(*entry);
            total = total - before + charge(*entry);
        }
    } catch (...) {
        // What could not be looked at stays.
    }
    return pruned;
}

} // namespace velmora::log_folder
