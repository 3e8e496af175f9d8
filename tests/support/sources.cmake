list(APPEND VELMORA_TEST_SOURCES
    support/log_folder_test.cpp
    support/log_test.cpp
    support/log_unload_test.cpp
    support/mutex_test.cpp
    support/paths_test.cpp
    support/support_folders.cpp
    support/text_test.cpp)
