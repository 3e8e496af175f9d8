list(APPEND VELMORA_TEST_SOURCES
    plugin/bare_host_test.cpp
    plugin/host_habits_test.cpp
    plugin/lifecycle_test.cpp
    plugin/misbehaving_engine_test.cpp
    plugin/notify_test.cpp
    plugin/notify_stress_test.cpp
    plugin/process_test.cpp
    plugin/random_lifecycle_test.cpp
    plugin/threads_test.cpp
    plugin/ports_test.cpp
    plugin/time_info_test.cpp)

# The reopen scenario with the real module; under wine it runs in windows_host_tests.
if(NOT WIN32)
    list(APPEND VELMORA_TEST_SOURCES plugin/reopen_test.cpp)
endif()
