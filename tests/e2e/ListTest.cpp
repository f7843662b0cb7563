// The list command: its lines, the safe display of what services report, and scale.
#include <signal.h>
#include <unistd.h>

#include "Harness.h"

namespace qorvel::e2e {
namespace {

class List : public World {
 protected:
  void SetUp() override {
    World::SetUp();
    if (!HasFatalFailure()) startManager();
  }
};

TEST_F(List, EmptyOneAndSeveral) {
  Result r = qorvel({"list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Found 0 services:\n");
  EXPECT_EQ(r.err, "");

  startService({"--descriptor", "x.y.IAlpha", "alpha"});
  r = qorvel({"list", "extra", "words"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Found 1 services:\n0\talpha: [x.y.IAlpha]\n");

  startService({"--behavior", "fail", "broken"});
  startService({"--descriptor", "", "blank"});
  r = qorvel({"list"});
  EXPECT_EQ(r.out,
            "Found 3 services:\n"
            "0\talpha: [x.y.IAlpha]\n"
            "1\tblank: []\n"
            "2\tbroken: []\n");
}

TEST_F(List, NamesAreOrderedByUtf16Units) {
  // U+FB01 sorts after U+1F600 by code point but before it by UTF-16 unit (0xFB01 > 0xD83D).
  startService({"z", "\xc3\xa9", "\xef\xac\x81", "\xf0\x9f\x98\x80", "A", "a"});
  Result r = qorvel({"list"});
  EXPECT_EQ(r.out,
            "Found 6 services:\n"
            "0\tA: [qorvel.test.IEcho]\n"
            "1\ta: [qorvel.test.IEcho]\n"
            "2\tz: [qorvel.test.IEcho]\n"
            "3\t\xc3\xa9: [qorvel.test.IEcho]\n"
            "4\t\xf0\x9f\x98\x80: [qorvel.test.IEcho]\n"
            "5\t\xef\xac\x81: [qorvel.test.IEcho]\n");
}

TEST_F(List, ControlCharactersCannotForgeLines) {
  startService({"--descriptor", "evil\n1\tfake: [x]\x1b[2J\x7f", "evil\r"});
  Result r = qorvel({"list"});
  EXPECT_EQ(r.out, "Found 1 services:\n0\tevil\\x0d: [evil\\x0a1\\x09fake: [x]\\x1b[2J\\x7f]\n");
}

TEST_F(List, ServiceGoneBetweenListingAndLookUp) {
  // qorvel writes into a pipe that nobody reads yet, so it stops on the full pipe long before
  // the last name: once the first bytes are there it has the listing, and the last service,
  // killed now, cannot have been looked up yet.
  startService({"--count", "6000", "a"});
  const std::string lateLog = scratch("late.log");
  Process& late = startService({"--log", lateLog, "zz-late"});
  Process lister(qorvelCommand({"list"}));
  ASSERT_LT(lister.outCapacity(), 6000u * 20) << "the pipe would hold the whole listing";
  ASSERT_TRUE(waitUntil([&] { return lister.unreadOut() > 0; })) << "qorvel wrote nothing";
  EXPECT_EQ(late.stop(SIGKILL), 128 + SIGKILL);
  EXPECT_TRUE(waitUntil([&] {
    return qorvel({"check", "zz-late"}).out == "Service zz-late: not found\n";
  }));
  const std::string out = lister.readAll(scaled(std::chrono::seconds(60)));
  EXPECT_EQ(lister.wait(scaled(std::chrono::seconds(10))), 0);
  ASSERT_GT(out.size(), 20u);
  EXPECT_EQ(out.substr(0, 20), "Found 6001 services:");
  const std::string lastLine = out.substr(out.rfind('\n', out.size() - 2) + 1);
  EXPECT_EQ(lastLine, "6000\tzz-late: []\n");
  EXPECT_EQ(readFile(lateLog), "");  // no descriptor query reached it
}

TEST_F(List, TenThousandServices) {
  startService({"--count", "10000", "svc"});
  Result r = qorvel({"list"}, std::chrono::seconds(120));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "Found 10000 services:\n");
  size_t lines = 0;
  for (char c : r.out) lines += c == '\n';
  EXPECT_EQ(lines, 10001u);
  EXPECT_NE(r.out.find("\n9999\tsvc9999: [qorvel.test.IEcho]\n"), std::string::npos);
}

}  // namespace
}  // namespace qorvel::e2e
