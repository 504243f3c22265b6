// The front gate's tables on their own: which openings go when one more
// comes, when a ban starts, how long it lasts and when it ends, and the
// sysop's address lists, IPv6 among them, read again as they change.
#include <gtest/gtest.h>

#include <fstream>

#include "bbs/commands.h"
#include "bbs/serve/serve_gate.h"
#include "tests/support/temp_dir.h"

namespace {

using sysx::BanRule;
using sysx::BanTable;
using sysx::Opening;
using sysx::OpeningTable;

Opening From(pid_t pid, const std::string& host, bool viaProxy = false) {
  Opening o;
  o.pid = pid;
  o.host = host;
  o.viaProxy = viaProxy;
  return o;
}

TEST(OpeningTable, DropsTheOldestFromTheSameAddressThenTheOldestOfAll) {
  OpeningTable t(4, 2);
  t.Add(From(1, "10.0.0.1"));
  t.Add(From(2, "10.0.0.2"));
  t.Add(From(3, "10.0.0.1"));
  struct Case {
    const char* host;
    bool countHost;
    std::vector<pid_t> drop;
    const char* why;
  } cases[] = {
      {"10.0.0.1", true, {1}, "2 openings at once from 10.0.0.1"},
      {"10.0.0.2", true, {}, ""},
      {"10.0.0.1", false, {}, ""},  // a proxy's connections are not one caller's
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    std::string why;
    EXPECT_EQ(t.ToDrop(c.host, c.countHost, why), c.drop);
    EXPECT_EQ(why, c.why);
  }
  t.Add(From(4, "10.0.0.3"));
  std::string why;
  EXPECT_EQ(t.ToDrop("10.0.0.9", true, why), (std::vector<pid_t>{1}));
  EXPECT_EQ(why, "4 openings at once in total");
  // The one dropped for the address counts towards the total too.
  EXPECT_EQ(t.ToDrop("10.0.0.1", true, why), (std::vector<pid_t>{1}));
}

TEST(BanTable, BansAtTheNthConnectionInTheWindowAndLongerEachTime) {
  BanRule rule;
  rule.connections = 3;
  rule.seconds = 10;
  rule.banSeconds = 60;
  BanTable bans(rule);
  const std::time_t t0 = 1000000;
  // Two in the window, then the window passes: the count starts again.
  EXPECT_FALSE(bans.Count("192.0.2.7", t0));
  EXPECT_FALSE(bans.Count("192.0.2.7", t0 + 5));
  EXPECT_FALSE(bans.Count("192.0.2.7", t0 + 10));
  EXPECT_FALSE(bans.Count("192.0.2.7", t0 + 11));
  EXPECT_FALSE(bans.Count("198.51.100.1", t0 + 11));  // another address counts apart
  EXPECT_TRUE(bans.Count("192.0.2.7", t0 + 12));
  EXPECT_TRUE(bans.Banned("192.0.2.7", t0 + 12));
  EXPECT_FALSE(bans.Banned("198.51.100.1", t0 + 12));
  EXPECT_EQ(bans.Until("192.0.2.7"), t0 + 72);
  EXPECT_EQ(bans.NextEnd(), t0 + 72);
  EXPECT_TRUE(bans.Expire(t0 + 71).empty());
  EXPECT_EQ(bans.Expire(t0 + 72), (std::vector<std::string>{"192.0.2.7"}));
  EXPECT_FALSE(bans.Banned("192.0.2.7", t0 + 72));

  // Each later ban twice the one before, up to a day.
  std::time_t now = t0 + 100;
  std::vector<std::time_t> lengths;
  for (int ban = 2; ban <= 14; ++ban) {
    while (!bans.Count("192.0.2.7", now)) {
    }
    lengths.push_back(bans.Until("192.0.2.7") - now);
    EXPECT_EQ(bans.Strikes("192.0.2.7"), ban);
    ASSERT_TRUE(bans.Lift("192.0.2.7"));
    now += 1;
  }
  EXPECT_EQ(lengths[0], 120);
  EXPECT_EQ(lengths[1], 240);
  EXPECT_EQ(lengths.back(), 24 * 3600);
  EXPECT_FALSE(bans.Lift("192.0.2.7"));
}

TEST(BanTable, KeepsItsBansInTextThatSkipsWhatDoesNotRead) {
  BanTable bans(BanRule{});
  bans.Load(
      "192.0.2.7 2000 1\n"
      "[2001:db8::1] 3000 4\n"
      "[2001:db8::2] 500 1\n"  // over already
      "garbage 5000 1\n"
      "192.0.2.8 notanumber 1\n",
      1000);
  EXPECT_EQ(bans.Text(), "192.0.2.7 2000 1\n[2001:db8::1] 3000 4\n");
  EXPECT_EQ(bans.Strikes("[2001:db8::1]"), 4);
  EXPECT_TRUE(bans.Banned("[2001:db8::1]", 2999));
}

TEST(BanTable, OffBansNobody) {
  BanTable bans(sysx::ParseBanAfter("off", "--ban-after"));
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(bans.Count("192.0.2.7", 0));
}

TEST(ParseBanAfter, TakesNPerSecondsOrOffAndRefusesTheRest) {
  BanRule r = sysx::ParseBanAfter("5/30", "--ban-after");
  EXPECT_EQ(r.connections, 5);
  EXPECT_EQ(r.seconds, 30);
  for (const char* bad : {"", "5", "/30", "5/", "0/30", "5/0", "-1/30", "5/30/2", "a/b", "5/86401"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(sysx::ParseBanAfter(bad, "--ban-after"), sysx::UsageFailure);
  }
}

TEST(AddressFile, MatchesAddressesAndPrefixesOfBothFamiliesAndReadsAgainOnChange) {
  vtest::TempDir dir;
  std::string path = dir.path + "/DENY";
  sysx::AddressFile list(path);
  std::vector<std::string> notes;
  list.Refresh(notes);
  EXPECT_TRUE(notes.empty());  // no file: an empty list, nothing to say
  EXPECT_FALSE(list.HasHost("192.0.2.7"));

  std::ofstream(path) << "192.0.2.7\n10.1.0.0/16 # a net\n2001:db8::/32\n::1\n";
  list.Refresh(notes);
  ASSERT_EQ(notes, (std::vector<std::string>{path + " read: 4 entries"}));
  struct Case {
    const char* host;
    bool listed;
  } cases[] = {
      {"192.0.2.7", true},      {"192.0.2.8", false},     {"10.1.255.3", true},   {"10.2.0.1", false},
      {"[2001:db8::5]", true},  {"[2001:db9::5]", false}, {"[::1]", true},        {"[::2]", false},
      {"not an address", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(list.HasHost(c.host), c.listed);
  }
  // Unchanged: not read again.
  notes.clear();
  list.Refresh(notes);
  EXPECT_TRUE(notes.empty());

  std::ofstream(path) << "10.1.0.0/33\n192.0.2.8\n";
  list.Refresh(notes);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_NE(notes[0].find("line 1: 10.1.0.0/33 is not an address or prefix"), std::string::npos) << notes[0];
  EXPECT_FALSE(list.HasHost("192.0.2.7"));
  EXPECT_TRUE(list.HasHost("192.0.2.8"));
}

}  // namespace

namespace {

TEST(EpisodeLog, OneLineARunWithTheCountAtItsEndAndBoundedInRuns) {
  sysx::EpisodeLog log;
  EXPECT_TRUE(log.Begin("192.0.2.7"));
  EXPECT_FALSE(log.Begin("192.0.2.7"));
  EXPECT_FALSE(log.Begin("192.0.2.7"));
  EXPECT_TRUE(log.Begin("192.0.2.8"));
  std::vector<std::pair<std::string, long>> ended;
  log.EndWhere([](const std::string& k) { return k == "192.0.2.7"; },
               [&](const std::string& k, long more) { ended.push_back({k, more}); });
  EXPECT_EQ(ended, (std::vector<std::pair<std::string, long>>{{"192.0.2.7", 2}}));
  EXPECT_TRUE(log.Begin("192.0.2.7"));  // a new run

  // Strangers from ever new addresses fill it only so far.
  int written = 0;
  for (int i = 0; i < 10000; ++i) written += log.Begin("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  EXPECT_LT(written, 4096);
  EXPECT_GT(written, 4000);
}

}  // namespace
