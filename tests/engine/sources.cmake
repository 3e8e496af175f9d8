list(APPEND VELMORA_TEST_SOURCES
    engine/digest_test.cpp
    engine/protocol_test.c
    engine/protocol_test.cpp
    engine/wrapper_load_test.cpp
    engine/wrapper_test.cpp)
