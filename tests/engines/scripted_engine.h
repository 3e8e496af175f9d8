/* Control interface of the scripted test engine: a library that exports quorvalOpcode like the
 * real engine, answers every operation from a script the test sets, and reports each call to an
 * observer that lives in the test program (so the record survives the library's unload). */
#ifndef SCRIPTED_ENGINE_H
#define SCRIPTED_ENGINE_H

#include "engine/quorval_protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SCRIPTED_RECORD_CAPACITY 1024

/* One call as the engine saw it; `record` is a copy of what ptr1 pointed to on entry, for the
 * operations that pass a record (record_size bytes). */
typedef struct ScriptedCall {
    uint64_t handle;
    int32_t opcode;
    void* ptr1;
    void* ptr2;
    int64_t value;
    int32_t index;
    int32_t extra1;
    int32_t extra2;
    float fvalue;
    uint32_t record_size;
    unsigned char record[SCRIPTED_RECORD_CAPACITY];
} ScriptedCall;

typedef void (*ScriptedObserver)(const ScriptedCall* call, void* context);

/* Any property (for ENGINE_PROPERTY rules). */
#define SCRIPTED_ANY_PROPERTY (-1)

/* The handles the engine hands out. */
#define SCRIPTED_INSTANCE_HANDLE 0x51570001u
#define SCRIPTED_EDITOR_HANDLE 0x51570002u

typedef void (*ScriptedResetFn)(void);
typedef void (*ScriptedObserveFn)(ScriptedObserver observer, void* context);
/* From now on `opcode` (with `property` for ENGINE_PROPERTY) returns `result`; when
 * `write_outputs` is 0 its out-arguments stay untouched. */
typedef void (*ScriptedAnswerFn)(int32_t opcode, int32_t property, int32_t result,
                                 int write_outputs);
/* What ENGINE_GET_PARAM_VALUE and ENGINE_GET_PARAM_INFO report for a slot. */
typedef void (*ScriptedParamFn)(int32_t slot, float value, uint32_t value_kind,
                                float display_offset);

#ifdef __cplusplus
}
#endif

#endif
