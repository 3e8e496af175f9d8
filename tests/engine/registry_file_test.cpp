#include "engine/registry_fixture.h"
#include "platform/posix/registry_file.h"
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

// The POSIX registry stand-in's file format, beyond what the shared fixture shows.

using velmora::platform::find_registry_file_text;

namespace {

// The only header the parser takes: without it, or with the REGEDIT4 one, nothing is found.
const std::string kHeader = "Windows Registry Editor Version 5.00\n\n";
// kKey is this section's path without the hive prefix.
const std::string kSection = "[HKEY_LOCAL_MACHINE\\Software\\Velmora\\Quorval]\n";
const std::u16string kKey = u"Software\\Velmora\\Quorval";

struct FileCase {
    const char* what;
    std::string content;
    std::optional<std::u16string> expected; // for value "path"; nullopt: missing
};

// Reading stops at the first malformed line and keeps what came before it. A later assignment
// overrides an earlier one, and names match regardless of case. Removing the value, its key or a
// parent key hides it, but removing a sibling does not. Typed values, including continuation lines
// ending in a backslash, are stepped over. @ is the default value, not "path".
const FileCase kCases[] = {
    {"plain", kHeader + kSection + "\"path\"=\"C:\\\\q.dll\"\n", u"C:\\q.dll"},
    {"byte order mark and CR LF",
     "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n\r\n"
     "[HKEY_LOCAL_MACHINE\\Software\\Velmora\\Quorval]\r\n\"path\"=\"q\"\r\n",
     u"q"},
    {"no version line", kSection + "\"path\"=\"q\"\n", std::nullopt},
    {"older format", "REGEDIT4\n\n" + kSection + "\"path\"=\"q\"\n", std::nullopt},
    {"empty file", "", std::nullopt},
    {"blanks and comments", kHeader + "; note\n\n  " + kSection + "  \"path\" = \"q\"  \n", u"q"},
    {"later value wins", kHeader + kSection + "\"path\"=\"a\"\n\"PATH\"=\"b\"\n", u"b"},
    {"value removed", kHeader + kSection + "\"path\"=\"a\"\n\"path\"=-\n", std::nullopt},
    {"key removed",
     kHeader + kSection + "\"path\"=\"a\"\n[-HKEY_LOCAL_MACHINE\\Software\\Velmora\\Quorval]\n",
     std::nullopt},
    {"parent key removed",
     kHeader + kSection + "\"path\"=\"a\"\n[-HKEY_LOCAL_MACHINE\\Software\\Velmora]\n",
     std::nullopt},
    {"sibling key removed",
     kHeader + kSection + "\"path\"=\"a\"\n[-HKEY_LOCAL_MACHINE\\Software\\Velmora\\Quorval2]\n",
     u"a"},
    {"other hive", kHeader + "[HKEY_CURRENT_USER\\Software\\Velmora\\Quorval]\n\"path\"=\"q\"\n",
     std::nullopt},
    {"value before any key", kHeader + "\"path\"=\"q\"\n", std::nullopt},
    {"number value", kHeader + kSection + "\"path\"=dword:00000001\n", std::nullopt},
    {"typed value over several lines, then text",
     kHeader + kSection + "\"blob\"=hex:01,02,\\\n  03,04,\\\n  05\n\"path\"=\"q\"\n", u"q"},
    {"default value is another name", kHeader + kSection + "@=\"q\"\n", std::nullopt},
    {"read up to a malformed line",
     kHeader + kSection + "\"path\"=\"a\"\nrubbish\n\"path\"=\"b\"\n", u"a"},
    {"value after a malformed line", kHeader + kSection + "rubbish\n\"path\"=\"b\"\n",
     std::nullopt},
    {"unterminated text", kHeader + kSection + "\"path\"=\"C:\\\\q.dll\n", std::nullopt},
    {"unknown escape", kHeader + kSection + "\"path\"=\"C:\\q.dll\"\n", std::nullopt},
    {"text after the closing quote", kHeader + kSection + "\"path\"=\"q\" x\n", std::nullopt},
    {"section without bracket",
     kHeader + "[HKEY_LOCAL_MACHINE\\Software\\Velmora\\Quorval\n"
               "\"path\"=\"q\"\n",
     std::nullopt},
    {"NUL byte", kHeader + kSection + std::string("\"path\"=\"q\0r\"\n", 13), std::nullopt},
    {"invalid UTF-8", kHeader + kSection + "\"path\"=\"C:\\\\\xC3\x28.dll\"\n", std::nullopt},
    {"last line without line feed", kHeader + kSection + "\"path\"=\"q\"", u"q"},
};

} // namespace

TEST(RegistryFile, ReadsAsFarAsTheFileIsWellFormed) {
    for (const FileCase& c : kCases) {
        SCOPED_TRACE(c.what);
        // The sentinel shows that a failed lookup leaves the output untouched.
        std::u16string text = u"unchanged";
        const bool found = find_registry_file_text(c.content, kKey, u"path", text);
        EXPECT_EQ(found, c.expected.has_value());
        EXPECT_EQ(text, c.expected.value_or(u"unchanged"));
    }
}

TEST(RegistryFile, DamagedFilesNeverCrash) {
    const std::string valid =
        read_test_file(test_source_path("fixtures/registry/registry-cases.reg"));
    // A fixed seed gives the same damaged inputs on every run, so a failure can be reproduced.
    std::mt19937 random(20261212);
    for (int round = 0; round < 2000; ++round) {
        // Keeps a prefix of random length from 0 to the whole file, often cut mid-line, then
        // overwrites up to seven random bytes.
        std::string damaged = valid.substr(0, random() % (valid.size() + 1));
        for (int flips = random() % 8; flips > 0 && !damaged.empty(); --flips) {
            damaged[random() % damaged.size()] = static_cast<char>(random());
        }
        std::u16string text;
        find_registry_file_text(damaged, u"Software\\Velmora Test\\Registry Cases", u"escaped",
                                text);
        // Apart from not crashing, the only check is that no result is longer than 259 units, the
        // longest text the reader accepts.
        EXPECT_LE(text.size(), 259u);
    }
}

// The scoped registry sets the variable first; each round then points it elsewhere.
TEST(RegistryFile, UnreadableFileIsAMissingKey) {
    // The scoped registry puts the variable back afterwards.
    const ScopedRegistry registry(kHeader + kSection + "\"path\"=\"q\"\n");
    // A path that doesn't exist and a directory: neither can be read as a file.
    for (const char* file : {"/nonexistent/velmora/registry.reg", "/"}) {
        SCOPED_TRACE(file);
        setenv("VELMORA_REGISTRY_FILE", file, 1);
        std::u16string text;
        EXPECT_FALSE(velmora::platform::read_machine_registry_text(
            kKey, u"path", velmora::platform::kKeyRead, text));
    }
}
