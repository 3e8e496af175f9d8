// The whole life of the real module under wine, as a Windows host lives it: load, instances,
// audio on a thread of its own while the main thread reads parameters, state into a second
// instance, unload, and a second load and unload in the same process; then the log the process
// left in its roaming application data folder.

#include "engine/registry_fixture.h"
#include "fixtures/event_lists.h"
#include "windows/host_fixture.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <bcrypt.h>
#include <shlobj.h>

#include "plugin/clap_api.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The sample rate passed to activate and used to turn zero-crossing counts into hertz.
constexpr double kRate = 48000.0;
// Frames per block, and both the min and max frame count given to activate: one block lasts 256 /
// 48000 s, about 5.33 ms, so 200 blocks are 51200 frames, about 1.07 s.
constexpr std::uint32_t kFrames = 256;

// The reference engine's parameter slots used here.
constexpr clap_id kOsc1Wave = 2; // item list: 0 Sine
constexpr clap_id kOscMix = 5;   // 0: the first oscillator only
constexpr clap_id kCutoff = 6;


// ---- A host that accepts what the plug-in asks of it ----------------------------------------

std::atomic<int> flush_requests{0};
// flush_requests is bumped by the params flush callback and callback_requests by request_callback;
// they are atomic because plug-in code runs on the audio and main threads at once, and neither
// count is checked in this test.
std::atomic<int> callback_requests{0};

// The params host interface in field order rescan, clear, request_flush: rescans and clears are
// accepted and ignored, a flush request is only counted.
const clap_host_params_t kHostParams{
    [](const clap_host_t*, clap_param_rescan_flags) {},
    [](const clap_host_t*, clap_id, clap_param_clear_flags) {},
    [](const clap_host_t*) { ++flush_requests; }};
// The state host interface has one callback, mark_dirty, which does nothing here.
const clap_host_state_t kHostState{[](const clap_host_t*) {}};

// Answers get_extension with the two interfaces above and null for every other id.
const void* CLAP_ABI host_extension(const clap_host_t*, const char* id) {
    // Compared as text, since the id pointer the plug-in passes need not be the same object as the
    // macro's literal.
    if (std::string(id) == CLAP_EXT_PARAMS) {
        return &kHostParams;
    }
    if (std::string(id) == CLAP_EXT_STATE) {
        return &kHostState;
    }
    return nullptr;
}

// Fields follow clap_host_t: version, host_data (null), name, vendor, url (empty), version, then
// get_extension, request_restart and request_process (both no-ops) and request_callback, which is
// only counted.
const clap_host_t kHost{CLAP_VERSION_INIT, nullptr, "life host", "Velmora Sonics, Inc", "", "1.0",
                        host_extension, [](const clap_host_t*) {}, [](const clap_host_t*) {},
                        [](const clap_host_t*) { ++callback_requests; }};

// ---- Events and blocks ----------------------------------------------------------------------

struct EventList {
    // Each event is kept as a byte copy of its whole struct, so events of different types and
    // sizes share one list.
    std::vector<std::vector<unsigned char>> events;

    // Copies the event's bytes as they are, so header.size must already be set, as note() sets it
    // to sizeof note.
    template <typename Event> void add(const Event& event) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&event);
        events.emplace_back(bytes, bytes + sizeof event);
    }
    void note(std::uint16_t type, std::int16_t key, std::uint32_t time) {
        clap_event_note_t note{};
        // Header fields in order: size, sample time within the block, core event space, the note
        // type, and no flags.
        note.header = {sizeof note, time, CLAP_CORE_EVENT_SPACE_ID, type, 0};
        // The note id is the key itself, so an off for key 69 names the same note as the on for
        // key 69.
        note.note_id = key;
        note.key = key;
        note.channel = 0;
        note.velocity = 0.8;
        add(note);
    }
    void value(clap_id id, double value) { add(param_value_event(id, value)); }
    // The view points back at this list through ctx, so the list must stay alive and unchanged
    // while the plug-in may read it; const_cast is needed only because ctx is a non-const pointer.
    clap_input_events_t input() const {
        return {const_cast<EventList*>(this),
                [](const clap_input_events_t* list) {
                    return static_cast<std::uint32_t>(
                        static_cast<const EventList*>(list->ctx)->events.size());
                },
                [](const clap_input_events_t* list, std::uint32_t index) {
                    // Returns a header pointer into the stored bytes of event index; the plug-in
                    // must ask only for indices below size.
                    return reinterpret_cast<const clap_event_header_t*>(
                        static_cast<const EventList*>(list->ctx)->events[index].data());
                }};
    }
};

