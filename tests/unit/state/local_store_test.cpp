// The local stores on a real LevelDB store on disk: damage that only a read
// meets (a garbled table file opens fine) is repaired once, then moved aside,
// and the operation that met it goes on; the read-only view reads a store
// that another run holds and leaves every byte of its folder as it was.

#include "state/local_store.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "unit/state/scratch.h"

namespace state {
namespace {

namespace fs = std::filesystem;

constexpr int kRecords = 2000;

std::string Key(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%05d", i);
  return buf;
}

// Values that do not compress, so the tables hold many blocks.
std::string Value(int i) {
  std::mt19937 gen(static_cast<unsigned>(i));
  std::string v(100, '\0');
  for (char& c : v) c = static_cast<char>('a' + gen() % 26);
  return v;
}

// A store whose records are all in a table file (reopening it moves the log
// into one).
void MakeStore(const std::string& dir) {
  {
    std::unique_ptr<LocalStore> s;
    ASSERT_FALSE(LocalStore::Open(dir, logging::StdReporter(), s));
    for (int i = 0; i < kRecords; ++i) ASSERT_FALSE(s->Put(Key(i), Value(i)));
  }
  std::unique_ptr<LocalStore> s;
  ASSERT_FALSE(LocalStore::Open(dir, logging::StdReporter(), s));
}

// Overwrites 200 bytes (always the same) in the middle of the largest table.
void Garble(const std::string& dir) {
  std::string largest;
  uintmax_t size = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".ldb" && e.file_size() > size) {
      size = e.file_size();
      largest = e.path().string();
    }
  }
  ASSERT_GT(size, 20000u) << "no table in " << dir;
  std::mt19937 gen(28);
  std::string junk(200, '\0');
  for (char& c : junk) c = static_cast<char>(gen());
  std::fstream f(largest, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(size / 2));
  f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  ASSERT_TRUE(f.good());
}

// Every file of the folder with its bytes.
std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[e.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Reads every record; every read must succeed. Returns how many were found,
// each with its own value.
int ReadAll(LocalStore& s) {
  int found = 0;
  for (int i = 0; i < kRecords; ++i) {
    std::string v;
    bool f = false;
    util::Error err = s.Get(Key(i), v, f);
    EXPECT_FALSE(err) << Key(i) << ": " << err.Message();
    if (f) {
      EXPECT_EQ(v, Value(i)) << Key(i);
      ++found;
    }
  }
  return found;
}

class LocalStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_ / "store";
    MakeStore(dir_);
  }
  std::string Damaged() const { return "local store [" + dir_ + "] was damaged (Corruption: "; }
  // The folders the store was moved aside to.
  std::vector<std::string> Aside() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(scratch_.Path())) {
      if (e.path().filename().string().rfind("store.damaged-", 0) == 0) out.push_back(e.path().string());
    }
    return out;
  }

  testutil::ScratchDir scratch_;
  std::string dir_;
};

TEST_F(LocalStoreTest, DamageMetByReadsIsRepairedAndTheReadsGoOn) {
  Garble(dir_);
  int kept = 0;
  {
    testutil::LogCapture log;
    std::unique_ptr<LocalStore> s;
    ASSERT_FALSE(LocalStore::Open(dir_, logging::StdReporter(), s));
    EXPECT_EQ(log.Text(), "") << "the damage is not seen at open";
    kept = ReadAll(*s);
    EXPECT_GT(kept, kRecords / 2);
    EXPECT_LT(kept, kRecords) << "repair drops the garbled block";
    EXPECT_EQ(Count(log.Text(), Damaged()), 1u) << log.Text();
    EXPECT_EQ(Count(log.Text(), "); repaired it\n"), 1u) << log.Text();
    EXPECT_FALSE(s->Put("new", "v")) << "the repaired store takes writes";
  }
  EXPECT_TRUE(fs::exists(dir_ + "/CURRENT"));
  // The next run finds the repaired store clean, with what repair kept.
  testutil::LogCapture log;
  std::unique_ptr<LocalStore> s;
  ASSERT_FALSE(LocalStore::Open(dir_, logging::StdReporter(), s));
  EXPECT_EQ(ReadAll(*s), kept);
  EXPECT_EQ(log.Text(), "");
}

TEST_F(LocalStoreTest, ForEachGoesOnAfterTheKeyItGaveLast) {
  Garble(dir_);
  testutil::LogCapture log;
  std::unique_ptr<LocalStore> s;
  ASSERT_FALSE(LocalStore::Open(dir_, logging::StdReporter(), s));
  std::string last;
  int seen = 0;
  ASSERT_FALSE(s->ForEach("", [&](std::string_view k, std::string_view) {
    EXPECT_LT(last, std::string(k)) << "no key twice, in order";
    last = std::string(k);
    ++seen;
    return true;
  }));
  EXPECT_EQ(Count(log.Text(), Damaged()), 1u) << log.Text();
  EXPECT_EQ(last, Key(kRecords - 1));
  EXPECT_EQ(seen, ReadAll(*s));
}

