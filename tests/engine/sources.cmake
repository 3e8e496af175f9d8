list(APPEND VELMORA_TEST_SOURCES
    engine/protocol_test.c
    engine/protocol_test.cpp)
