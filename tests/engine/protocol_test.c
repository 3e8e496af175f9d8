/* The protocol header must compile as C for engines written in C; its layout checks run here
 * under a C compiler as well. */
#include "engine/quorval_protocol.h"

size_t protocol_record_bytes_in_c(void) {
    return sizeof(EngineCreateRecord) + sizeof(EngineProductInfo) + sizeof(EngineInfo) +
           sizeof(EngineNotifyRegistration) + sizeof(EngineActivation) + sizeof(EngineEventList) +
           sizeof(EngineParamInfo) + sizeof(TimeInfo) + sizeof(EngineProcessBlock);
}
