#include <gtest/gtest.h>

#include <random>

#include "listsort/entry_table.h"

namespace quorvane {
namespace {

TEST(MakeKey, WorkedExamples) {
    struct row {
        const char* name;
        const char* key;
    } rows[] = {
        {"A.ZIP", "A       .ZIP"},        {"A-B.ZIP", "A-B     .ZIP"},
        {"AB.C", "AB      .C  "},         {"README.TXT", "README  .TXT"},
        {"README", "README   "},          {"X", "X   "},
        {"ABCDEFGHIJ", "ABCDEFGHIJ  "},   {"ABCDEFGH.ZIP", "ABCDEFGH.ZIP"},
        {"A.B.C", "A       .B.C"},        {"A.ZIPX", "A       .ZIP"},
        {"ABC.DEFG", "ABC     .DEF"},     {"ABCDEFG.HIJK", "ABCDEFG .HIJ"},
        // Past the worked examples: names over 12 bytes, a leading dot, the empty name.
        {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKL"}, {"LONGNAME.ZIP.BAK", "LONGNAME.ZIP"},
        {"A.ZIP-IS-LONGER", "A       .ZIP"}, {".PROFILE", ".PROFILE   "},
        {"", "   "},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(make_key(r.name), r.key);
    }
}

TEST(MakeKey, KeysOrderBaseNameBeforeExtension) {
    // The plain names order A-B.ZIP first ('-' is below '.'); the keys do not.
    EXPECT_LT(compare_names("A-B.ZIP", "A.ZIP"), 0);
    EXPECT_LT(key_of("A.ZIP"), key_of("A-B.ZIP"));
    EXPECT_LT(key_of("README"), key_of("README.TXT"));
    EXPECT_LT(key_of("ZETA.ZIP"), key_of("a.zip"));
    EXPECT_EQ(key_of("A.ZIPX"), key_of("A.ZIP"));
}

TEST(CompareNames, BytesAreUnsignedAndCaseCounts) {
    EXPECT_LT(compare_names("Z", "a"), 0);
    EXPECT_LT(compare_names("z", "\x80"), 0);
    EXPECT_LT(compare_names("A", "AB"), 0);
    EXPECT_EQ(compare_names("SAME", "SAME"), 0);
}

}  // namespace
}  // namespace quorvane

namespace quorvane {
namespace {

// The packed key is built by faster routes than make_key: byte by byte, and
// eight bytes at a time where the bytes after a name may be read too. All
// must agree on every name, dots, zero bytes and all.
TEST(MakeKey, PackedKeyAgreesWithTheSlotAlgorithm) {
    std::mt19937 random(83);
    const std::string bytes = std::string("AB.Z \t", 6) + std::string(1, '\0') + "\x80";
    for (int i = 0; i < 200000; ++i) {
        std::string name;
        for (std::size_t n = random() % 16; n > 0; --n) name += bytes[random() % bytes.size()];
        ASSERT_EQ(key_of(name), pack_key(make_key(name))) << name;
        // Read on past its end, into bytes that are not the name's.
        std::string text = name;
        for (int more = 0; more < 12; ++more) text += bytes[random() % bytes.size()];
        ASSERT_EQ(key_of(std::string_view(text.data(), name.size()), text.data() + text.size()), key_of(name)) << name;
    }
}

}  // namespace
}  // namespace quorvane
