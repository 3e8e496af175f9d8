/*
 * Compares the summed sizes of the protocol records as computed in C++ with the same sum computed
 * by a C translation unit, so the layouts of the two languages must agree.
 */
#include "engine/quorval_protocol.h"

#include <gtest/gtest.h>

// C linkage lets this name bind to the function compiled as C, without C++ name mangling.
extern "C" size_t protocol_record_bytes_in_c(void);

TEST(Protocol, RecordsHaveTheSameSizesInCAndCpp) {
    const size_t in_cpp = sizeof(EngineCreateRecord) + sizeof(EngineProductInfo) +
                          sizeof(EngineInfo) + sizeof(EngineNotifyRegistration) +
                          sizeof(EngineActivation) + sizeof(EngineEventList) +
                          sizeof(EngineParamInfo) + sizeof(TimeInfo) + sizeof(EngineProcessBlock);
    EXPECT_EQ(protocol_record_bytes_in_c(), in_cpp);
}
