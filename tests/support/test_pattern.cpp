// Wildcard matching of a search-path component against directory entry names.
#include "support/vornsupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
    const char* pattern;
    const char* name;
    bool matches;
};

TEST(PatternMatch, Table) {
    const Case cases[] = {
        // plain text, "?" and "*"
        {"", "", true},
        {"", "a", false},
        {"abc", "abc", true},
        {"abc", "abcd", false},
        {"a*", "a", true},
        {"*x", "", false},
        {"a?", "a", false},
        {"a?", "ab", true},
        {"spec*", "spec", true},
        {"spec*", "spec12", true},
        {"spec*", "spe", false},
        {"*", ".", true},
        {"*", "..", true},
        {"*", "anything", true},
        {"a**b", "axyzb", true},
        {"*a*b", "xxaxxb", true},
        {"*a*b", "xxaxxbx", false},
        {"Spec*", "spec1", false},
        // brackets: character ranges, numeric ranges, plain items
        {"spec[1-3]", "spec1", true},
        {"spec[1-3]", "spec3", true},
        {"spec[1-3]", "spec4", false},
        {"run[9-11].dat", "run9.dat", true},
        {"run[9-11].dat", "run10.dat", true},
        {"run[9-11].dat", "run11.dat", true},
        {"run[9-11].dat", "run12.dat", false},
        {"[1-3]", "2", true},
        {"[1-10]", "2", true},
        {"[1-10]", "10", true},
        {"[1-10]", "01", false},
        {"[08-10]", "8", true},
        {"[08-10]", "08", false},
        {"[a-c]*", "banana", true},
        {"[a-c]*", "dog", false},
        {"[x,y]?", "xa", true},
        {"[x,y]?", "ya", true},
        {"[x,y]?", "y", false},
        {"[x,y]?", "xab", false},
        {"[run,cal]*", "calib", true},
        {"[,x]a", "a", true},
        {"[,x]a", "xa", true},
        {"[b-a]", "a", false},
        {"[b-a]", "b", false},
        {"[x-]", "x", false},
        {"[x-]", "-", false},
        {"[ab-c,x]", "x", true},
        {"[ab-c,x]", "ab", false},
        {"[ab-c,x]", "c", false},
        {"[r*,s]1", "run1", true},
        {"d[1-2]/[a,b]", "d2/b", true},
        // unclosed bracket never matches
        {"spec[1-3", "spec1", false},
        {"[", "[", false},
        // numeric ranges reaching the largest integer do not wrap around
        {"[2147483646-2147483647]", "2147483647", true},
        {"[2147483646-2147483647]", "-2147483648", false},
        {"[2147483646-2147483647]x", "2147483648x", false},
        {"[0-99999999999]", "2147483647", true},
        {"[0-99999999999]", "2147483648", false},
        // character range ending at the largest signed byte
        {"[~-\x7f]", "\x7f", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vornPatternMatch(c.pattern, c.name), c.matches ? 0 : -1)
            << "pattern \"" << c.pattern << "\" name \"" << c.name << "\"";
    }
}

TEST(PatternMatch, OverlongExpansionIsRefusedNotOverrun) {
    // The plain item plus the tail needs more than the expansion buffer holds.
    const std::string tail(300, 'b');
    const std::string pattern = "[a,c]" + tail;
    EXPECT_EQ(vornPatternMatch(pattern.c_str(), ("a" + tail).c_str()), -1);
    // Numeric alternatives obey the same limit.
    EXPECT_EQ(vornPatternMatch(("[1-10]" + tail).c_str(), ("1" + tail).c_str()), -1);
    EXPECT_EQ(vornPatternMatch("[1-10]b", "1b"), 0);
    // The same text without a bracket has no such limit.
    EXPECT_EQ(vornPatternMatch(("a" + tail).c_str(), ("a" + tail).c_str()), 0);
}

TEST(PatternMatch, ManyStarsDoNotBacktrackExponentially) {
    // Would take hours with naive backtracking over every star position.
    const std::string name(250, 'a');
    EXPECT_EQ(vornPatternMatch("*a*a*a*a*a*a*a*a*a*a*a*a*b", name.c_str()), -1);
    EXPECT_EQ(vornPatternMatch("*a*a*a*a*a*a*a*a*a*a*a*a*", name.c_str()), 0);
}

TEST(PatternMatch, BracketGroupsDoNotBacktrackExponentially) {
    // Each bracket used to end the shortcut of the stars before it: seven empty groups took
    // seconds, eight a minute, and the longest patterns would never finish.
    auto repeat = [](const std::string& piece, int times, const std::string& end) {
        std::string p;
        for (int i = 0; i < times; ++i)
            p += piece;
        return p + end;
    };
    const std::string a30(30, 'a'), x40(40, 'x'), x4096(4096, 'x'), ones(4096, '1');
    EXPECT_EQ(vornPatternMatch(repeat("[,]*", 8, "x").c_str(), a30.c_str()), -1);
    EXPECT_EQ(vornPatternMatch(repeat("[,]*", 8, "a").c_str(), a30.c_str()), 0);
    EXPECT_EQ(vornPatternMatch(repeat("*[x]", 8, "y").c_str(), x40.c_str()), -1);
    EXPECT_EQ(vornPatternMatch(repeat("*[x]", 8, "x").c_str(), x40.c_str()), 0);
    // Patterns of the longest accepted length against the longest entry names.
    EXPECT_EQ(vornPatternMatch(repeat("*[a,x]", 170, "y").c_str(), x4096.c_str()), -1);
    EXPECT_EQ(vornPatternMatch(repeat("*[1-9]", 170, "2").c_str(), ones.c_str()), -1);
    EXPECT_EQ(vornPatternMatch(repeat("*[x*,a]", 146, "?").c_str(), x4096.c_str()), -1);
    EXPECT_EQ(vornPatternMatch(repeat("*[x*,a]", 30, "?").c_str(), x4096.c_str()), 0);
    // An item that opens a bracket closing after its own: every expansion builds new text.
    const std::string a40(40, 'a');
    EXPECT_EQ(vornPatternMatch(repeat("[[,]*,*]*", 8, "x").c_str(), a40.c_str()), -1);
    EXPECT_EQ(vornPatternMatch(repeat("[[,]*,*]*", 8, "x").c_str(), (a40 + "x").c_str()), 0);
}

TEST(PatternMatch, WideNumericRangeIsCheap) {
    // Walking two thousand million candidates would be far too slow for a name listing.
    EXPECT_EQ(vornPatternMatch("r[0-2147483647].d", "r123456789.d"), 0);
    EXPECT_EQ(vornPatternMatch("r[0-2147483647].d", "rx.d"), -1);
}

} // namespace
