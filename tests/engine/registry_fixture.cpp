#include "engine/registry_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

std::string native_path(std::string path) {
#if defined(_WIN32)
    std::replace(path.begin(), path.end(), '/', '\\');
#endif
    return path;
}

// Test processes run side by side: the name carries the process id.
std::string temporary_file_name() {
    static int count = 0;
#if defined(_WIN32)
    const unsigned long process = GetCurrentProcessId();
#else
    const unsigned long process = static_cast<unsigned long>(getpid());
#endif
    std::ostringstream name;
    name << testing::TempDir() << "lyreon-registry-" << process << "-" << ++count << ".reg";
    return name.str();
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
    ASSERT_TRUE(file.good()) << path;
}

#if defined(_WIN32)
void reg_import(const std::string& path) {
    std::wstring command = L"reg.exe import \"";
    command.append(path.begin(), path.end());
    command += L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &startup, &process));
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exit_code = 1;
    GetExitCodeProcess(process.hProcess, &exit_code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    EXPECT_EQ(exit_code, 0u) << "reg import " << path;
}

// Removes every key that the content names, so that the next test starts from the same registry.
std::string removal_of(const std::string& content) {
    std::string removal = "Windows Registry Editor Version 5.00\r\n\r\n";
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() > 1 && line[0] == '[' && line[1] != '-') {
            removal += "[-" + line.substr(1) + "\n";
        }
    }
    return removal;
}
#endif

} // namespace

ScopedRegistry::ScopedRegistry(const std::string& content) : file_(temporary_file_name()) {
    write_file(file_, content);
#if defined(_WIN32)
    removal_ = removal_of(content);
    reg_import(file_);
#else
    if (const char* previous = std::getenv("VELMORA_REGISTRY_FILE")) {
        had_previous_ = true;
        previous_ = previous;
    }
    setenv("VELMORA_REGISTRY_FILE", file_.c_str(), 1);
#endif
}

ScopedRegistry::~ScopedRegistry() {
#if defined(_WIN32)
    write_file(file_, removal_);
    reg_import(file_);
#else
    if (had_previous_) {
        setenv("VELMORA_REGISTRY_FILE", previous_.c_str(), 1);
    } else {
        unsetenv("VELMORA_REGISTRY_FILE");
    }
#endif
    std::remove(file_.c_str());
}

std::string read_test_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file.good()) << path;
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string test_source_path(const std::string& relative) {
    return native_path(std::string(VELMORA_TEST_SOURCE_DIR) + "/" + relative);
}

std::string test_pki_path(const std::string& relative) {
    return native_path(std::string(VELMORA_TEST_PKI_DIR) + "/" + relative);
}
