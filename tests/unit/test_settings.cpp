// The settings key: how "Path" becomes install_dir, and how the build number
// is stored, against the registry file of the native build.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/regfile.h"
#include "scratch_dir.h"
#include "settings/settings.h"

namespace {

// The settings key as it appears in the registry file.
constexpr char kKey[] = "HKEY_USERS\\.DEFAULT\\Software\\Corvane\\Velmora";

// Writes bytes the way a "hex:" value lists them, two lowercase digits per byte joined by commas.
// For example, "ab" gives "61,62", and an empty string gives nothing.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const char c : bytes) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (!text.empty()) text += ',';
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

class SettingsTest : public scratch::ScratchTest {
 protected:
  SettingsTest() : ScratchTest("velmora-settings") {}
  void SetUp() override {
    ScratchTest::SetUp();
    const char* old = std::getenv("VELMORA_REGISTRY");
    had_registry_ = old != nullptr;
    if (had_registry_) old_registry_ = old;
    // Points the settings code at a registry file inside the scratch folder. install_dir is
    // global, so it is cleared here and in TearDown to keep tests from seeing each other's value.
    setenv("VELMORA_REGISTRY", At("registry.reg").c_str(), 1);
    std::memset(install_dir, 0, sizeof install_dir);
  }
  void TearDown() override {
    if (had_registry_) {
      setenv("VELMORA_REGISTRY", old_registry_.c_str(), 1);
    } else {
      unsetenv("VELMORA_REGISTRY");
    }
    std::memset(install_dir, 0, sizeof install_dir);
  }
  // The registry file holding the settings key with one value line.
  void WriteKey(const std::string& value_line) {
    // A REGEDIT4 header, a blank line, the key, then the value line, all with CRLF endings. An
    // empty value_line leaves a key with no values.
    scratch::WriteWholeFile(At("registry.reg"),
                            "REGEDIT4\r\n\r\n[" + std::string(kKey) + "]\r\n" +
                                value_line + "\r\n");
  }
  bool HasRegistryFile() const {
    struct stat st;
    return stat(At("registry.reg").c_str(), &st) == 0;
  }

 private:
  bool had_registry_ = false;
  std::string old_registry_;
};

TEST_F(SettingsTest, PathBecomesInstallDirOnlyWhenItFits) {
  struct Case {
    const char* name;
    std::string value_line;  // empty: no "Path" at all
    std::string expected;
  };
  // The longest text install_dir can hold with its terminator. One character more, whether as text
  // or as unterminated hex bytes, leaves install_dir empty. Hex bytes shorter than the capacity
  // are accepted, with a terminator added. A type-1 value ends at its first zero byte.
  const std::string longest(kInstallDirCapacity - 1, 'p');
  const Case cases[] = {
      {"plain text", "\"Path\"=\"C:\\\\Velmora\"", "C:\\Velmora"},
      {"no value", "", ""},
      {"499 characters and the terminator", "\"Path\"=\"" + longest + "\"",
       longest},
      {"500 characters: no room for the terminator",
       "\"Path\"=\"" + longest + "p\"", ""},
      {"bytes without a terminator, with room for one",
       "\"Path\"=hex:" + Hex(longest), longest},
      {"bytes without a terminator that fill the buffer",
       "\"Path\"=hex:" + Hex(longest + "p"), ""},
      {"text stops at its first zero byte",
       "\"Path\"=hex(1):" + Hex(std::string("ab\0cd", 5)), "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteKey(c.value_line);
    // The 'x' fill behind a leading terminator makes a result that lacks its terminator show up as
    // stray x's, while a read that writes nothing compares as "".
    std::memset(install_dir, 'x', sizeof install_dir);
    install_dir[0] = '\0';
    ReadInstallDir();
    EXPECT_EQ(std::string(install_dir), c.expected);
  }
}

TEST_F(SettingsTest, BuildNumberIsAStringWithItsTerminator) {
  WriteKey("\"Path\"=\"C:\\\\Velmora\"");
  ASSERT_TRUE(WriteBuildNumber("4.2.1"));
  const std::string text = scratch::ReadWholeFile(At("registry.reg"));
  regfile::Document document;
  ASSERT_TRUE(
      regfile::Parse(reinterpret_cast<const unsigned char*>(text.data()),
                     text.size(), &document));
  regfile::Key* key = regfile::FindKey(&document, kKey);
  ASSERT_NE(key, nullptr);
  const regfile::Value* value = regfile::FindValue(*key, "Build Number");
  ASSERT_NE(value, nullptr);
  // Type 1 is a string. Its data holds six bytes for "4.2.1", counting the trailing zero. Checking
  // that Path still exists shows the write kept the key's other values.
  EXPECT_EQ(value->type, 1u);
  EXPECT_EQ(value->data,
            (std::vector<unsigned char>{'4', '.', '2', '.', '1', '\0'}));
  ASSERT_NE(regfile::FindValue(*key, "Path"), nullptr);
}

TEST_F(SettingsTest, EmptyBuildNumberOpensNoKey) {
  // An empty build number is refused before the key is opened. The later write of "1" shows that a
  // successful write does create the file.
  EXPECT_FALSE(WriteBuildNumber(""));
  // Opening the key would have created the registry file.
  EXPECT_FALSE(HasRegistryFile());
  EXPECT_TRUE(WriteBuildNumber("1"));
  EXPECT_TRUE(HasRegistryFile());
}

TEST_F(SettingsTest, BuildNumberIsNotStoredInAFileThatCannotBeParsed) {
  scratch::WriteWholeFile(At("registry.reg"), "not a registry file");
  // A file that cannot be parsed is left byte for byte as it was, not replaced.
  EXPECT_FALSE(WriteBuildNumber("4.2.1"));
  EXPECT_EQ(scratch::ReadWholeFile(At("registry.reg")), "not a registry file");
}

}  // namespace
