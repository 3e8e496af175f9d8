#pragma once

#include <string>
#include <utility>
#include <vector>

// One key of a registry fixture and its text values, as written to the Windows registry.
struct RegistryEntry {
    std::wstring key;
    std::vector<std::pair<std::wstring, std::wstring>> values;
};

// Puts registry values in place for the code under test, from text in the registry export
// format. On POSIX the text becomes the registry stand-in's file for the test's lifetime; on
// Windows its keys and text values are written in-process through the registry API (the test
// prefix's registry under wine, 64-bit view), and every key it names is removed again afterwards.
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
    std::vector<RegistryEntry> entries_;
};

// The content of a file, as bytes.
std::string read_test_file(const std::string& path);

// A file of the source tree's tests/ folder or of the build tree's test PKI folder, as a path the
// platform's file functions take (backslashes on Windows).
std::string test_source_path(const std::string& relative);
std::string test_pki_path(const std::string& relative);

// The installers' registry values: the product's install folder and the engine library, a copy
// of the scripted engine signed with the test PKI.
std::string signed_engine_installation();
// The same with the engine library at `engine`, a path the platform's file functions take.
std::string engine_installation(const std::string& engine);
