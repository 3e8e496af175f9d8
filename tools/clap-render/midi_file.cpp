#include "midi_file.h"

#include <smf.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>

namespace clap_render {

namespace {

// libsmf reports its reasons through GLib's log; while a file loads they are kept for the error
// message instead of being printed.
class GlibLogCapture {
public:
    GlibLogCapture() { previous_ = g_log_set_default_handler(&GlibLogCapture::keep, this); }
    ~GlibLogCapture() { g_log_set_default_handler(previous_, nullptr); }
    GlibLogCapture(const GlibLogCapture&) = delete;
    GlibLogCapture& operator=(const GlibLogCapture&) = delete;

    const std::string& first_message() const { return first_; }

private:
    static void keep(const gchar*, GLogLevelFlags, const gchar* message, gpointer self) {
        auto* capture = static_cast<GlibLogCapture*>(self);
        if (capture->first_.empty() && message != nullptr) {
            capture->first_ = message;
        }
    }

    GLogFunc previous_ = nullptr;
    std::string first_;
};

struct SmfDeleter {
    void operator()(smf_t* smf) const { smf_delete(smf); }
};

} // namespace

// libsmf 1.3 loses its smf_t when a file fails to load; leak checking builds are told so.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:libsmf.so\n";
}
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_options() {
    return "print_suppressions=0";
}

Score load_midi_file(const std::string& path) {
    if (!std::ifstream(path, std::ios::binary)) {
        throw InputError("cannot open the MIDI file " + path + ": " + std::strerror(errno));
    }
    GlibLogCapture log;
    std::unique_ptr<smf_t, SmfDeleter> smf(smf_load(path.c_str()));
    if (!smf) {
        const std::string reason =
            log.first_message().empty() ? "not a Standard MIDI File" : log.first_message();
        throw InputError("cannot read the MIDI file " + path + ": " + reason);
    }

    std::vector<std::pair<double, double>> tempo_changes;
    if (smf->ppqn > 0) {
        for (int i = 0;; ++i) {
            const smf_tempo_t* tempo = smf_get_tempo_by_number(smf.get(), i);
            if (tempo == nullptr) {
                break;
            }
            if (tempo->microseconds_per_quarter_note > 0) {
                tempo_changes.emplace_back(static_cast<double>(tempo->time_pulses) / smf->ppqn,
                                           60e6 / tempo->microseconds_per_quarter_note);
            }
        }
    }

    Score score{path, {}, {}, {}, TempoMap(tempo_changes)};
    // Sounding notes by channel and key, oldest first: an off ends the oldest.
    std::map<std::pair<int, int>, std::deque<ScoreNote>> sounding;
    double end = 0.0;
    while (smf_event_t* event = smf_get_next_event(smf.get())) {
        end = std::max(end, event->time_seconds);
        if (smf_event_is_metadata(event) || event->midi_buffer_length < 1 ||
            event->midi_buffer[0] < 0x80 || event->midi_buffer[0] >= 0xF0) {
            continue;
        }
        const unsigned char* bytes = event->midi_buffer;
        const int status = bytes[0] & 0xF0;
        const int channel = bytes[0] & 0x0F;
        const int length = event->midi_buffer_length;
        const int key = length > 1 ? bytes[1] & 0x7F : 0;
        const int velocity = length > 2 ? bytes[2] & 0x7F : 0;
        if (status == 0x90 && velocity > 0) {
            sounding[{channel, key}].push_back(
                {event->time_seconds, 0.0, key, velocity / 127.0, channel});
        } else if (status == 0x80 || status == 0x90) {
            auto& queue = sounding[{channel, key}];
            if (!queue.empty()) {
                ScoreNote note = queue.front();
                queue.pop_front();
                note.length = event->time_seconds - note.start;
                score.notes.push_back(note);
            }
        } else {
            ScoreMidi message{event->time_seconds, {bytes[0], 0, 0}};
            for (int i = 1; i < length && i < 3; ++i) {
                message.data[i] = bytes[i];
            }
            score.midi.push_back(message);
        }
    }
    for (auto& [where, queue] : sounding) {
        for (ScoreNote note : queue) {
            note.length = end - note.start;
            score.notes.push_back(note);
        }
    }
    return score;
}

} // namespace clap_render