// Counts NOTE_END output events over every render in the test; it is checked once, right after the
// phrase, before any other render runs.
std::atomic<int> note_ends{0};

// Output sink for render: every event is accepted, only note ends are counted.
bool CLAP_ABI count_output(const clap_output_events_t*, const clap_event_header_t* event) {
    if (event->type == CLAP_EVENT_NOTE_END) {
        ++note_ends;
    }
    return true;
}

// Renders `blocks` blocks; `events_at` gives the events of a block. Returns the left channel.
template <typename Events>
std::vector<float> render(const clap_plugin_t* plugin, int blocks, Events events_at) {
    // left and right are reused for every block; left is appended to rendered after each process
    // call, so 300 blocks give 76800 samples.
    std::vector<float> left(kFrames), right(kFrames), rendered;
    float* channels[2] = {left.data(), right.data()};
    // One stereo float output; every field not set stays zero.
    clap_audio_buffer_t output{};
    output.data32 = channels;
    output.channel_count = 2;
    // ctx is null because count_output keeps its tally in the global note_ends.
    const clap_output_events_t out{nullptr, count_output};
    for (int block = 0; block < blocks; ++block) {
        // The block's events live until the end of this iteration, which covers the process call
        // that reads them through in.
        const EventList events = events_at(block);
        const clap_input_events_t in = events.input();
        // Everything not set below stays zero, including steady_time and the transport pointer.
        clap_process_t process{};
        process.frames_count = kFrames;
        process.audio_outputs = &output;
        process.audio_outputs_count = 1;
        process.in_events = &in;
        process.out_events = &out;
        plugin->process(plugin, &process);
        rendered.insert(rendered.end(), left.begin(), left.end());
    }
    return rendered;
}

// The frequency of a steady tone, from the zero crossings between two points in time.
double tone_frequency(const std::vector<float>& samples, std::size_t from, std::size_t to) {
    // Interpolated positions of upward zero crossings; -1 means none seen yet, as a real position
    // is never below from.
    double first = -1, last = -1;
    int crossings = 0;
    // i + 1 < to keeps samples[i + 1] inside the window.
    for (std::size_t i = from; i + 1 < to; ++i) {
        if (samples[i] <= 0.0f && samples[i + 1] > 0.0f) {
            // Where the straight line between the two samples meets zero: -0.2 then 0.6 gives i +
            // (-0.2) / (-0.8) = i + 0.25.
            const double at = static_cast<double>(i) + samples[i] / (samples[i] - samples[i + 1]);
            if (first < 0) {
                first = at;
            } else {
                // The first crossing only starts the span, so crossings counts whole periods
                // between first and last.
                ++crossings;
            }
            last = at;
        }
    }
    // Periods times rate over their span in frames: 440 periods over 48000 frames give 440 Hz;
    // fewer than two crossings give 0.
    return crossings > 0 ? crossings * kRate / (last - first) : 0.0;
}

// Largest absolute sample, 0 for an empty vector; the test uses it as its check for silence.
float peak(const std::vector<float>& samples) {
    float level = 0.0f;
    for (float sample : samples) {
        level = std::max(level, std::fabs(sample));
    }
    return level;
}

// ---- State streams --------------------------------------------------------------------------

struct Bytes {
    std::vector<unsigned char> data;
    // Offset of the next byte a reader hands out, so one Bytes is written fully and then read back
    // once from the start.
    std::size_t read = 0;
};