TEST_F(LocalStoreTest, DamageThatRepairCannotMendMovesTheStoreAside) {
  Garble(dir_);
  testutil::LogCapture log;
  std::unique_ptr<LocalStore> s;
  ASSERT_FALSE(LocalStore::Open(dir_, logging::StdReporter(), s));
  // Repair writes its new manifest as 000001.dbtmp first: a folder in the way
  // makes it fail.
  fs::create_directories(dir_ + "/000001.dbtmp/x");
  const int found = ReadAll(*s);
  EXPECT_LT(found, kRecords);
  const std::vector<std::string> aside = Aside();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(fs::exists(aside[0] + "/000001.dbtmp/x")) << "kept as it was";
  EXPECT_EQ(Count(log.Text(), Damaged()), 1u) << log.Text();
  // The warning names the folder in the form the store was given.
  const std::string moved = dir_ + fs::path(aside[0]).filename().string().substr(std::string("store").size());
  EXPECT_NE(log.Text().find(") and could not be repaired; moved it to [" + moved + "] and starting afresh\n"),
            std::string::npos)
      << log.Text();
  // The reads after it went to a new, empty store.
  std::string v;
  bool f = true;
  ASSERT_FALSE(s->Get(Key(kRecords - 1), v, f));
  EXPECT_FALSE(f);
  ASSERT_FALSE(s->Put("new", "v"));
  ASSERT_FALSE(s->Get("new", v, f));
  EXPECT_TRUE(f);
}

TEST_F(LocalStoreTest, ViewReadsAStoreThatAnotherRunHoldsAndChangesNothing) {
  std::unique_ptr<LocalStore> holder;
  ASSERT_FALSE(LocalStore::Open(dir_, logging::StdReporter(), holder));
  ASSERT_FALSE(holder->Put("late", "in the log only"));
  ASSERT_FALSE(holder->Delete(Key(7)));
#ifdef _WIN32
  // LevelDB writes its files on Windows without sharing them: the log and
  // the manifest of a store that another run holds cannot be opened at all
  // until that run closes them.
  holder.reset();
#endif
  const auto before = Files(dir_);
  {
    std::unique_ptr<LocalStore> view;
    ASSERT_FALSE(LocalStore::OpenView(dir_, logging::StdReporter(), view));
    EXPECT_EQ(ReadAll(*view), kRecords - 1);
    std::string v;
    bool f = false;
    ASSERT_FALSE(view->Get("late", v, f));
    EXPECT_TRUE(f);
    EXPECT_EQ(v, "in the log only");
    EXPECT_TRUE(view->Put("x", "y")) << "a view takes no writes";
    int seen = 0;
    ASSERT_FALSE(view->ForEach("", [&](std::string_view, std::string_view) { return ++seen, true; }));
    EXPECT_EQ(seen, kRecords);
  }
  EXPECT_EQ(Files(dir_), before);
  if (holder) {
    EXPECT_FALSE(holder->Put("after", "the view")) << "the run that holds the store goes on";
  }

  // A store that is not there reads as empty and is not made.
  std::unique_ptr<LocalStore> none;
  ASSERT_FALSE(LocalStore::OpenView(scratch_ / "none", logging::StdReporter(), none));
  std::string v;
  bool f = true;
  ASSERT_FALSE(none->Get(Key(1), v, f));
  EXPECT_FALSE(f);
  none.reset();
  EXPECT_FALSE(fs::exists(scratch_ / "none"));
}

TEST_F(LocalStoreTest, ViewOfADamagedStoreReportsItAndMendsNothing) {
  struct {
    const char* name;
    void (*damage)(const std::string& dir);
    bool some_read;  // the records outside the damage are still read
  } cases[] = {
      {"garbled table", Garble, true},
      {"emptied CURRENT", [](const std::string& dir) { std::ofstream(dir + "/CURRENT", std::ios::trunc); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    MakeStore(dir_);
    c.damage(dir_);
    const auto before = Files(dir_);
    testutil::LogCapture log;
    {
      std::unique_ptr<LocalStore> view;
      ASSERT_FALSE(LocalStore::OpenView(dir_, logging::StdReporter(), view));
      const int found = ReadAll(*view);
      EXPECT_LT(found, kRecords);
      EXPECT_EQ(found > 0, c.some_read);
    }
    EXPECT_EQ(Count(log.Text(), "local store [" + dir_ + "] is damaged (Corruption: "), 1u) << log.Text();
    EXPECT_EQ(Files(dir_), before);
    EXPECT_EQ(Aside(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace state
