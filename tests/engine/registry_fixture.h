#pragma once

#include <string>

// Puts registry values in place for the code under test, from text in the registry export
// format. On POSIX the text becomes the registry stand-in's file for the test's lifetime; on
// Windows `reg import` merges it into the machine's registry (the test prefix's under wine) and
// every key it names is removed again afterwards.
class ScopedRegistry {
public:
    explicit ScopedRegistry(const std::string& content);
    ~ScopedRegistry();

    ScopedRegistry(const ScopedRegistry&) = delete;
    ScopedRegistry& operator=(const ScopedRegistry&) = delete;

private:
    std::string file_;
    std::string previous_;
    bool had_previous_ = false;
    std::string removal_;
};

// The content of a file, as bytes.
std::string read_test_file(const std::string& path);

// A file of the source tree's tests/ folder or of the build tree's test PKI folder, as a path the
// platform's file functions take (backslashes on Windows).
std::string test_source_path(const std::string& relative);
std::string test_pki_path(const std::string& relative);
