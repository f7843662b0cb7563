// The front end and the check command, through the real binary.
#include "Harness.h"

namespace qorvel::e2e {
namespace {

// The one line qorvel writes to standard error when no service manager answers, which every case
// of the first test expects as its only output.
constexpr char kNoManager[] = "qorvel: Unable to get default service manager!\n";

class FrontEnd : public World {};

// No manager is started here, so the look-up of the manager comes before any reading of the
// command line: help, a bad option, an unknown command and a missing argument all end the same
// way, with status 20 and nothing on standard output.
TEST_F(FrontEnd, WithoutManagerEveryCommandLineGivesStatus20Only) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"-h"}, {"-x"}, {"list"}, {"check", "a"}, {"call", "a", "1"}, {"bogus"}}) {
    Result r = qorvel(args);
    EXPECT_EQ(r.status, 20) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kNoManager);
  }
}

TEST_F(FrontEnd, UsageRequests) {
  startManager();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Every case prints the usage text on standard output. A request for it exits 0 with an empty
  // standard error, and a mistake exits 10 with one error line. Options are read before the
  // command word, so a bad option after "-h" still fails.
  const Case cases[] = {
      {{}, 0, ""},
      {{"-h"}, 0, ""},
      {{"-?"}, 0, ""},
      {{"-h", "list"}, 0, ""},  // the command word is not looked at
      {{"-x"}, 10, "qorvel: invalid option -- 'x'\n"},
      {{"-h", "-x"}, 10, "qorvel: invalid option -- 'x'\n"},
      {{"LIST"}, 10, "qorvel: Unknown command LIST\n"},
      {{"check"}, 10, "qorvel: No service specified for check\n"},
      {{"call"}, 10, "qorvel: No service specified for call\n"},
      {{"call", "svc"}, 10, "qorvel: No code specified for call\n"},
  };
  for (const Case& c : cases) {
    Result r = qorvel(c.args);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, kUsage) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
  }
}

// Once a command word is read, later words go to that command: list ignores "-h" and lists
// nothing, and check takes "-x" as the name of the service.
TEST_F(FrontEnd, OptionsAfterTheCommandWordBelongToIt) {
  startManager();
  Result r = qorvel({"list", "-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Found 0 services:\n");
  r = qorvel({"check", "-x"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Service -x: not found\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(FrontEnd, CheckReportsWhetherANameIsRegistered) {
  startManager();
  startService({"alpha", "beta"});
  Result r = qorvel({"check", "alpha"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Service alpha: found\n");
  EXPECT_EQ(r.err, "");

  r = qorvel({"check", "gamma"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Service gamma: not found\n");

  // Only the first name is looked at; names are matched exactly.
  r = qorvel({"check", "beta", "alpha"});
  EXPECT_EQ(r.out, "Service beta: found\n");
  r = qorvel({"check", "Alpha"});
  EXPECT_EQ(r.out, "Service Alpha: not found\n");
}

TEST_F(FrontEnd, CheckEchoesTheArgumentsOwnBytes) {
  startManager();
  // Not valid UTF-8: the look-up uses the converted name, the line the bytes as given.
  Result r = qorvel({"check", "caf\xe9"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Service caf\xe9: not found\n");
  // Registered under the UTF-8 bytes of the name, so only the UTF-8 spelling is found.
  startService({"caf\xc3\xa9"});
  r = qorvel({"check", "caf\xc3\xa9"});
  EXPECT_EQ(r.out, "Service caf\xc3\xa9: found\n");
}

}  // namespace
}  // namespace qorvel::e2e
