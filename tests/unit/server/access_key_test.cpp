#include "server/access_key.h"

#include "fixture.h"
#include "report/problem_report.h"

namespace velmo::testing {
namespace {

using AccessKeyTest = LauncherTest;

const std::string keyFile = std::string(dataFolder) + "\\access-key.txt";

TEST_F(AccessKeyTest, MadeOnceFromTheSystemsGeneratorAndKeptForTheUserAlone) {
  loadAccessKey();
  const std::string made = accessKey;
  EXPECT_TRUE(validAccessKey(made)) << made;
  EXPECT_EQ(fake.randomCalls, 1);
  EXPECT_EQ(fake.files[keyFile], made + "\n");
  EXPECT_TRUE(fake.privateFiles.count(keyFile)) << "readable by this user alone";
  // The next start takes the kept one.
  accessKey.clear();
  loadAccessKey();
  EXPECT_EQ(accessKey, made);
  EXPECT_EQ(fake.randomCalls, 1);
  EXPECT_EQ(fake.log().find(made), std::string::npos) << fake.log();
}

TEST_F(AccessKeyTest, WhatIsNoKeyIsReplacedAndNoGeneratorGivesNone) {
  struct Case {
    const char* name;
    std::string kept;
    bool generator;
    bool made;  // a new key was made and kept
  };
  const Case cases[] = {
      {"too short", std::string(63, 'a'), true, true},
      {"upper case", std::string(64, 'A'), true, true},
      {"not hexadecimal", std::string(63, 'a') + "g", true, true},
      {"empty", "", true, true},
      {"no generator", "", false, false},
  };
  for (const auto& c : cases) {
    Install t;
    t.fake.files[keyFile] = c.kept;
    t.fake.noRandom = !c.generator;
    loadAccessKey();
    EXPECT_EQ(validAccessKey(accessKey), c.made) << c.name;
    if (c.made) {
      EXPECT_NE(accessKey, c.kept) << c.name;
      EXPECT_EQ(t.fake.files[keyFile], accessKey + "\n") << c.name;
    } else {
      EXPECT_TRUE(accessKey.empty()) << c.name;
      EXPECT_NE(t.fake.log().find("no access key"), std::string::npos) << c.name;
    }
  }
}

TEST_F(AccessKeyTest, TheServerMustRefuseARequestWithoutTheKey) {
  const std::string probe = "127.0.0.1:3001 /";
  const std::string line =
      "the server does not ask for the access key: others signed in to this computer can open "
      "these books";
  struct Case {
    const char* name;
    int status;  // 0: no answer
    bool warned;
  };
  const Case cases[] = {
      {"asks for it", 401, false},
      {"serves the books without it", 200, true},
      {"forbids, but not for want of the key", 403, true},
      {"no answer: nothing known", 0, false},
  };
  EXPECT_TRUE(fake.requests.empty()) << "never WinHTTP: no proxy, no DLL at the start";
  for (const auto& c : cases) {
    Install t;
    if (c.status != 0) t.fake.httpStatuses[probe] = c.status;
    checkKeyAsked();
    checkKeyAsked();  // each start checks; one line while it stays so
    const std::string log = t.fake.log();
    EXPECT_EQ(keyNotAskedLine().has_value(), c.warned) << c.name;
    if (c.warned) {
      EXPECT_EQ(*keyNotAskedLine(), line) << c.name;
      EXPECT_NE(log.find("the server does not ask for the access key"), std::string::npos);
      EXPECT_EQ(log.find("access key", log.find("access key") + 10), std::string::npos)
          << c.name << ": one log line\n"
          << log;
    } else {
      EXPECT_EQ(log.find("access key"), std::string::npos) << c.name << "\n" << log;
    }
    // A later check that finds it asked clears the line.
    t.fake.httpStatuses[probe] = 401;
    checkKeyAsked();
    EXPECT_FALSE(keyNotAskedLine()) << c.name;
  }
}

TEST_F(AccessKeyTest, NoTextHandedOnKeepsTheKey) {
  accessKey = std::string(32, 'a') + std::string(32, 'b');
  const std::string k = accessKey;
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"GET /?key=" + k + " 200", "GET /?key=(the access key) 200"},
      {k + k, "(the access key)(the access key)"},
      {"nothing of it", "nothing of it"},
      {"almost " + k.substr(1), "almost " + k.substr(1)},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutAccessKey(c.text), c.want);
  // A --report process has not loaded it: the kept one is scrubbed all the same.
  fake.files[keyFile] = k + "\n";
  accessKey.clear();
  EXPECT_EQ(withoutAccessKey("env VELMO_ACCESS_KEY=" + k), "env VELMO_ACCESS_KEY=(the access key)");
}

}  // namespace
}  // namespace velmo::testing
