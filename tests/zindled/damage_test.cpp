// A damaged database file: the service reports it and keeps serving what it
// can, and never ends by an exception on one of its own threads.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <vector>

#include "support/testenv.h"
#include "zindled/api/service.h"
#include "zindled/store/store.h"

namespace zindle::zindled::testing {
namespace {

using nlohmann::json;

// A file of 400 memories with garbage over the second half (the
// memories' pages).
void fillAndDamage(const std::string& path, bool damage) {
  {
    store::Store db(path);
    api::Service s(db, {});
    api::Caller owner;
    owner.user = s.owner();
    db.Read([&](store::Conn& c) { owner.org = store::OrgsOf(c, s.owner().id).front(); });
    owner.viewer = {owner.org.id, owner.user.id, std::nullopt};
    owner.actorType = "user";
    owner.actorID = owner.user.id;
    for (int i = 0; i < 400; ++i) {
      s.Remember(owner, {{"content", "memory " + std::to_string(i) + " " + std::string(900, 'x')},
                         {"namespace", "bulk"}});
    }
  }
  if (!damage) return;
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(0, std::ios::end);
  auto size = static_cast<std::size_t>(f.tellg());
  ASSERT_GT(size, 200000u);
  f.seekp(static_cast<std::streamoff>(size / 2));
  f << std::string(size / 2 - 4096, '\x5a');
  f.close();
}

TEST(Damage, ADamagedPageDoesNotEndTheService) {
  zindle::testing::TempDir t;
  std::string path = t.path() + "/zindled.db";
  fillAndDamage(path, true);

  // Opening may refuse the file; once open, loading the index in the
  // background reports the damage instead of aborting the process.
  try {
    store::Store db(path);
    api::Service s(db, {});
    s.StartIndexing();
  } catch (const Error& e) {
    SUCCEED() << "refused at start: " << e.what();
  }
}

TEST(Damage, TheCheckBehindTheFirstAnswersNamesDamage) {
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "sound");
    zindle::testing::TempDir t;
    std::string path = t.path() + "/zindled.db";
    fillAndDamage(path, damaged);
    store::Store db(path);  // the schema's pages are whole: it opens
    auto problems = db.QuickCheck(5);
    if (damaged) {
      EXPECT_FALSE(problems.empty());
      EXPECT_LE(problems.size(), 5u);
    } else {
      EXPECT_TRUE(problems.empty()) << problems.front();
    }
  }
}

// A stop does not wait for the check of the whole file: a check stopped
// before it starts names nothing, even on a damaged file, and one stopped
// while it runs ends without calling the stop damage.
TEST(Damage, AStoppedCheckEndsAndNamesNothing) {
  zindle::testing::TempDir t;
  std::string damaged = t.path() + "/damaged.db";
  fillAndDamage(damaged, true);
  {
    store::Store db(damaged);
    db.StopQuickCheck();
    EXPECT_EQ(db.QuickCheck(5), std::vector<std::string>{});
  }
  std::string sound = t.path() + "/sound.db";
  fillAndDamage(sound, false);
  store::Store db(sound);
  std::vector<std::string> problems{"not run"};
  std::thread check([&] { problems = db.QuickCheck(5); });
  db.StopQuickCheck();
  check.join();
  EXPECT_EQ(problems, std::vector<std::string>{});
}

}  // namespace
}  // namespace zindle::zindled::testing
