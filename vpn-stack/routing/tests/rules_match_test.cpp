/*
 * Fills Navigator lists by hand, without a database, and checks how a connection is matched to a
 * rule and the rule to a proxy. match_domain tries exact names, then keywords, then suffixes;
 * match_rules turns to process names only if that finds nothing; choose_proxy maps the resulting
 * rule id, or its absence, to a proxy and a reason. Tests that match patterns must call
 * index_patterns once the lists are filled and before the first lookup.
 */
#include "vpn_stack/routing/rules_match.hpp"
#include "vpn_stack/routing/rules_text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vpn_stack::load_balance {
namespace {

// Lists are given in their compiled order (longest first, patterns already lower case).
Navigator domain_navigator() {
    Navigator navigator;
    // All but ample.test can cover the same name: x.sub.b.test ends in three of these patterns,
    // and list order makes 14 win over 12 and 13. The ids are not in ascending order, so picking
    // the lowest id would fail.
    navigator.suffix_rules = {{14, "sub.b.test"}, {15, "ample.test"}, {12, "b.test"}, {13, "test"}};
    navigator.exact_rules = {{20, "www.b.test"}};
    navigator.keyword_rules = {{30, "keyword"}};
    navigator.process_name_rules = {{40, "curl"}};
    navigator.index_patterns();
    return navigator;
}

TEST(MatchDomain, ExactThenKeywordThenLongestSuffix) {
    const auto navigator = domain_navigator();
    struct Case {
        std::string domain;
        std::optional<std::int64_t> rule;
    };
    const Case cases[] = {
        {"b.test", 12},                  // a suffix pattern equal to the whole name
        {"a.b.test", 12},                // b.test is longer than test
        {"ab.test", 13},                 // b.test needs a dot before it
        {"example.test", 13},            // ample.test is not at a label boundary
        {"x.sub.b.test", 14},
        {"www.b.test", 20},              // exact beats suffix
        {"my-keyword.b.test", 30},       // keyword beats suffix
        {"www.B.Test", 20},              // case does not matter
        {"A.B.TEST", 12},
        {"KEYWORD.example", 30},
        {"other.example", std::nullopt},
        {"", std::nullopt},
        {"test.", std::nullopt},         // no trailing-dot handling
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.domain);
        EXPECT_EQ(match_domain(navigator, c.domain), c.rule);
    }
}

TEST(MatchDomain, EmptyPatterns) {
    Navigator keyword;
    // An empty keyword is contained in any name, so rule 2 catches whatever the longer keyword
    // before it does not.
    keyword.keyword_rules = {{1, "long-keyword"}, {2, ""}};
    keyword.index_patterns();
    EXPECT_EQ(match_domain(keyword, "anything.test"), 2);
    EXPECT_EQ(match_domain(keyword, "x.long-keyword.test"), 1);

    // An empty suffix pattern covers a name that ends in a dot, and the empty name.
    Navigator suffix;
    suffix.suffix_rules = {{3, ""}};
    suffix.index_patterns();
    EXPECT_EQ(match_domain(suffix, "host.test."), 3);
    EXPECT_EQ(match_domain(suffix, ""), 3);
    // The empty suffix needs a dot right before it, and here the name ends in a letter.
    EXPECT_EQ(match_domain(suffix, "host.test"), std::nullopt);
}

// In aaa-bbb-cc.test the keyword aaa comes first in the name, but bbb comes first in the list, so
// rule 7 wins. Rule -9 repeats that pattern and must not replace it.
TEST(MatchDomain, KeywordsByListOrderNotByPlaceInTheName) {
    Navigator navigator;
    navigator.keyword_rules = {{7, "bbb"}, {8, "aaa"}, {-9, "bbb"}, {10, "cc"}};
    navigator.index_patterns();
    struct Case {
        std::string domain;
        std::optional<std::int64_t> rule;
    };
    const Case cases[] = {
        {"aaa-bbb-cc.test", 7},
        {"aaa-cc.test", 8},
        {"xcc.test", 10},
        {"ab.test", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.domain);
        EXPECT_EQ(match_domain(navigator, c.domain), c.rule);
    }
}

TEST(MatchDomain, FirstOfEqualPatternsWins) {
    Navigator navigator;
    navigator.exact_rules = {{5, "same.test"}, {-7, "same.test"}};
    navigator.suffix_rules = {{6, "same.test"}, {-8, "same.test"}};
    navigator.index_patterns();
    EXPECT_EQ(match_domain(navigator, "same.test"), 5);
    // The longer name no longer equals the exact pattern, which leaves the two suffix rules, and
    // the earlier one wins.
    EXPECT_EQ(match_domain(navigator, "a.same.test"), 6);
}

