list(APPEND VELMORA_TEST_SOURCES
    support/mutex_test.cpp)
