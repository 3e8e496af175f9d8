#include "plugin/callbacks.h"
#include "plugin/plugin.h"

std::int32_t QUORVAL_CALL engine_notify(std::int32_t type, void*, void*, std::int64_t,
                                        std::int32_t, std::int32_t, float, void* user) {
    if (user == nullptr || type < NOTIFY_PARAMS_RELOADED || type > NOTIFY_VOICE_COUNT) {
        return 2;
    }
    return 0;
}