// A pattern has to cover the whole name: Browser does not match Browser Worker, while browser*
// does. A star may stand for nothing, so a**b matches ab, but a question mark always takes one
// byte.
TEST(ProcessNames, PlainPatternsFoldCaseAndWildcardsGlob) {
    struct Case {
        std::string pattern;
        std::string name;
        bool matches;
    };
    const Case cases[] = {
        {"Browser", "browser", true},
        {"Browser", "BROWSER", true},
        {"Browser", "Browser Worker", false},
        {"browser*", "Browser Worker", true},
        {"br?wser", "browser", true},
        {"br?wser", "brwser", false},
        {"*", "anything at all", true},
        {"*", "", true},
        {"", "", true},
        {"", "x", false},
        {"*worker", "Browser Worker", true},
        {"b*r*r", "browser worker", true},
        {"b*r*x", "browser worker", false},
        {"caf?", "caf\xc3\xa9", false},  // "?" is one byte, not one character
        {"caf??", "caf\xc3\xa9", true},
        {"a**b", "ab", true},
        {"?", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern + " / " + c.name);
        Navigator navigator;
        navigator.process_name_rules = {{9, fold_ascii_case(c.pattern)}};  // as compiled
        navigator.index_patterns();
        EXPECT_EQ(match_process_name(navigator, c.name), c.matches ? std::optional<std::int64_t>(9) : std::nullopt);
        // The same cases go straight to glob_match with the pattern as written. Names such as
        // Browser Worker are passed in mixed case, so glob_match has to ignore the case of the
        // name on its own.
        if (c.pattern.find_first_of("*?") != std::string::npos) {
            EXPECT_EQ(glob_match(c.pattern, c.name), c.matches);
        }
    }
}

// Plain and wildcard patterns compete by list position: curl fits entries 3, 4 and 5 and gets 3,
// while firefox misses the longer plain entry and falls to the wildcard in 2.
TEST(ProcessNames, FirstMatchingEntryInListOrder) {
    Navigator navigator;
    navigator.process_name_rules = {{1, "firefox-bin"}, {2, "fire*"}, {3, "curl"}, {4, "c*"}, {5, "curl"}};
    navigator.index_patterns();
    EXPECT_EQ(match_process_name(navigator, "FIREFOX-BIN"), 1);
    EXPECT_EQ(match_process_name(navigator, "firefox"), 2);
    EXPECT_EQ(match_process_name(navigator, "curl"), 3);
    EXPECT_EQ(match_process_name(navigator, "cat"), 4);
}

TEST(MatchRules, ProcessNamesOnlyWhenNothingElseMatched) {
    const auto navigator = domain_navigator();
    const MatchTarget matched{"www.b.test", nullptr, "www.b.test:443"};
    const MatchTarget unmatched{"other.example", nullptr, "other.example:443"};
    // Process rule 40 would fit curl as well, but the domain already matched. With no process name
    // given, as in the last check, process rules are not matched.
    EXPECT_EQ(match_rules(navigator, matched, "curl"), 20);
    EXPECT_EQ(match_rules(navigator, unmatched, "curl"), 40);
    EXPECT_EQ(match_rules(navigator, unmatched, "wget"), std::nullopt);
    EXPECT_EQ(match_rules(navigator, unmatched, std::nullopt), std::nullopt);
}

// Final applies only when no rule matched. A matched rule without a selection goes to the default,
// and if there is none it yields no proxy, even though a final proxy is set.
TEST(ChooseProxy, SelectionsThenFinalThenDefault) {
    struct Case {
        std::string name;
        std::optional<std::int64_t> rule;
        std::optional<std::int32_t> default_proxy;
        std::optional<std::int32_t> final_proxy;
        ProxyChoice expected;
    };
    const Case cases[] = {
        {"rule with a selection", 7, 4, 5, {3, ProxyMatchReason::MatchedSelection}},
        {"custom rule with a selection", -7, 4, 5, {6, ProxyMatchReason::MatchedSelection}},
        {"rule without a selection", 8, 4, 5, {4, ProxyMatchReason::MatchedDefault}},
        {"rule without a selection and no default", 8, std::nullopt, 5, {std::nullopt, ProxyMatchReason::MatchedDefault}},
        {"no rule, final set", std::nullopt, 4, 5, {5, ProxyMatchReason::UnmatchedFinal}},
        {"no rule, only default", std::nullopt, 4, std::nullopt, {4, ProxyMatchReason::UnmatchedDefault}},
        {"no rule, nothing selected", std::nullopt, std::nullopt, std::nullopt,
         {std::nullopt, ProxyMatchReason::UnmatchedDefault}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Navigator navigator;
        // Rules 7 and -7 are different rules with their own proxies, 3 and 6; rule 8 is left out
        // to stand for a rule set without a selection.
        navigator.proxy_by_rule = {{7, 3}, {-7, 6}};
        navigator.default_proxy = c.default_proxy;
        navigator.final_proxy = c.final_proxy;
        EXPECT_EQ(choose_proxy(navigator, c.rule, "target.test:443"), c.expected);
    }
}

}  // namespace
}  // namespace vpn_stack::load_balance
