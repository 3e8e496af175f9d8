list(APPEND VELMORA_TEST_SOURCES
    entry/factory_test.cpp)