// The stream keeps a pointer to bytes, which must outlive it; every write is accepted whole and
// its size returned.
clap_ostream_t writer(Bytes& bytes) {
    return {&bytes, [](const clap_ostream_t* stream, const void* buffer, std::uint64_t size) {
                auto* target = static_cast<Bytes*>(stream->ctx);
                const auto* from = static_cast<const unsigned char*>(buffer);
                target->data.insert(target->data.end(), from, from + size);
                return static_cast<std::int64_t>(size);
            }};
}

clap_istream_t reader(Bytes& bytes) {
    return {&bytes, [](const clap_istream_t* stream, void* buffer, std::uint64_t size) {
                auto* source = static_cast<Bytes*>(stream->ctx);
                // Copies at most what is left, so a read at the end returns 0, the stream's end
                // for the plug-in.
                const std::size_t count =
                    std::min<std::size_t>(size, source->data.size() - source->read);
                std::copy_n(source->data.begin() + static_cast<std::ptrdiff_t>(source->read),
                            count, static_cast<unsigned char*>(buffer));
                source->read += count;
                return static_cast<std::int64_t>(count);
            }};
}

// ---- The module -----------------------------------------------------------------------------

class Module {
public:
    // Loads the module, runs the entry's init and creates the first instance, timing the whole
    // span; on a failed load it returns with every pointer null, which loaded() reports and the
    // destructor tolerates.
    Module() {
        const auto start = std::chrono::steady_clock::now();
        handle_ = LoadLibraryW(plugin_module_path().c_str());
        // EXPECT rather than ASSERT, so the failure is recorded with the system error and control
        // still reaches the early return.
        EXPECT_NE(handle_, nullptr) << "LoadLibraryW failed with system error " << GetLastError();
        if (handle_ == nullptr) {
            return;
        }
        entry_ = reinterpret_cast<const clap_plugin_entry_t*>(GetProcAddress(handle_, "clap_entry"));
        EXPECT_TRUE(entry_->init(VELMORA_PLUGIN_MODULE));
        factory_ = static_cast<const clap_plugin_factory_t*>(
            entry_->get_factory(CLAP_PLUGIN_FACTORY_ID));
        // The first instance is created and initialised here, so its init falls inside the
        // measured time.
        first_ = create();
        const auto took = std::chrono::steady_clock::now() - start;
        // A figure to watch, not a limit.
        std::printf("LoadLibraryW to a finished init: %.1f ms\n",
                    std::chrono::duration<double, std::milli>(took).count());
    }
    // deinit runs before FreeLibrary because the entry's code lives in the module; every instance
    // must already be destroyed by then, as the test does inside each Module's scope.
    ~Module() {
        if (entry_ != nullptr) {
            entry_->deinit();
        }
        if (handle_ != nullptr) {
            FreeLibrary(handle_);
        }
    }
    // Not copyable, so deinit and FreeLibrary run once per load.
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Creates an instance of the factory's first descriptor with kHost and runs its init; the
    // caller owns it and must destroy it before the Module ends.
    const clap_plugin_t* create() {
        const clap_plugin_t* plugin = factory_->create_plugin(
            factory_, &kHost, factory_->get_plugin_descriptor(factory_, 0)->id);
        EXPECT_TRUE(plugin->init(plugin)) << "the plug-in could not load the reference engine";
        return plugin;
    }
    const clap_plugin_t* first() const { return first_; }
    bool loaded() const { return handle_ != nullptr; }

private:
    HMODULE handle_ = nullptr;
    const clap_plugin_entry_t* entry_ = nullptr;
    const clap_plugin_factory_t* factory_ = nullptr;
    const clap_plugin_t* first_ = nullptr;
};

void start(const clap_plugin_t* plugin) {
    ASSERT_TRUE(plugin->activate(plugin, kRate, kFrames, kFrames));
    ASSERT_TRUE(plugin->start_processing(plugin));
}

// The reverse order of start: processing stops, then the instance deactivates.
void stop(const clap_plugin_t* plugin) {
    plugin->stop_processing(plugin);
    plugin->deactivate(plugin);
}

