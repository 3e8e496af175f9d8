/*
 * Writes the bundle entries as a zip file through libzip: the archive is opened, each entry is
 * added from its in-memory bytes with a UTF-8 name and its modification time, and zip_close then
 * compresses and writes everything. Any failure discards the archive and leaves libzip's message
 * in `error`.
 */
#include "bundle.h"

#include <zip.h>

namespace doctor {

bool write_zip(const std::filesystem::path& path, const std::vector<BundleEntry>& entries,
               bool replace, std::string& error) {
    int code = 0;
    zip_t* archive =
        zip_open(path.c_str(), ZIP_CREATE | (replace ? ZIP_TRUNCATE : ZIP_EXCL), &code);
    if (archive == nullptr) {
        zip_error_t reason;
        zip_error_init_with_code(&reason, code);
        error = zip_error_strerror(&reason);
        zip_error_fini(&reason);
        return false;
    }
    // The entries' bytes stay where they are until zip_close has written them.
    for (const BundleEntry& entry : entries) {
        // The last argument 0 tells libzip not to free the buffer, so the entries must outlive
        // zip_close.
        zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
        const zip_int64_t index = source != nullptr
                                      ? zip_file_add(archive, entry.name.c_str(), source,
                                                     ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE)
                                      : -1;
        if (index < 0) {
            zip_source_free(source);
            error = zip_strerror(archive);
            zip_discard(archive);
            return false;
        }
        zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index),
                           static_cast<time_t>(entry.modified), 0);
    }
    // zip_close leaves the archive open when it fails, so zip_discard is still needed to release
    // it.
    if (zip_close(archive) != 0) {
        error = zip_strerror(archive);
        zip_discard(archive);
        return false;
    }
    return true;
}

} // namespace doctor
