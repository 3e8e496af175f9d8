/*
 * The Quorval Engine's operation protocol: the one exported dispatch function, its operation
 * numbers, the notification function the engine calls back, and every record that crosses
 * between the plug-in and the engine.
 *
 * Plain data shared by the plug-in, the test engines and the reference engine; compiles as C11
 * and as C++. Integers are little-endian, pointers and handles 8 bytes wide. Every size and
 * offset below is binding on both sides and checked at compile time.
 */
#ifndef QUORVAL_PROTOCOL_H
#define QUORVAL_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define QUORVAL_STATIC_ASSERT(condition, message) static_assert(condition, message)
extern "C" {
#else
#define QUORVAL_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif

#if defined(_WIN32)
#define QUORVAL_CALL __cdecl
#else
#define QUORVAL_CALL
#endif

QUORVAL_STATIC_ASSERT(sizeof(void*) == 8, "the engine protocol is defined for 64-bit builds");

/* The name of the engine library's only export. */
#define QUORVAL_EXPORT_NAME "quorvalOpcode"

/* The dispatch function: handle, operation, two pointers, a 64-bit integer, three 32-bit
 * integers and a float. Returns 0 for success, anything else is an engine error code. */
typedef int32_t(QUORVAL_CALL* EngineDispatchFn)(uint64_t handle, int32_t opcode, void* ptr1,
                                                void* ptr2, int64_t value, int32_t index,
                                                int32_t extra1, int32_t extra2, float fvalue);

/* The notification function the engine calls: type, record, (unused) pointer, 64-bit value,
 * index, a further integer, a float and the registration's user data. */
typedef int32_t(QUORVAL_CALL* EngineNotifyFn)(int32_t type, void* record, void* unused,
                                              int64_t value, int32_t index, int32_t extra,
                                              float fvalue, void* user);

/* ---- Operations (second argument of the dispatch function) ------------------------------ */
enum EngineOperation {
    ENGINE_GET_DETAILS = 8,
    ENGINE_CREATE_INSTANCE = 9,
    ENGINE_DESTROY_INSTANCE = 10,
    ENGINE_SET_AUDIO_CONFIG = 11,
    ENGINE_STOP_PROCESSING = 12,
    ENGINE_START_PROCESSING = 13,
    ENGINE_GET_PARAM_VALUE = 16,
    ENGINE_GET_STATE = 18,
    ENGINE_SET_STATE = 19,
    ENGINE_ATTACH_EDITOR = 21,
    ENGINE_DETACH_EDITOR = 22,
    ENGINE_CREATE_EDITOR = 23,
    ENGINE_DESTROY_EDITOR = 24,
    ENGINE_OPEN_EDITOR_WINDOW = 25,
    ENGINE_GET_EDITOR_SIZE = 27,
    ENGINE_PROPERTY = 30,
    ENGINE_ACTIVATE = 33,
    ENGINE_REMOVE_NOTIFY_CALLBACK = 34,
    ENGINE_GET_PARAM_INFO = 37,
    ENGINE_PROCESS = 42
};

/* ---- Properties of ENGINE_PROPERTY (passed in `index`) ---------------------------------- */
enum EngineProperty {
    ENGINE_GET_CURRENT_PRODUCT = 0x10000,
    ENGINE_GET_ENGINE_INFO = 0x10003,
    ENGINE_SET_NOTIFY_CALLBACK = 0x10007
};

/* ---- Notification types (first argument of the notification function) ------------------ */
enum EngineNotification {
    NOTIFY_PARAMS_RELOADED = 8194,
    NOTIFY_PARAM_VALUE = 8195,
    NOTIFY_EDITOR_RESIZE = 8198,
    NOTIFY_GESTURE_BEGIN = 8199,
    NOTIFY_GESTURE_END = 8200,
    NOTIFY_VOICE_COUNT = 8201
};

/* The fixed value at offset 32 of EngineCreateRecord that the engine checks. */
#define ENGINE_CREATE_RECORD_MAGIC 0x4C595251u

/* Parameter slots of this product (CLAP parameter ids 0 to 127). */
#define ENGINE_SLOT_COUNT 128

/* ---- Records ---------------------------------------------------------------------------- */

/* Read by ENGINE_CREATE_INSTANCE. */
typedef struct EngineCreateRecord {
    uint64_t audio_input_channels;
    uint64_t audio_output_channels;
    int64_t product_format;     /* (product_code << 16 | format_code), sign-extended from 32 */
    const char* product_folder; /* UTF-8, "/" separators */
    uint64_t magic;             /* ENGINE_CREATE_RECORD_MAGIC, zero-extended */
    const char* module_path;    /* UTF-8 path of the plug-in library */
} EngineCreateRecord;
QUORVAL_STATIC_ASSERT(sizeof(EngineCreateRecord) == 48, "EngineCreateRecord size");
QUORVAL_STATIC_ASSERT(offsetof(EngineCreateRecord, product_format) == 16, "product_format");
QUORVAL_STATIC_ASSERT(offsetof(EngineCreateRecord, product_folder) == 24, "product_folder");
QUORVAL_STATIC_ASSERT(offsetof(EngineCreateRecord, magic) == 32, "magic");
QUORVAL_STATIC_ASSERT(offsetof(EngineCreateRecord, module_path) == 40, "module_path");

/* Filled by ENGINE_PROPERTY / ENGINE_GET_CURRENT_PRODUCT. */
typedef struct EngineProductInfo {
    uint32_t version; /* 1 */
    uint32_t product_id;
    uint32_t slot_count;
    char label[64];
    char title[64];
    char url[512];
} EngineProductInfo;
QUORVAL_STATIC_ASSERT(sizeof(EngineProductInfo) == 652, "EngineProductInfo size");
QUORVAL_STATIC_ASSERT(offsetof(EngineProductInfo, label) == 12, "label");
QUORVAL_STATIC_ASSERT(offsetof(EngineProductInfo, title) == 76, "title");
QUORVAL_STATIC_ASSERT(offsetof(EngineProductInfo, url) == 140, "url");

/* Filled by ENGINE_PROPERTY / ENGINE_GET_ENGINE_INFO. */
typedef struct EngineInfo {
    uint32_t version; /* 1 */
    uint32_t info_value;
    uint8_t reserved[24];
    char info_text[96];
    char info_details[896];
} EngineInfo;
QUORVAL_STATIC_ASSERT(sizeof(EngineInfo) == 1024, "EngineInfo size");
QUORVAL_STATIC_ASSERT(offsetof(EngineInfo, info_text) == 32, "info_text");
QUORVAL_STATIC_ASSERT(offsetof(EngineInfo, info_details) == 128, "info_details");

/* Read by ENGINE_PROPERTY / ENGINE_SET_NOTIFY_CALLBACK; packed on 4-byte boundaries. */
#pragma pack(push, 4)
typedef struct EngineNotifyRegistration {
    uint32_t version; /* 1 */
    EngineNotifyFn callback;
    void* user;
    int32_t value; /* 240 once the plug-in instance has registered, -1 before */
} EngineNotifyRegistration;
#pragma pack(pop)
QUORVAL_STATIC_ASSERT(sizeof(EngineNotifyRegistration) == 24, "EngineNotifyRegistration size");
QUORVAL_STATIC_ASSERT(offsetof(EngineNotifyRegistration, callback) == 4, "callback");
QUORVAL_STATIC_ASSERT(offsetof(EngineNotifyRegistration, user) == 12, "user");
QUORVAL_STATIC_ASSERT(offsetof(EngineNotifyRegistration, value) == 20, "value");

/* Read by ENGINE_ACTIVATE. The two unnamed words are never written. */
typedef struct EngineActivation {
    uint32_t first;   /* 1 */
    uint32_t unused0;
    uint64_t audio_input_channels;
    uint64_t audio_output_channels;
    uint32_t second;  /* 1 */
    uint32_t unused1;
    uint64_t sample_rate;
    uint64_t max_frames;
} EngineActivation;
QUORVAL_STATIC_ASSERT(sizeof(EngineActivation) == 48, "EngineActivation size");
QUORVAL_STATIC_ASSERT(offsetof(EngineActivation, second) == 24, "second");
QUORVAL_STATIC_ASSERT(offsetof(EngineActivation, sample_rate) == 32, "sample_rate");
QUORVAL_STATIC_ASSERT(offsetof(EngineActivation, max_frames) == 40, "max_frames");

/* One event for the engine (32 bytes). What each field holds depends on `kind`; `time` is
 * always the sample offset within the block.
 *
 * The note field (`note_id`) names a note:
 * - Note on (0x390): the host's note id, or the key (0 to 127) when the host gave the note no
 *   id. A note is known by what its note-on carried here, with its channel and port.
 * - Note off (0x480): the plug-in knows every sounding note and which of them the host's
 *   note-off addresses (an id, and a key, channel or port of -1 as wildcards). A note-off
 *   arrives as one entry per note it ends, each with that note's own key, note field, channel
 *   and port, whatever the host's event gave; one that ends no sounding note does not arrive.
 *   A choke arrives the same way, as one note-off per note it ends.
 * - Note expression (0x500): the note field, channel and port of the note it is meant for; one
 *   entry per note the host's expression addresses, none when it addresses no sounding note.
 * - Parameter value (0x100): the host's note id as given; values are the whole instrument's. A
 *   value flushed between blocks arrives at the start of the next block with note field,
 *   channel and port 0xFFFF / -1, the last one flushed for a slot only.
 * - Parameter modulation (0x200): -1 for the whole instrument (the host gave neither note id
 *   nor key); otherwise one entry per note the host's event addresses, each with that note's
 *   note field, channel and port. Modulation for no sounding note does not arrive.
 * - MIDI events carry no note field; their notes are known by key and channel, and a MIDI
 *   note-off ends every held note on its key and channel. All Sound Off (controller 120) and
 *   All Notes Off (123), as MIDI 1 or MIDI 2 control changes, end every note on every channel:
 *   the plug-in tells the host so.
 * - Between blocks, ENGINE_ACTIVATE, ENGINE_STOP_PROCESSING (also a reset) and a deactivation
 *   leave no voice sounding: the plug-in ends every note for the host there.
 *
 * How the reference engine reads a note-off (key, note field, channel, port):
 * - A note field other than the key is an id: the note with that id ends, whatever its key.
 *   Since notes without id on key F carry F too, a note on the given key (or, with key -1, on
 *   a key other than F) is preferred; only when there is none do all notes carrying F end.
 * - A note field equal to the key is either the id of one note (a host may choose id 60 for
 *   key 60) or the key standing for a note without id. The held notes on the key whose
 *   note-on carried exactly this field end; only when there is none does every held note on
 *   the key end (a note-off without id for notes started with ids). Key -1 with field -1
 *   ends every held note.
 * - Channel and port narrow each case, and those of expressions and per-note modulation too:
 *   0xFFFF in the event is a wildcard, and a note whose note-on carried 0xFFFF (or a MIDI
 *   note, whose port is not known) is on every one.
 * - Expressions and per-note modulation carry no key: a field in 0 to 127 reaches a note
 *   with that id on any key as well as the notes without id on that key, at the channel and
 *   port given.
 * - Per-note modulation for a field that no sounding note carries is dropped, never applied
 *   to the whole instrument. */
typedef struct EngineEvent {
    uint32_t kind;        /* 0x390 note on, 0x480 note off, 0x500 expression, 0x100 value, ... */
    int32_t id;           /* key, expression id or parameter id */
    float value;          /* velocity, expression value, parameter value or amount */
    uint8_t data[4];      /* MIDI bytes and the marker byte 1 */
    uint16_t channel;
    uint16_t port_index;
    int32_t note_id;
    uint32_t marker;      /* 0x7F800000 for MIDI 2 events */
    uint32_t time;
} EngineEvent;
QUORVAL_STATIC_ASSERT(sizeof(EngineEvent) == 32, "EngineEvent size");
QUORVAL_STATIC_ASSERT(offsetof(EngineEvent, data) == 12, "data");
QUORVAL_STATIC_ASSERT(offsetof(EngineEvent, channel) == 16, "channel");
QUORVAL_STATIC_ASSERT(offsetof(EngineEvent, note_id) == 20, "note_id");
QUORVAL_STATIC_ASSERT(offsetof(EngineEvent, marker) == 24, "marker");
QUORVAL_STATIC_ASSERT(offsetof(EngineEvent, time) == 28, "time");

#define ENGINE_EVENT_CAPACITY 2048

/* The events of one block; the engine reads the first `count` entries. A block with more events
 * than the list holds is handed over in consecutive calls, each with its own frames (the output
 * pointers advanced to the part's first frame), its own events with their offsets counted from
 * the part's start, and a time record for the part. */
typedef struct EngineEventList {
    uint32_t count;
    uint32_t flags; /* 1, set once by the plug-in */
    EngineEvent events[ENGINE_EVENT_CAPACITY];
} EngineEventList;
QUORVAL_STATIC_ASSERT(sizeof(EngineEventList) == 65544, "EngineEventList size");
QUORVAL_STATIC_ASSERT(offsetof(EngineEventList, events) == 8, "events");

/* The musical time handed to the engine with each block (128 bytes). */
typedef struct TimeInfo {
    double position_samples;
    double sample_rate;
    uint8_t reserved0[8];
    double position_beats;
    double tempo;
    double bar_origin_beats;
    double loop_start_beats;
    double loop_end_beats;
    int32_t tsig_num;
    int32_t tsig_denom;
    uint8_t reserved1[12];
    uint8_t playing;
    uint8_t recording;
    uint8_t loop_active;
    uint8_t reserved2;
    uint8_t bar_in_block;
    uint8_t loop_in_block;
    int16_t block_frames;
    int32_t samples_to_bar;
    double beats_per_bar;
    double beats_per_block;
    uint8_t reserved3[16];
} TimeInfo;
QUORVAL_STATIC_ASSERT(sizeof(TimeInfo) == 128, "TimeInfo size");
QUORVAL_STATIC_ASSERT(offsetof(TimeInfo, position_beats) == 24, "position_beats");
QUORVAL_STATIC_ASSERT(offsetof(TimeInfo, tempo) == 32, "tempo");
QUORVAL_STATIC_ASSERT(offsetof(TimeInfo, bar_origin_beats) == 40, "bar_origin_beats");
QUORVAL_STATIC_ASSERT(offsetof(TimeInfo, loop_start_beats) == 48, "loop_start_beats");
QUORVAL_STATIC_ASSERT(offsetof(TimeInfo, loop_end_beats) == 56, "loop_end_beats");
QUORVAL_STATIC_ASSERT(offsetof(TimeInfo, tsig_num) == 64, "tsig_num");
QUORVAL_STATIC_ASSERT(offsetof(TimeInfo, tsig_denom) == 68, "tsig_denom");
QUORVAL_STATIC_ASSERT(offsetof(TimeInfo, playing) == 84, "playing");
QUORVAL_STATIC_ASSERT(offsetof(TimeInfo, bar_in_block) == 88, "bar_in_block");
QUORVAL_STATIC_ASSERT(offsetof(TimeInfo, block_frames) == 90, "block_frames");
QUORVAL_STATIC_ASSERT(offsetof(TimeInfo, samples_to_bar) == 92, "samples_to_bar");
QUORVAL_STATIC_ASSERT(offsetof(TimeInfo, beats_per_bar) == 96, "beats_per_bar");
QUORVAL_STATIC_ASSERT(offsetof(TimeInfo, beats_per_block) == 104, "beats_per_block");
QUORVAL_STATIC_ASSERT(offsetof(TimeInfo, reserved3) == 112, "reserved3");

/* Handed to ENGINE_PROCESS for each block. */
typedef struct EngineProcessBlock {
    uint32_t output_channels; /* 2 */
    uint32_t unused0;
    EngineEventList* events;
    uint64_t zero0;
    uint64_t zero1;
    float** outputs; /* channel 0 and channel 1 */
    TimeInfo* time_info;
    uint32_t frames;
} EngineProcessBlock;
QUORVAL_STATIC_ASSERT(offsetof(EngineProcessBlock, events) == 8, "events");
QUORVAL_STATIC_ASSERT(offsetof(EngineProcessBlock, outputs) == 32, "outputs");
QUORVAL_STATIC_ASSERT(offsetof(EngineProcessBlock, time_info) == 40, "time_info");
QUORVAL_STATIC_ASSERT(offsetof(EngineProcessBlock, frames) == 48, "frames");

/* The engine's description of one parameter slot, returned by ENGINE_GET_PARAM_INFO. The
 * engine owns it and keeps it at a stable address; `display_text` sits at the unaligned
 * offset 52, so the record is packed on 4-byte boundaries. */
#pragma pack(push, 4)
typedef struct EngineParamInfo {
    uint32_t reserved0;
    uint32_t value_kind; /* 0 continuous, 1 integer, 2 two-state, 3 item list */
    uint32_t display_type;
    uint32_t flags; /* bits 0 and 1: shown to the host; bit 4: modulatable */
    float min_value;
    float max_value;
    float default_value;
    float display_scale;
    const char* name;
    const char* item_list; /* item names separated by "|" */
    uint32_t reserved1;
    const char* display_text;
    float display_offset; /* also the reference value of the two-state kind */
} EngineParamInfo;
#pragma pack(pop)
QUORVAL_STATIC_ASSERT(sizeof(EngineParamInfo) == 64, "EngineParamInfo size");
QUORVAL_STATIC_ASSERT(offsetof(EngineParamInfo, value_kind) == 4, "value_kind");
QUORVAL_STATIC_ASSERT(offsetof(EngineParamInfo, min_value) == 16, "min_value");
QUORVAL_STATIC_ASSERT(offsetof(EngineParamInfo, display_scale) == 28, "display_scale");
QUORVAL_STATIC_ASSERT(offsetof(EngineParamInfo, name) == 32, "name");
QUORVAL_STATIC_ASSERT(offsetof(EngineParamInfo, item_list) == 40, "item_list");
QUORVAL_STATIC_ASSERT(offsetof(EngineParamInfo, display_text) == 52, "display_text");
QUORVAL_STATIC_ASSERT(offsetof(EngineParamInfo, display_offset) == 60, "display_offset");

#define ENGINE_VALUE_KIND_TWO_STATE 2u

#ifdef __cplusplus
}
#endif

#endif /* QUORVAL_PROTOCOL_H */