// Key 69 held for a second and released, as a second phrase renders it.
EventList held_a4(int block) {
    // Block 0 starts the note and block 200 releases it, 51200 frames or about 1.07 s later at 48
    // kHz; every other block is empty.
    EventList events;
    if (block == 0) {
        events.note(CLAP_EVENT_NOTE_ON, 69, 0);
    } else if (block == 200) {
        events.note(CLAP_EVENT_NOTE_OFF, 69, 0);
    }
    return events;
}

// Reads the whole file and hashes it with the Windows CNG API; the text is 0x and 64 lowercase hex
// digits, the form searched for in the log.
std::string sha256_text(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    unsigned char digest[32] = {};
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    // The chain stops at the first failing step and records one failure; the handles are released
    // below only if opened, since each stays null until its step succeeds.
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0 ||
        BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) != 0 ||
        BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                       static_cast<ULONG>(bytes.size()), 0) != 0 ||
        BCryptFinishHash(hash, digest, sizeof digest, 0) != 0) {
        ADD_FAILURE() << "SHA-256 of " << path << " failed";
    }
    if (hash != nullptr) {
        BCryptDestroyHash(hash);
    }
    if (algorithm != nullptr) {
        BCryptCloseAlgorithmProvider(algorithm, 0);
    }
    std::ostringstream text;
    // setw(2) with fill '0' keeps each byte two digits wide, so 0x0a prints as 0a.
    text << "0x" << std::hex << std::setfill('0');
    for (unsigned char byte : digest) {
        text << std::setw(2) << static_cast<unsigned>(byte);
    }
    return text.str();
}

// The roaming application data folder, then the vendor and product folders and the log's file
// name.
std::filesystem::path log_file() {
    wchar_t folder[MAX_PATH] = {};
    SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, folder);
    return std::filesystem::path(folder) / L"Velmora Sonics, Inc" / L"Bravuna Lyreon" /
           L"Bravuna Lyreon_CLAP_windows_host_tests.log";
}

} // namespace

