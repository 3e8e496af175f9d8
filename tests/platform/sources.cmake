list(APPEND VELMORA_TEST_SOURCES
    platform/module_test.cpp)