TEST(WindowsLife, TheModuleLivesAsAWindowsHostDrivesIt) {
    // The signed reference engine of the test PKI; its SHA-256 must appear in the log at the end.
    const std::string engine = test_pki_path("signed/reference-engine.dll");
    // Registry entries pointing the plug-in at that engine, in place for the whole test.
    const ScopedRegistry registry(installed_product_registry(engine));
    std::vector<float> first_render, second_render;
    {
        // The module and both instances end within this block, so the renders are compared after
        // the first unload.
        Module module;
        ASSERT_TRUE(module.loaded());
        const clap_plugin_t* plugin = module.first();
        const auto* params =
            static_cast<const clap_plugin_params_t*>(plugin->get_extension(plugin, CLAP_EXT_PARAMS));
        const auto* state =
            static_cast<const clap_plugin_state_t*>(plugin->get_extension(plugin, CLAP_EXT_STATE));
        ASSERT_NE(params, nullptr);
        ASSERT_NE(state, nullptr);
        ASSERT_GT(params->count(plugin), 0u);
        start(plugin);

        // The audio thread plays a phrase with parameter changes while the main thread reads
        // parameters, their descriptions and value texts.
        std::atomic<bool> playing{true};
        // Written only by the audio thread; the main thread reads it after join(), which orders
        // the two.
        std::vector<float> phrase;
        std::thread audio([&] {
            // 400 blocks, about 2.13 s: block 0 picks the sine and the first oscillator alone and
            // starts key 57, each later multiple of 40 sets a cutoff (block 40: 500 + 40 * 20 =
            // 1300, block 360: 7700), and block 300, no multiple of 40, releases the note.
            phrase = render(plugin, 400, [](int block) {
                EventList events;
                if (block == 0) {
                    events.value(kOsc1Wave, 0.0);
                    events.value(kOscMix, 0.0);
                    events.note(CLAP_EVENT_NOTE_ON, 57, 0);
                } else if (block % 40 == 0) {
                    events.value(kCutoff, 500.0 + block * 20.0);
                } else if (block == 300) {
                    events.note(CLAP_EVENT_NOTE_OFF, 57, 0);
                }
                return events;
            });
            // Set only after phrase is assigned, ending the main thread's loop.
            playing = false;
        });
        int reads = 0;
        // Reads info, value and value text of every parameter over and over, so the plug-in's
        // params calls overlap its process calls.
        while (playing) {
            for (std::uint32_t i = 0; i < params->count(plugin); ++i) {
                clap_param_info_t info{};
                ASSERT_TRUE(params->get_info(plugin, i, &info));
                double value = 0;
                params->get_value(plugin, info.id, &value);
                char text[64] = {};
                params->value_to_text(plugin, info.id, value, text, sizeof text);
                ++reads;
            }
        }
        audio.join();
        // At least one parameter was read before the audio ended.
        EXPECT_GT(reads, 0);
        EXPECT_GT(peak(phrase), 0.01f) << "the phrase is silent";
        // Only key 57 was played and released, so exactly one NOTE_END is expected.
        EXPECT_EQ(note_ends.load(), 1);
        stop(plugin);

        // The state goes into a second instance; both play the same phrase the same way.
        Bytes saved;
        const clap_ostream_t out = writer(saved);
        // Saves the parameters as the phrase left them, including the last cutoff set at block
        // 360.
        ASSERT_TRUE(state->save(plugin, &out));
        const clap_plugin_t* second = module.create();
        clap_istream_t in = reader(saved);
        ASSERT_TRUE(state->load(second, &in));
        start(second);
        // The second instance first, then the first one reactivated; both start fresh and play
        // held_a4 for 300 blocks, 76800 frames.
        second_render = render(second, 300, held_a4);
        stop(second);
        start(plugin);
        first_render = render(plugin, 300, held_a4);
        stop(plugin);
        // Both instances are destroyed before the Module's destructor runs deinit and FreeLibrary.
        second->destroy(second);
        plugin->destroy(plugin);
    }
    // Every sample must match exactly: the loaded state reproduces the first instance's sound bit
    // for bit.
    EXPECT_EQ(first_render, second_render) << "the loaded state does not sound the same";
    EXPECT_GT(peak(second_render), 0.01f);
    // Frames 9600 to 57600, 0.2 s to 1.2 s at 48 kHz; key 69 is 440 Hz in standard tuning.
    const double frequency = tone_frequency(second_render, 9600, 57600);
    EXPECT_NEAR(frequency, 440.0, 0.5);

    // A second load and unload in the same process, with a short life of its own.
    {
        // A fresh LoadLibraryW after the first FreeLibrary, with its own entry init and first
        // instance.
        Module module;
        ASSERT_TRUE(module.loaded());
        start(module.first());
        // Ten blocks: key 69 starts and is never released before processing stops.
        render(module.first(), 10, held_a4);
        stop(module.first());
        module.first()->destroy(module.first());
    }

    // The log of the second load, closed when the module was released.
    std::ifstream file(log_file(), std::ios::binary);
    // Read only after the second module's deinit and FreeLibrary.
    ASSERT_TRUE(file.good()) << log_file();
    const std::string log((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(log.empty());
    // The last byte must be '@'; it is dropped before the text is split into lines.
    EXPECT_EQ(log.back(), '@');
    std::vector<std::string> lines;
    std::istringstream stream(log.substr(0, log.size() - 1));
    for (std::string line; std::getline(stream, line);) {
        // getline splits at LF only, so each line of a CR LF log still ends in CR, which is
        // checked and removed.
        ASSERT_TRUE(!line.empty() && line.back() == '\r') << "line without CR LF: " << line;
        line.pop_back();
        lines.push_back(line);
    }
    // True when any line contains text anywhere, in any order.
    const auto has = [&](const std::string& text) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        });
    };
    const std::string digest = sha256_text(engine);
    EXPECT_TRUE(has(digest)) << "no digest line " << digest;
    // Each text must appear in some line of the log.
    for (const char* text : {"I:", "valid signature detected for ", "Engine path:",
                             "queried details: ", "ProductId:", "activate()", "start_processing()",
                             "stop_processing()", "deactivate()", "close()"}) {
        EXPECT_TRUE(has(text)) << "no log line with \"" << text << "\"";
    }
}
